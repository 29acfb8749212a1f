// The update command and worker on Windows, against a scripted device behind
// the SerialLink interface: the protocol, the log texts and the way each
// failure ends, on this platform's threads and file handling.
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/FakeLink.h"
#include "support/LogText.h"
#include "support/RecordingView.h"
#include "support/TempDir.h"
#include "update/UpdateCommand.h"

namespace kestrava {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::FakeLink;
using testing::RecordingView;

using testing::kConnected;
using testing::kFailed;
using testing::kStart;
using testing::kSuccess;

// Fields of 11, 5, 5 and 8 characters with nothing between them, 29 bytes in all. The version ends
// at byte 16, which ShortIdentityShowsWhatArrived relies on when it cuts the record.
Bytes Identity() {
  const std::string text = std::string("KV-FAKE0001") + "3.0.1" + "HW-02" + "KV000001";
  return Bytes(text.begin(), text.end());
}

// The greeting and the identity record, after `noise`.
Bytes Greeting(Bytes noise = {}) {
  Bytes bytes = std::move(noise);
  bytes.push_back(0x42);
  const Bytes identity = Identity();
  bytes.insert(bytes.end(), identity.begin(), identity.end());
  return bytes;
}

// Blocks with the given payload lengths, payload bytes counting up; each
// block's bytes in `blocks` when given.
std::string ImageText(const std::vector<int>& payloads, std::vector<Bytes>* blocks = nullptr) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  int n = 0;
  for (int length : payloads) {
    // The length goes first, high byte before low: 300 becomes 01 2C.
    Bytes block = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
    // `n` runs on from block to block and wraps at 256 in the cast. For {3, 1} the payloads are 00
    // 01 02 and then 03, so blocks of equal length still differ and a wrong one sent shows up.
    for (int i = 0; i < length; ++i) block.push_back(static_cast<uint8_t>(n++));
    for (uint8_t b : block) {
      text += kHex[b >> 4];
      text += kHex[b & 15];
      text += ' ';
    }
    if (blocks) blocks->push_back(block);
  }
  return text;
}

// One Run may follow another in the same test. `state` and `device` are then replaced while `view`
// and `dir` stay, and each check expects the log of the latest run alone.
class FakeUpdateTest : public ::testing::Test {
 protected:
  // Runs a whole update of `imageText` against a device playing `script`.
  bool Run(FakeLink::Script script, const std::string& imageText) {
    auto link = std::make_unique<FakeLink>(std::move(script));
    // Taken before the link moves into the state, which owns it from then on. The pointer is good
    // until the next Run replaces the state.
    device = link.get();
    state = std::make_unique<UpdateState>(std::move(link));
    // Set before StartUpdate, since the worker may begin at once. The two time-outs differ so that
    // the device's record shows which one was in force.
    state->timings.connectTimeoutMs = 100;
    state->timings.blockTimeoutMs = 1000;
    state->timings.greetingLimitMs = greetingLimitMs;
    const bool started = StartUpdate(*state, view, "COM7", dir.Write("image.hex", imageText));
    // EXPECT, not ASSERT: a fatal assertion cannot be used in a function that returns a value, and
    // the join below has to happen in either case.
    EXPECT_TRUE(view.WaitUntilEnabled());
    JoinWorker(*state);
    // Tells only whether the update was started. How it ended is in `state->result`, so tests of
    // failing devices also require true here.
    return started;
  }

  testing::TempDir dir;
  RecordingView view;
  std::unique_ptr<UpdateState> state;
  FakeLink* device = nullptr;  // owned by state
  int32_t greetingLimitMs = 0;
};

TEST_F(FakeUpdateTest, WholeUpdateSendsEveryBlockByteForByte) {
  FakeLink::Script script;
  script.atOpen = Greeting({0x00, 0xFF, 0x41, 0x43});  // noise before the greeting is dropped
  std::vector<Bytes> blocks;
  ASSERT_TRUE(Run(script, ImageText({3, 0, 300}, &blocks)));
  EXPECT_EQ(state->result, UpdateResult::Succeeded);
  // The script holds no replies, yet every block goes through: a write without a scripted reply
  // counts as acknowledged. `blocks` includes the length bytes, so they are compared too.
  EXPECT_EQ(device->Written(), blocks);
  EXPECT_EQ(view.log(), kStart + kConnected + kSuccess);
  // The blocks take 5, 2 and 302 bytes, 309 in all. Rounded down, 5 of 309 is 1%, 7 is 2% and 309
  // is 100%; both 0% entries come before any block is counted.
  EXPECT_EQ(view.percents(), (std::vector<std::string>{"0%", "0%", "1%", "2%", "100%"}));
  EXPECT_EQ(view.calls().back(), "enable");
  EXPECT_EQ(device->OpenedAs(), "COM7");
  EXPECT_EQ(device->BaudRate(), 38400);
  // The connect time-out at open, the block time-out before each block.
  EXPECT_EQ(device->Timeouts(), (std::vector<int32_t>{100, 100, 1000, 1000, 1000}));
  EXPECT_EQ(device->Closes(), 1);
  EXPECT_FALSE(state->port->IsOpen());
  EXPECT_EQ(state->image.size, 0);
}

