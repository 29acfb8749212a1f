// The update command and worker against a scripted device behind the
// SerialLink interface: the protocol, its events, the log texts and the way
// each failure ends. Built and run on Linux and, under wine, on Windows: the
// same cases on each platform's threads and file handling.
#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/FakeLink.h"
#include "support/LogText.h"
#include "support/RecordingView.h"
#include "support/TempDir.h"
#include "update/UpdateCommand.h"
#include "update/UpdateLog.h"

namespace kestrava {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::FakeLink;
using testing::RecordingView;

using testing::kConnected;
using testing::kFailed;
using testing::kStart;
using testing::kSuccess;

// The four fields run together with no separators: 11 + 5 + 5 + 8 = 29 bytes. A reader can only
// split them by position, so changing the length of one field shifts all the fields after it.
// Tests below expect the second and the last back as version "3.0.1" and serial "KV000001".
Bytes Identity() {
  const std::string text = std::string("KV-FAKE0001") + "3.0.1" + "HW-02" + "KV000001";
  return Bytes(text.begin(), text.end());
}

// The greeting and the identity record, after `noise`.
Bytes Greeting(Bytes noise = {}) {
  Bytes bytes = std::move(noise);
  // 0x42 is the greeting byte. Noise passed in must not contain it, or the identity record would
  // be read from the wrong place.
  bytes.push_back(0x42);
  const Bytes identity = Identity();
  bytes.insert(bytes.end(), identity.begin(), identity.end());
  return bytes;
}

// What a scripted device does: sends `atOpen`, answers blocks with
// `replies`, hangs up after those bytes or at a write, or cannot be opened.
FakeLink::Script DeviceScript(Bytes atOpen, std::deque<FakeLink::Reply> replies,
                              bool hangUpAfterOpen, int hangUpAtWrite, int openError = 0) {
  FakeLink::Script s;
  s.atOpen = std::move(atOpen);
  s.replies = std::move(replies);
  s.hangUpAfterOpenBytes = hangUpAfterOpen;
  s.hangUpAtWrite = hangUpAtWrite;
  s.openError = openError;
  return s;
}

// The greeting and the first ten bytes of the identity record.
Bytes CutIdentity() {
  Bytes bytes = Greeting();
  // Ten bytes in all: the 0x42 and nine of the 29 identity bytes, so the record can never be
  // completed from them.
  bytes.resize(10);
  return bytes;
}

// Blocks with the given payload lengths, payload bytes counting up; each
// block's bytes in `blocks` when given.
std::string ImageText(const std::vector<int>& payloads, std::vector<Bytes>* blocks = nullptr) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Counts on across blocks instead of restarting at each one, so neighbouring blocks differ in
  // payload and a block sent out of turn shows up. The cast below wraps it at 256.
  int n = 0;
  for (int length : payloads) {
    // A block starts with its payload length in two bytes, high byte first: 300 is 0x012C and
    // gives 01 2C. The length does not count these two bytes, so a payload of 300 makes a block of
    // 302, and an empty one is 00 00.
    Bytes block = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
    for (int i = 0; i < length; ++i) block.push_back(static_cast<uint8_t>(n++));
    for (uint8_t b : block) {
      text += kHex[b >> 4];
      text += kHex[b & 15];
      text += ' ';
    }
    // Appends without clearing, so the caller has to hand in an empty vector for each image.
    if (blocks) blocks->push_back(block);
  }
  return text;
}

// Fixture for updates run on a real worker thread against a scripted link. Run may be called
// several times in one test: each call replaces `state` and `device`, while `view` stays the same
// object and keeps the events of earlier runs.
class FakeUpdateTest : public ::testing::Test {
 protected:
  // Runs a whole update of `imageText` against a device playing `script`.
  bool Run(FakeLink::Script script, const std::string& imageText) {
    auto link = std::make_unique<FakeLink>(std::move(script));
    // Taken before the move below gives the link to the state. The pointer is good until the next
    // Run replaces that state, or until the fixture ends.
    device = link.get();
    state = std::make_unique<UpdateState>(std::move(link));
    timings.connectTimeoutMs = 100;
    timings.blockTimeoutMs = 1000;
    // Copied from the fixture's field on each run, so a test that wants a limit has to set the
    // field before it calls Run.
    timings.greetingLimitMs = greetingLimitMs;
    const bool started =
        testing::StartAsWindow(*state, view, "COM7", dir.Write("image.hex", imageText), timings);
    EXPECT_TRUE(view.WaitUntilEnabled());
    // Enabled controls only show that the last call reached the view; the thread may still be
    // finishing. Joining it first lets the caller read the outcome and the link's records without
    // racing the worker.
    JoinWorker(*state);
    return started;
  }

