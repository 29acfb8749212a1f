// TracingLink around a ComPort on a pseudo-terminal: what each call tells,
// and that each call's result is the wrapped link's.
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serial/ComPort.h"
#include "serial/TracingLink.h"
#include "support/PtyPair.h"

namespace kestrava {
namespace {

// The lines a TracingLink told, without their times (checked here to be
// the seconds since the link was made, in order).
class Told {
 public:
  // The returned function keeps a pointer to this object, so a Told must outlive the link that
  // holds its sink; the test declares it first for that reason.
  TracingLink::Sink Sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      std::smatch parts;
      // Optional padding, seconds with exactly six decimals, two spaces, then the text: "
      // 0.001234  close" gives 0.001234 and "close". A line of another shape fails the test and is
      // not kept.
      if (!std::regex_match(line, parts, std::regex(R"( *(\d+\.\d{6})  (.+))"))) {
        ADD_FAILURE() << "not a timed line: " << line;
        return;
      }
      const double at = std::stod(parts[1]);
      // Equal times pass, since two lines can fall within the same microsecond. Take leaves last_
      // alone, so the order is checked across the whole test.
      EXPECT_GE(at, last_) << line;
      last_ = at;
      lines_.push_back(parts[2]);
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    // Empties the list as it hands it over, so each step sees just the lines told since the step
    // before.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  double last_ = 0;
};

// The steps share one link and run in order, each building on the state the last one left: the
// repeated time-out is silent because open already set 50 ms, and the second close is silent
// because the first closed the port.
TEST(TracingLinkTest, TellsEachCallWithItsBytesAndHandsBackItsResult) {
  testing::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  Told told;
  TracingLink link(std::make_unique<ComPort>(), told.Sink());
  std::vector<uint8_t> block(20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  uint8_t got[3] = {};

  struct Step {
    const char* name;
    std::function<bool()> call;
    bool result;
    // Compared whole and in order; an empty list means the call must tell nothing.
    std::vector<std::string> lines;
  } const steps[] = {
      {"open",
       [&] { return link.Open(pty.path(), 9600, 50); },
       true,
       {"open " + pty.path() + " at 9600 baud", "read time-out 50 ms"}},
      {"the same time-out again", [&] { return link.SetTimeouts(50); }, true, {}},
      {"a new time-out", [&] { return link.SetTimeouts(40); }, true, {"read time-out 40 ms"}},
      {"a short write, whole",
       [&] { return link.Write(block.data(), 3); },
       true,
       {"send 00 01 02 (3 bytes)"}},
      {"a block: its first bytes and its length",
       [&] { return link.Write(block.data(), 20); },
       true,
       {"send 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ... (20 bytes)"}},
      {"a reply", [&] { return pty.Send({0x11}) && link.Read(got, 1); }, true, {"recv 11"}},
      {"three bytes",
       [&] {
         return pty.Send({0x42, 0x4B, 0x56}) && link.Read(got, 3);
       },
       true,
       {"recv 42 4B 56 (3 bytes)"}},
      {"nothing comes",
       [&] { return link.Read(got, 1); },
       false,
       {"recv nothing: timed out (1 byte wanted)"}},
      {"cancelled",
       [&] {
         // Cancelled before the read starts, on the same thread: the read must still end as
         // cancelled, not as timed out.
         link.Cancel();
         return link.Read(got, 2);
       },
       false,
       {"cancel", "recv nothing: cancelled (2 bytes wanted)"}},
      {"close", [&] { return link.Close(); }, true, {"close"}},
      {"a closed link is not closed again", [&] { return link.Close(); }, true, {}},
      {"a port that is not there",
       [&] { return link.Open(pty.path() + "-gone", 9600, 50); },
       false,
       {"open " + pty.path() + "-gone at 9600 baud: cannot open (No such file or directory)"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.call(), s.result);
    // Taken after the call above, which is what produces the lines.
    EXPECT_EQ(told.Take(), s.lines);
  }
  // The two writes together, 3 + 20 = 23 bytes: the trace shows 16 bytes of the block, yet all 20
  // must have reached the device.
  EXPECT_EQ(pty.Receive(23), (std::vector<uint8_t>{0, 1,  2,  0,  1,  2,  3,  4,  5,  6,  7, 8,
                                                   9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}))
      << "the bytes went out as they were";
}

}  // namespace
}  // namespace kestrava