// Each refusal short of the limit costs one more write of the same block. 29 refusals give 30
// writes of the first block and one of the second, 31; the thirtieth refusal ends the update after
// 30 writes, with no further try.
TEST_F(FakeUpdateTest, NegativeRepliesResendTheSameBlockUpToTheLimit) {
  struct Case {
    std::string name;
    int naks;
    UpdateResult result;
    std::size_t writes;  // of the first block, then one of the second on success
    std::string end;
  } cases[] = {
      {"one", 1, UpdateResult::Succeeded, 3, kSuccess},
      {"just under the limit", 29, UpdateResult::Succeeded, 31, kSuccess},
      {"the thirtieth ends it", 30, UpdateResult::TooManyRetries, 30,
       "Too many retries!\r\n" + kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink::Script script;
    script.atOpen = Greeting();
    for (int i = 0; i < c.naks; ++i) {
      // Refusals alternate between 0x00 and 0x42, the greeting's own value; both must count alike.
      script.replies.push_back(FakeLink::Nak(i % 2 == 0 ? 0x00 : 0x42));
    }
    std::vector<Bytes> blocks;
    ASSERT_TRUE(Run(script, ImageText({3, 1}, &blocks)));
    EXPECT_EQ(state->result, c.result);
    const auto written = device->Written();
    ASSERT_EQ(written.size(), c.writes);
    for (std::size_t i = 0; i < written.size(); ++i) {
      // The first naks + 1 writes are block 0. With one refusal, writes 0 and 1 are block 0 and
      // write 2 is block 1; with thirty, the list ends before block 1 is reached.
      EXPECT_EQ(written[i], blocks[i < static_cast<std::size_t>(c.naks) + 1 ? 0 : 1]) << i;
    }
    EXPECT_EQ(view.log(), kStart + kConnected + c.end);
  }
}

TEST_F(FakeUpdateTest, EachWayOfFailingEndsWithItsMessageAndNoLaterBlock) {
  struct Case {
    std::string name;
    FakeLink::Script script;
    UpdateResult result;
    std::size_t writes;
    std::string log;
  };
  // Builds a script from the four things the cases vary; -1 for `hangUpAtWrite` means no hang-up
  // during a write.
  const auto script = [](Bytes atOpen, std::deque<FakeLink::Reply> replies, bool hangUpAfterOpen,
                         int hangUpAtWrite) {
    FakeLink::Script s;
    s.atOpen = std::move(atOpen);
    s.replies = std::move(replies);
    s.hangUpAfterOpenBytes = hangUpAfterOpen;
    s.hangUpAtWrite = hangUpAtWrite;
    return s;
  };
  Bytes cutIdentity = Greeting();
  // The greeting and 9 of the 29 identity bytes, so the connection is lost inside the first field.
  cutIdentity.resize(10);
  const Case cases[] = {
      {"lost before the greeting", script({}, {}, true, -1), UpdateResult::Disconnected, 0,
       kStart + "Device disconnected!\r\n" + kFailed},
      {"lost in the identity record", script(cutIdentity, {}, true, -1), UpdateResult::Disconnected,
       0, kStart + "Device disconnected!\r\n" + kFailed},
      {"lost while a block is written", script(Greeting(), {}, false, 1),
       UpdateResult::Disconnected, 1, kStart + kConnected + "Device disconnected!\r\n" + kFailed},
      {"lost while waiting for a reply",
       script(Greeting(), {FakeLink::Ack(), FakeLink::HangUp()}, false, -1),
       UpdateResult::Disconnected, 2, kStart + kConnected + "Device disconnected!\r\n" + kFailed},
      {"no reply", script(Greeting(), {FakeLink::Ack(), FakeLink::Silence()}, false, -1),
       UpdateResult::NotResponding, 2, "Device not responding!\r\n" + kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three blocks, while the cases fail at the second at the latest: a block wrongly sent after
    // the failure would raise the write count.
    ASSERT_TRUE(Run(c.script, ImageText({3, 3, 3})));
    EXPECT_EQ(state->result, c.result);
    EXPECT_EQ(device->Written().size(), c.writes) << "no block after one that failed";
    EXPECT_EQ(view.log(), c.log);
    EXPECT_EQ(view.calls().back(), "enable");
    EXPECT_FALSE(state->port->IsOpen());
  }
}

TEST_F(FakeUpdateTest, ShortIdentityShowsWhatArrived) {
  FakeLink::Script script;
  script.atOpen = Greeting();
  // Unlike the cut record in the failing cases, no hang-up follows here, so the update carries on
  // with the missing fields left blank.
  script.atOpen.resize(1 + 16);  // the greeting, then up to and including the version
  ASSERT_TRUE(Run(script, "0000"));
  EXPECT_EQ(state->result, UpdateResult::Succeeded);
  EXPECT_EQ(view.log(), kStart +
                            "Connected!\r\nCurrent firmware version:3.0.1\r\n"
                            "Device serial number:\r\nUpdate in progress...\r\n" +
                            kSuccess);
}

TEST_F(FakeUpdateTest, SilentDeviceIsGivenUpAfterTheGreetingLimit) {
  // Has to be set before Run, which copies it into the new state's timings.
  greetingLimitMs = 200;
  ASSERT_TRUE(Run({}, "0000"));
  EXPECT_EQ(state->result, UpdateResult::NoDevice);
  EXPECT_EQ(view.log(), kStart + "No device found!\r\n" + kFailed);
  EXPECT_TRUE(device->Written().empty());
}

// The expected logs also fix the order of the checks: port, file name, file, then contents. White
// space alone makes an empty image, while "0005AA" is damaged because it announces five payload
// bytes and has one.
TEST_F(FakeUpdateTest, RefusalsReachNoDevice) {
  struct Case {
    std::string name;
    int openError;
    std::string image;  // written to a file; "" for no name at all
    bool missing;       // a name of a file that does not exist
    UpdateResult result;
    std::string log;
  } cases[] = {
      {"port cannot be opened", ERROR_ACCESS_DENIED, "0000", false, UpdateResult::PortUnavailable,
       "COM Port is busy or don't exist!\r\n"},
      {"no image name", 0, "", false, UpdateResult::FileNameEmpty,
       "COM Port open!\r\nFile's name is empty!\r\n"},
      {"image missing", 0, "0000", true, UpdateResult::FileMissing,
       "COM Port open!\r\nFile don't exist!\r\n"},
      {"empty image", 0, "  \r\n", false, UpdateResult::ImageEmpty,
       "COM Port open!\r\nFirmware file open!\r\nFirmware file has no data!\r\n"},
      {"damaged image", 0, "0005AA", false, UpdateResult::ImageDamaged,
       "COM Port open!\r\nFirmware file open!\r\nFirmware file is damaged!\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink::Script script;
    script.openError = c.openError;
    script.atOpen = Greeting();
    auto link = std::make_unique<FakeLink>(script);
    FakeLink* fake = link.get();
    // Each case has its own state and view instead of using Run: a refusal is complete when
    // StartUpdate returns, so there is nothing to wait for or join.
    UpdateState refused(std::move(link));
    RecordingView seen;
    std::string path;
    if (c.missing) {
      path = (dir.path() / "missing.hex").string();
    } else if (!c.image.empty()) {
      path = dir.Write("refused.hex", c.image);
    }
    EXPECT_FALSE(StartUpdate(refused, seen, "COM7", path));
    EXPECT_EQ(refused.result, c.result);
    EXPECT_EQ(seen.log(), c.log);
    EXPECT_EQ(seen.calls().back(), "enable");
    EXPECT_TRUE(fake->Written().empty());
    // Matters most for the cases after the first, where the port had already been opened when the
    // update was refused.
    EXPECT_FALSE(refused.port->IsOpen());
  }
}

// Notes the priority of the thread that logs "Connected!": the worker's.
class PriorityView : public RecordingView {
 public:
  void AppendLog(std::string_view message) override {
    // Matches only when the whole line, with its line end, comes in a single call. The base class
    // is still called, so the log is recorded as usual.
    if (message == "Connected!\r\n") workerPriority = GetThreadPriority(GetCurrentThread());
    RecordingView::AppendLog(message);
  }
  std::atomic<int> workerPriority{THREAD_PRIORITY_ERROR_RETURN};
};

TEST(UpdateWorkerThread, RunsAtTheLowestPriorityAndLeavesItsStarterAlone) {
  const int starter = GetThreadPriority(GetCurrentThread());
  FakeLink::Script script;
  script.atOpen = Greeting();
  UpdateState state(std::make_unique<FakeLink>(script));
  testing::TempDir dir;
  PriorityView view;
  ASSERT_TRUE(StartUpdate(state, view, "COM7", dir.Write("a.hex", "0000")));
  ASSERT_TRUE(view.WaitUntilEnabled());
  // `view` is declared after `state` and so is destroyed before it; the worker has to be finished
  // with both by then.
  JoinWorker(state);
  EXPECT_EQ(state.result, UpdateResult::Succeeded);
  EXPECT_EQ(view.workerPriority.load(), THREAD_PRIORITY_LOWEST);
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), starter);
}

}  // namespace
}  // namespace kestrava