  testing::TempDir dir;
  RecordingView view;
  // Declared after `dir` and `view`, so it is destroyed before them: the listener and the image's
  // folder outlive the state that used them.
  std::unique_ptr<UpdateState> state;
  FakeLink* device = nullptr;  // owned by state
  int32_t greetingLimitMs = 0;
  UpdateTimings timings;
};

TEST_F(FakeUpdateTest, WholeUpdateSendsEveryBlockByteForByte) {
  FakeLink::Script script;
  // The noise includes 0x41 and 0x43, the neighbours of the greeting byte, so only an exact match
  // may end the search. No replies are scripted: the fake acknowledges blocks by itself once its
  // list is empty.
  script.atOpen = Greeting({0x00, 0xFF, 0x41, 0x43});  // noise before the greeting is dropped
  std::vector<Bytes> blocks;
  ASSERT_TRUE(Run(script, ImageText({3, 0, 300}, &blocks)));
  EXPECT_EQ(state->outcome.result, UpdateResult::Succeeded);
  // Compares block by block, length bytes included, so the empty middle block must appear as its
  // own 00 00 entry.
  EXPECT_EQ(device->Written(), blocks);
  EXPECT_EQ(view.log(), kStart + kConnected + kSuccess);
  // The blocks are 5, 2 and 302 bytes, 309 together. After the first, 5 * 100 / 309 is 1.6 and
  // shows as 1%; after the second, 7 * 100 / 309 is 2.3 and shows as 2%. Percentages are cut, not
  // rounded.
  EXPECT_EQ(view.percents(), (std::vector<std::string>{"0%", "1%", "2%", "100%"}));
  EXPECT_EQ(view.calls().back(), "enable");
  EXPECT_EQ(device->OpenedAs(), "COM7");
  EXPECT_EQ(device->BaudRate(), 38400);
  // The connect time-out at open, the block time-out before each block.
  EXPECT_EQ(device->Timeouts(), (std::vector<int32_t>{100, 100, 1000, 1000, 1000}));
  EXPECT_EQ(device->Closes(), 1);
  EXPECT_FALSE(state->port->IsOpen());
  // The image is released when the update ends, after a success too.
  EXPECT_EQ(state->image->size, 0);
}

// Each event of a whole update, in order, with what it carries: the contract
// every front end builds on.
TEST_F(FakeUpdateTest, EventsTellEachStepInOrder) {
  FakeLink::Script script;
  script.atOpen = Greeting();
  script.replies = {FakeLink::Nak(0x5A), FakeLink::Ack(), FakeLink::Ack()};
  ASSERT_TRUE(Run(script, ImageText({3, 13})));  // blocks of 5 and 15 bytes
  std::vector<std::string> seen;
  // The chain of branches below has no final else: an event type without a branch adds nothing to
  // `seen`, so a new event needs a branch here to be checked at all.
  for (const UpdateEvent& any : view.events()) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          // Turns a reply byte into its decimal number, not a character: 0x5A appears as 90 in the
          // expected text.
          const auto n = [](auto v) { return std::to_string(v); };
          if constexpr (std::is_same_v<E, event::Started>) {
            seen.push_back("started " + e.port);
          } else if constexpr (std::is_same_v<E, event::PortOpened>) {
            seen.push_back("port opened");
          } else if constexpr (std::is_same_v<E, event::ImageOpened>) {
            seen.push_back("image opened");
          } else if constexpr (std::is_same_v<E, event::ImageLoaded>) {
            seen.push_back("loaded " + n(e.bytes) + " bytes " + n(e.blocks) + " blocks");
          } else if constexpr (std::is_same_v<E, event::WaitingForDevice>) {
            seen.push_back("waiting");
          } else if constexpr (std::is_same_v<E, event::Connected>) {
            seen.push_back("connected " + e.version + " " + e.serial);
          } else if constexpr (std::is_same_v<E, event::BlockSending>) {
            // The acknowledged bytes leave out the block being sent, so they equal its offset: the
            // second block starts at 5 with 5/20 acknowledged.
            seen.push_back("sending " + n(e.index) + " at " + n(e.offset) + " length " +
                           n(e.length) + " acked " + n(e.ackedBytes) + "/" + n(e.totalBytes));
          } else if constexpr (std::is_same_v<E, event::NegativeReply>) {
            seen.push_back("nak " + n(e.index) + " " + n(e.reply) + " #" + n(e.inARow));
          } else if constexpr (std::is_same_v<E, event::BlockAcked>) {
            seen.push_back("acked " + n(e.index) + " " + n(e.ackedBytes) + " bytes " +
                           n(e.ackedBlocks) + " blocks");
          } else if constexpr (std::is_same_v<E, event::Finished>) {
            seen.push_back(
                std::string("finished ") + (e.result == UpdateResult::Succeeded ? "ok" : "not ok") +
                (e.workerRan ? " ran " : " refused ") + n(e.ackedBytes) + "/" + n(e.totalBytes) +
                " bytes " + n(e.ackedBlocks) + "/" + n(e.totalBlocks) + " blocks");
          }
        },
        any);
  }
  // The negative reply moves nothing forward: the line for sending block 0 comes twice, word for
  // word, and only the acknowledgement raises the counts.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "started COM7", "port opened", "image opened", "loaded 20 bytes 2 blocks",
                      "waiting", "connected 3.0.1 KV000001", "sending 0 at 0 length 5 acked 0/20",
                      "nak 0 90 #1", "sending 0 at 0 length 5 acked 0/20",
                      "acked 0 5 bytes 1 blocks", "sending 1 at 5 length 15 acked 5/20",
                      "acked 1 20 bytes 2 blocks", "finished ok ran 20/20 bytes 2/2 blocks"}));
  EXPECT_EQ(state->outcome.negativeReplies, 1);
  ASSERT_TRUE(state->outcome.device.has_value());
  EXPECT_EQ(state->outcome.device->serial, "KV000001");
}

