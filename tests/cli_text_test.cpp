// The command line's text helpers, which take no system at all: shown device
// bytes and the progress line's rate. Built into the Linux and the Windows
// cli_tests.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/Progress.h"
#include "cli/SafeText.h"

namespace kestrava {
namespace {

using nlohmann::json;

TEST(SafeTextTest, DeviceBytesAreShownSafely) {
  struct Case {
    std::string raw;
    std::string printable;
  } cases[] = {
      {"KV000001", "KV000001"},
      {"a\x1b[31mb", "a\\x1B[31mb"},
      {std::string("\0\t\r\n\x7f\x80\xff", 7), "\\x00\\x09\\x0D\\x0A\\x7F\\x80\\xFF"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::Printable(c.raw), c.printable);
    // JSON carries the bytes as the characters U+0000..U+00FF: valid UTF-8,
    // and every byte comes back.
    const json parsed = json::parse(json(cli::BytesToUtf8(c.raw)).dump());
    std::string back;
    const std::string text = parsed.get<std::string>();
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto b = static_cast<uint8_t>(text[i]);
      if (b < 0x80) {
        back.push_back(text[i]);
      } else {
        back.push_back(static_cast<char>(((b & 0x03) << 6) | (text[++i] & 0x3F)));
      }
    }
    EXPECT_EQ(back, c.raw);
  }
}

TEST(RateMeterTest, OneSlowBlockDoesNotThrowTheEstimateAround) {
  cli::RateMeter meter;
  EXPECT_FALSE(meter.SecondsLeft(1000).has_value()) << "no estimate before the first block";
  // 100-byte blocks every 0.1 s: 1000 bytes/s.
  double t = 0;
  int64_t acked = 0;
  meter.Sample(t, acked);
  for (int i = 0; i < 50; ++i) meter.Sample(t += 0.1, acked += 100);
  EXPECT_NEAR(meter.BytesPerSecond(), 1000, 1);
  ASSERT_TRUE(meter.SecondsLeft(5000).has_value());
  EXPECT_NEAR(*meter.SecondsLeft(5000), 5, 0.01);

  // One block takes a whole second (a resend, a busy device): taken alone
  // that is 100 bytes/s and ten times the time left.
  meter.Sample(t += 1.0, acked += 100);
  EXPECT_GT(meter.BytesPerSecond(), 600);
  EXPECT_LT(meter.BytesPerSecond(), 1000) << "the slow block counts for something";
  // Back to the steady pace, the estimate settles again.
  for (int i = 0; i < 100; ++i) meter.Sample(t += 0.1, acked += 100);
  EXPECT_NEAR(meter.BytesPerSecond(), 1000, 20);
}

}  // namespace
}  // namespace kestrava
