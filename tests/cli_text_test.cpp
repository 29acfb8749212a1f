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
      // A user's name in UTF-8 stays readable; a C1 control (CSI), an
      // overlong form, a surrogate and a cut-off character do not pass.
      {"C:\\Pr\xC3\xBC"
       "fung\\fw \xE2\x82\xAC \xF0\x9F\x94\xA5.hex",
       "C:\\Pr\xC3\xBC"
       "fung\\fw \xE2\x82\xAC \xF0\x9F\x94\xA5.hex"},
      {"a\xC2\x9B"
       "31mb",
       "a\\xC2\\x9B31mb"},
      {"\xC0\xAF\xED\xA0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},
      {"\xC3\xA4\xC3", "\xC3\xA4\\xC3"},
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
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

// Our own text with a user's name in it goes into JSON as it is when it is
// UTF-8; other bytes as BytesToUtf8 carries them.
TEST(SafeTextTest, TextKeepsItsUtf8) {
  EXPECT_EQ(cli::TextToUtf8("C:\\Pr\xC3\xBC"
                            "fung: not found"),
            "C:\\Pr\xC3\xBC"
            "fung: not found");
  EXPECT_EQ(cli::TextToUtf8("/tmp/Pr\xFC"
                            "fung: not found"),
            "/tmp/Pr\xC3\xBC"
            "fung: not found");
  EXPECT_EQ(cli::TextToUtf8(""), "");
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

TEST(RateMeterTest, TheRateSinksWhileTheDeviceKeepsTheHostWaiting) {
  cli::RateMeter meter;
  double t = 0;
  int64_t acked = 0;
  meter.Sample(t, acked);
  for (int i = 0; i < 50; ++i) meter.Sample(t += 0.1, acked += 100);  // 1000 bytes/s
  EXPECT_NEAR(meter.BytesPerSecondAt(t + 0.05, 100), 1000, 1) << "a block's usual time";
  // The next 100-byte block is not acknowledged: the longer the wait, the
  // lower the rate and the longer the time left.
  double rate = meter.BytesPerSecondAt(t, 100);
  double left = *meter.SecondsLeftAt(t, 5000, 100);
  for (const double wait : {0.5, 1.0, 2.0, 5.0, 10.0, 60.0}) {
    SCOPED_TRACE(wait);
    const double now = meter.BytesPerSecondAt(t + wait, 100);
    EXPECT_LT(now, rate);
    const auto nowLeft = meter.SecondsLeftAt(t + wait, 5000, 100);
    ASSERT_TRUE(nowLeft.has_value());
    EXPECT_GT(*nowLeft, left);
    rate = now;
    left = *nowLeft;
  }
  EXPECT_LT(rate, 10) << "a minute without a reply is close to nothing";
  EXPECT_NEAR(meter.BytesPerSecond(), 1000, 1) << "the smoothed rate itself is untouched";
  // The reply comes: the rate takes the slow block in and goes on from there.
  meter.Sample(t += 60, acked += 100);
  EXPECT_LT(meter.BytesPerSecond(), 10);
}

TEST(ProgressLineTest, FitsTheWidthDroppingTheLeastUsefulFirst) {
  cli::ProgressFigures f;
  f.port = "/dev/ttyUSB1";
  f.acked = 12345;
  f.total = 30000;
  f.blocksAcked = 30;
  f.blocksTotal = 96;
  f.transferring = true;
  f.waiting = cli::Waiting::Reply;
  f.waitingSeconds = 5.7;
  f.waitLimitSeconds = 160;
  f.bytesPerSecond = 3100;
  f.secondsLeft = 5;
  const std::string full =
      "/dev/ttyUSB1   41%  12345/30000 bytes  blocks 30/96  waiting for a reply 5 s of 160 s  "
      "3.1 kB/s  0:05 left";
  struct Case {
    int columns;
    std::string line;
  } cases[] = {
      {0, full},
      {200, full},
      {static_cast<int>(full.size()) + 1, full},
      {static_cast<int>(full.size()),
       "/dev/ttyUSB1   41%  12345/30000 bytes  waiting for a reply 5 s of 160 s  3.1 kB/s  "
       "0:05 left"},
      {80, "/dev/ttyUSB1   41%  waiting for a reply 5 s of 160 s  0:05 left"},
      {60, "/dev/ttyUSB1   41%  waiting for a reply 5 s of 160 s"},
      {30, "/dev/ttyUSB1   41%"},
      {12, "/dev/ttyUSB"},
      {1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    const std::string line = cli::ProgressLine(f, c.columns);
    EXPECT_EQ(line, c.line);
    if (c.columns > 0) {
      EXPECT_LT(line.size(), static_cast<std::size_t>(c.columns));
    }
  }
}

TEST(ProgressLineTest, SaysWhatTheHostWaitsForAndHowLongItWill) {
  struct Case {
    const char* name;
    cli::ProgressFigures figures;
    std::string line;
  };
  cli::ProgressFigures opening;
  opening.total = 3000;
  cli::ProgressFigures greeting = opening;
  greeting.waiting = cli::Waiting::Device;
  greeting.waitingSeconds = 12.7;
  cli::ProgressFigures limited = greeting;
  limited.waitLimitSeconds = 2.5;
  cli::ProgressFigures noise = limited;
  noise.noiseBytes = 300;
  cli::ProgressFigures reply = greeting;
  reply.acked = 1500;
  reply.transferring = true;
  reply.waiting = cli::Waiting::Reply;
  reply.waitingSeconds = 4.2;
  reply.waitLimitSeconds = 160;
  reply.bytesPerSecond = 20;
  reply.secondsLeft = 75;
  cli::ProgressFigures failed = reply;  // the wait gave up
  failed.ended = "Device not responding!";
  const Case cases[] = {
      {"the port opening", opening, "  0%  0/3000 bytes  waiting for the device"},
      {"greeting", greeting, "  0%  0/3000 bytes  waiting for the device 12 s"},
      {"greeting within --wait", limited,
       "  0%  0/3000 bytes  waiting for the device 12 s of 2.5 s"},
      {"bytes but no greeting", noise,
       "  0%  0/3000 bytes  waiting for the device 12 s of 2.5 s  300 bytes arrived but no "
       "greeting: is the baud rate right?"},
      {"reply", reply,
       " 50%  1500/3000 bytes  waiting for a reply 4 s of 160 s  20 B/s  1:15 left"},
      {"ended", failed, " 50%  1500/3000 bytes  Device not responding!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli::ProgressLine(c.figures, 200), c.line);
  }
}

// A line per port, as many as the terminal has rows for: the ports that do
// not fit are counted.
TEST(ProgressLineTest, TheLinesKeepToTheTerminalsRows) {
  const std::vector<std::string> lines = {"ttyUSB0  10%", "ttyUSB1  20%", "ttyUSB2  30%",
                                          "ttyUSB3  40%"};
  struct Case {
    int columns, rows;
    std::vector<std::string> shown;
  } cases[] = {
      {80, 24, lines},
      {80, 5, lines},
      {80, 4, {"ttyUSB0  10%", "ttyUSB1  20%", "... and 2 more ports"}},
      {12, 3, {"ttyUSB0  10%", "... and 3 m"}},
      {80, 0, lines},  // a size not known limits nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
    EXPECT_EQ(cli::FitToRows(lines, c.columns, c.rows), c.shown);
  }
}

}  // namespace
}  // namespace kestrava