// A cancel that comes before the worker's first wait, or between two
// blocks, ends the update there: nothing after it is sent.
TEST_F(FakeUpdateTest, CancelledLinkEndsTheUpdateWithItsOwnResult) {
  FakeLink::Script script;
  script.atOpen = Greeting();
  // Set up by hand because Run always reports to the fixture's `view`, and this test needs a
  // listener that acts on an event.
  auto link = std::make_unique<FakeLink>(script);
  device = link.get();
  state = std::make_unique<UpdateState>(std::move(link));
  // Cancels from the worker's own thread once the first block is out.
  class CancelAfterFirstBlock : public RecordingView {
   public:
    explicit CancelAfterFirstBlock(UpdateState& s) : state_(s) {}
    void OnEvent(const UpdateEvent& e) override {
      // Runs inside the worker's own call, before it can go on to block two. The cancel is
      // therefore in place in time on every run, and the single write expected below does not
      // depend on timing.
      if (std::holds_alternative<event::BlockAcked>(e)) CancelUpdate(state_);
      RecordingView::OnEvent(e);
    }

   private:
    UpdateState& state_;
  } cancelling(*state);
  ASSERT_TRUE(
      testing::StartAsWindow(*state, cancelling, "COM7", dir.Write("c.hex", ImageText({3, 3, 3}))));
  ASSERT_TRUE(cancelling.WaitUntilEnabled());
  // The worker reports to `cancelling`, a local object, so the thread has to be over before this
  // function returns.
  JoinWorker(*state);
  EXPECT_EQ(state->outcome.result, UpdateResult::Cancelled);
  EXPECT_EQ(device->Written().size(), 1u);
  EXPECT_EQ(state->outcome.ackedBlocks, 1);
  EXPECT_EQ(cancelling.log(), kStart + kConnected + "Update cancelled!\r\n" + kFailed);
  EXPECT_FALSE(state->port->IsOpen());
}

TEST_F(FakeUpdateTest, NegativeRepliesResendTheSameBlockUpToTheLimit) {
  struct Case {
    std::string name;
    int naks;
    UpdateResult result;
    // One negative reply gives two writes of the first block and one of the second, 3 in all; 29
    // give 30 + 1 = 31. The thirtieth ends the update without another resend, which leaves 30.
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
      // Alternates two values to show that the reply's value does not matter; even the greeting
      // byte counts as a negative reply here.
      script.replies.push_back(FakeLink::Nak(i % 2 == 0 ? 0x00 : 0x42));
    }
    std::vector<Bytes> blocks;
    ASSERT_TRUE(Run(script, ImageText({3, 1}, &blocks)));
    EXPECT_EQ(state->outcome.result, c.result);
    const auto written = device->Written();
    ASSERT_EQ(written.size(), c.writes);
    for (std::size_t i = 0; i < written.size(); ++i) {
      // The first naks + 1 writes are the first block and the next is the second. With one
      // negative reply, writes 0 and 1 must match blocks[0] and write 2 blocks[1].
      EXPECT_EQ(written[i], blocks[i < static_cast<std::size_t>(c.naks) + 1 ? 0 : 1]) << i;
    }
    EXPECT_EQ(view.log(), kStart + kConnected + c.end);
    EXPECT_EQ(state->outcome.negativeReplies, c.naks);
    // Each negative reply is told with its block, its byte and its count in a row.
    const std::vector<UpdateEvent> events = view.events();
    auto from = events.end();  // this update's events only: from its Started on
    // Steps back before each test, so the loop stops with `from` on the latest Started, or at the
    // beginning if there is none.
    while (from != events.begin() && !std::holds_alternative<event::Started>(*--from)) {
    }
    int inARow = 0;
    for (auto e = from; e != events.end(); ++e) {
      if (const auto* nak = std::get_if<event::NegativeReply>(&*e)) {
        EXPECT_EQ(nak->index, 0);
        EXPECT_EQ(nak->reply, inARow % 2 == 0 ? 0x00 : 0x42);
        // The increment has to come after the check above, which uses the count of earlier
        // replies: the first reply is checked with 0, expects 0x00, and reports itself as number
        // 1.
        EXPECT_EQ(nak->inARow, ++inARow);
      }
    }
    // Without this the loop would also pass if no negative reply had been reported.
    EXPECT_EQ(inARow, c.naks);
    // A failed update does not claim 100%.
    if (c.result != UpdateResult::Succeeded) {
      EXPECT_EQ(view.percents().back(), "0%");
    }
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
  const auto script = [](Bytes atOpen, std::deque<FakeLink::Reply> replies, bool hangUpAfterOpen,
                         int hangUpAtWrite) {
    return DeviceScript(std::move(atOpen), std::move(replies), hangUpAfterOpen, hangUpAtWrite);
  };
  const Bytes cutIdentity = CutIdentity();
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
    // Three blocks, while the cases fail at the second at the latest, so at least one is left that
    // a faulty update could still send.
    ASSERT_TRUE(Run(c.script, ImageText({3, 3, 3})));
    EXPECT_EQ(state->outcome.result, c.result);
    EXPECT_EQ(device->Written().size(), c.writes) << "no block after one that failed";
    // The case without a reply expects neither the start nor the connected text: its message
    // replaces the log so far, where the other failures add to it.
    EXPECT_EQ(view.log(), c.log);
    EXPECT_EQ(view.calls().back(), "enable");
    EXPECT_FALSE(state->port->IsOpen());
  }
}

TEST_F(FakeUpdateTest, SilentDeviceIsGivenUpAfterTheGreetingLimit) {
  greetingLimitMs = 200;
  // "0000" is a valid image of one empty block, so the update gets past the file checks and fails
  // only on the device, whose empty script sends nothing.
  ASSERT_TRUE(Run({}, "0000"));
  EXPECT_EQ(state->outcome.result, UpdateResult::NoDevice);
  EXPECT_EQ(view.log(), kStart + "No device found!\r\n" + kFailed);
  EXPECT_TRUE(device->Written().empty());
}

TEST_F(FakeUpdateTest, RefusalsReachNoDevice) {
  constexpr int kAccessDenied = 5;  // what the system says does not matter here
  struct Case {
    std::string name;
    int openError;
    std::string image;  // written to a file; "" for no name at all
    bool missing;       // a name of a file that does not exist
    UpdateResult result;
    std::string log;
  } cases[] = {
      {"port cannot be opened", kAccessDenied, "0000", false, UpdateResult::PortUnavailable,
       "COM Port is busy or don't exist!\r\n"},
      {"no image name", 0, "", false, UpdateResult::FileNameEmpty,
       "COM Port open!\r\nFile's name is empty!\r\n"},
      {"image missing", 0, "0000", true, UpdateResult::FileMissing,
       "COM Port open!\r\nFile don't exist!\r\n"},
      {"empty image", 0, "  \r\n", false, UpdateResult::ImageEmpty,
       "COM Port open!\r\nFirmware file open!\r\nFirmware file has no data!\r\n"},
      {"damaged image", 0, "0005AA", false, UpdateResult::ImageDamaged,
       "COM Port open!\r\nFirmware file open!\r\nFirmware file is damaged!\r\n"},
      // The first block is a whole chain; a comment line hides the second.
      {"image data after a comment line", 0, "0001AA\n# block 2\n0001BB\n", false,
       UpdateResult::ImageDamaged,
       "COM Port open!\r\nFirmware file open!\r\nFirmware file is damaged!\r\n"},
  };
  // The expected logs also fix the order of the checks: port first, then file name, file, and
  // contents. A bad image is therefore reported after "COM Port open!".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLink::Script script;
    script.openError = c.openError;
    // The device is ready to greet, so an empty list of writes comes from the refusal and not from
    // a silent device.
    script.atOpen = Greeting();
    auto link = std::make_unique<FakeLink>(script);
    FakeLink* fake = link.get();
    UpdateState refused(std::move(link));
    RecordingView seen;
    std::string path;
    // Three kinds of path: a name never written, a written file, or, when `image` is "", the empty
    // string that stands for no name. `missing` wins over `image`.
    if (c.missing) {
      path = (dir.path() / "missing.hex").string();
    } else if (!c.image.empty()) {
      path = dir.Write("refused.hex", c.image);
    }
    EXPECT_FALSE(testing::StartAsWindow(refused, seen, "COM7", path));
    EXPECT_EQ(refused.outcome.result, c.result);
    EXPECT_EQ(seen.log(), c.log);
    EXPECT_EQ(seen.calls().back(), "enable");
    EXPECT_TRUE(fake->Written().empty());
    // All cases but the first had opened the port before they were refused, so the refusal itself
    // has to close it.
    EXPECT_FALSE(refused.port->IsOpen());
  }
}

// What info asks: the device's identity, with nothing sent, on the calling
// thread; the log of an identification ends with the identity.
TEST(IdentifyDeviceTest, EachWayItEndsTellsItsStepsAndSendsNothing) {
  struct Case {
    std::string name;
    FakeLink::Script script;
    bool identified;
    UpdateResult result;
    std::vector<std::string> events;
    std::string log;
  };
  const auto script = [](Bytes atOpen, bool hangUp, int openError) {
    return DeviceScript(std::move(atOpen), {}, hangUp, -1, openError);
  };
  const Bytes cutIdentity = CutIdentity();
  const std::string waiting = "COM Port open!\r\nWaiting for connection...\r\n";
  const Case cases[] = {
      {"identified after noise",
       script(Greeting({0x00, 0xFF}), false, 0),
       true,
       UpdateResult::None,
       {"port opened", "waiting", "connected 3.0.1 KV000001"},
       waiting +
           "Connected!\r\nCurrent firmware version:3.0.1\r\nDevice serial number:KV000001\r\n"},
      {"silent",
       script({}, false, 0),
       false,
       UpdateResult::NoDevice,
       {"port opened", "waiting"},
       waiting},
      {"lost in the identity record",
       script(cutIdentity, true, 0),
       false,
       UpdateResult::Disconnected,
       {"port opened", "waiting"},
       waiting},
      {"port cannot be opened",
       script(Greeting(), false, 5),
       false,
       UpdateResult::PortUnavailable,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = std::make_unique<FakeLink>(c.script);
    FakeLink* device = link.get();
    UpdateState state(std::move(link));
    struct Seen final : UpdateListener {
      void OnEvent(const UpdateEvent& any) override {
        for (const LogChange& change : log.ChangesFor(any)) text += change.text;
        if (std::holds_alternative<event::PortOpened>(any)) names.push_back("port opened");
        if (std::holds_alternative<event::WaitingForDevice>(any)) names.push_back("waiting");
        if (const auto* e = std::get_if<event::Connected>(&any)) {
          names.push_back("connected " + e->version + " " + e->serial);
        }
        // Catches whatever an identification should not report, such as an image or a finish
        // event: the extra name makes the comparison with the expected list fail.
        if (!std::holds_alternative<event::PortOpened>(any) &&
            !std::holds_alternative<event::WaitingForDevice>(any) &&
            !std::holds_alternative<event::Connected>(any)) {
          names.push_back("another event");
        }
      }
      // In this mode the connected text stops after the serial number; the log of an update goes
      // on with "Update in progress...".
      UpdateLog log{LogOf::Identification};
      std::vector<std::string> names;
      std::string text;
    } seen;
    UpdateSettings settings;
    settings.port = "COM7";
    settings.timings.connectTimeoutMs = 100;
    settings.timings.greetingLimitMs = 300;
    // Returns only when the identification is over, so the outcome can be read at once with no
    // worker to join. Success shows in the return value and in `device`, while the result stays
    // None.
    EXPECT_EQ(IdentifyDevice(state, settings, seen), c.identified);
    EXPECT_EQ(state.outcome.result, c.result);
    EXPECT_EQ(state.outcome.device.has_value(), c.identified);
    EXPECT_EQ(seen.names, c.events);
    // A failed identification adds no message of its own to the log; the reason is found only in
    // the outcome.
    EXPECT_EQ(seen.text, c.log);
    EXPECT_TRUE(device->Written().empty());
    EXPECT_FALSE(state.port->IsOpen());
    EXPECT_EQ(state.outcome.portError, c.script.openError);
  }
}

}  // namespace
}  // namespace kestrava
