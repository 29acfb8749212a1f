// libFuzzer target for the device side: the input is a small image and
// everything the device says and does (noise, greeting, identity record, each
// reply, pauses, a hang-up, a write that fails), played by the in-memory
// FakeLink against the real update worker on the fuzzing thread. Time-outs
// are virtual; a device that runs out of script goes away, so every input
// ends.
//
// Input:
//   byte 0        number of blocks - 1 (low 2 bits): 1 to 4 blocks
//   next n bytes  payload length of each block: block 0 0..7, the others
//                 1..7; a payload starts with its block's index, so that no
//                 two blocks are alike and each write names its block
//   the rest      the device: bytes as sent, except 0xFF c, by c % 5:
//                   0 a pause (the read reaching it times out)
//                   1 a hang-up
//                   2 the byte 0xFF itself
//                   3 what follows is the reply to the next block written
//                   4 the next block's write fails as a lost link
//                 what is sent before the first reply mark comes once the
//                 port is open.
//
// Checked after every input, from the link's record of the host's reads and
// writes:
// - the update succeeds if and only if every block was acknowledged;
// - no write before the greeting; block k + 1 is never written before block
//   k was acknowledged, and nothing after the last one was;
// - no block is sent more than 30 times in a row, and "too many retries" means
//   the last block was sent exactly 30 times;
// - the log ends in the ending of the result, one of the known ones; UPDATE
//   is enabled last; the link is closed and the image size reset;
// - the worker ends within a bounded number of link operations (a host that
//   never stops is a hang); AddressSanitizer's leak check runs per input.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "support/FakeLink.h"
#include "update/Messages.h"
#include "update/ResultMessages.h"
#include "update/UpdateLog.h"
#include "update/UpdateWorker.h"

namespace kestrava {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::FakeLink;

using fuzz::Check;
using fuzz::Fail;

constexpr int64_t kOperationLimit = 100000;

// ---- The engine's front-end interface: the only code that knows it. ----

struct Outcome {
  UpdateResult result = UpdateResult::None;
  int32_t blocksAcked = 0;
  std::string log;
  bool enabledLast = false;  // UPDATE was enabled, and nothing came after it
  bool linkOpen = true;
  int32_t imageSize = -1;
  std::unique_ptr<SerialLink> link;  // given back, for the checks
};

// The log as a window shows it, and whether Finished came last.
class OutcomeView : public UpdateListener {
 public:
  explicit OutcomeView(Outcome& o) : o_(o) {}
  void OnEvent(const UpdateEvent& event) override {
    for (const LogChange& change : log_.ChangesFor(event)) {
      o_.log = change.replace ? change.text : o_.log + change.text;
    }
    o_.enabledLast = std::holds_alternative<event::Finished>(event);
  }

 private:
  UpdateLog log_;
  Outcome& o_;
};

// Runs the worker, as the update command starts it, over `link` with the
// image `bytes`, on this thread.
Outcome RunWorker(std::unique_ptr<SerialLink> link, const Bytes& bytes) {
  static UpdateState* state = new UpdateState(nullptr);  // reused, as the programs do
  state->port = std::move(link);
  // The update command opens the link before it starts the worker.
  const UpdateTimings timings;
  Check(state->port->Open("fuzz", kBaudRate, timings.connectTimeoutMs), "open failed");
  std::copy(bytes.begin(), bytes.end(), state->image->data.begin());
  state->image->size = static_cast<int32_t>(bytes.size());
  state->outcome = UpdateOutcome{};
  Outcome outcome;
  OutcomeView view(outcome);
  // The worker lowers its thread's priority; this thread is the fuzzer's.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  const int nice = getpriority(PRIO_PROCESS, tid);
  view.OnEvent(UpdateWorker(*state, timings, view));  // the Finished event, told last
  setpriority(PRIO_PROCESS, tid, nice);
  outcome.result = state->outcome.result;
  outcome.blocksAcked = state->outcome.ackedBlocks;
  outcome.linkOpen = state->port->IsOpen();
  outcome.imageSize = state->image->size;
  outcome.link = std::move(state->port);
  return outcome;
}

// ---- End of the front-end interface. ----

struct Input {
  std::vector<Bytes> blocks;
  FakeLink::Script script;
};

Input Decode(const uint8_t* data, std::size_t size) {
  Input in;
  std::size_t at = 0;
  const int n = 1 + (data[at++] & 3);
  for (int i = 0; i < n; ++i) {
    const uint8_t b = at < size ? data[at++] : 0;
    const int payload = i == 0 ? b % 8 : 1 + b % 7;
    Bytes block = {0, static_cast<uint8_t>(payload)};
    for (int j = 0; j < payload; ++j) block.push_back(static_cast<uint8_t>(j == 0 ? i : 0xA0 + j));
    in.blocks.push_back(block);
  }
  FakeLink::Script& s = in.script;
  s.hangUpWhenRepliesRunOut = true;
  s.lostAfterIdleReads = 3;
  s.operationLimit = kOperationLimit;
  s.pauseOnTimeout = false;
  FakeLink::Stream* stream = &s.thenAtOpen;
  using Kind = FakeLink::Piece::Kind;
  while (at < size) {
    const uint8_t b = data[at++];
    if (b != 0xFF) {
      stream->push_back({Kind::Byte, b});
      continue;
    }
    const uint8_t c = at < size ? data[at++] : 2;
    switch (c % 5) {
      case 0:
        stream->push_back({Kind::Pause, 0});
        break;
      case 1:
        stream->push_back({Kind::HangUp, 0});
        break;
      case 2:
        stream->push_back({Kind::Byte, 0xFF});
        break;
      case 3:
        s.replies.emplace_back();
        stream = &s.replies.back().pieces;
        break;
      case 4:
        if (s.hangUpAtWrite < 0) s.hangUpAtWrite = static_cast<int>(s.replies.size());
        break;
    }
  }
  return in;
}

std::string EndingOf(UpdateResult result) {
  const std::string failed = msg::kFailed;
  switch (result) {
    case UpdateResult::Succeeded:
      return msg::kSucceeded;
    case UpdateResult::NotResponding:
      return std::string(msg::kNotResponding) + msg::kLineEnd + failed;
    case UpdateResult::TooManyRetries:
    case UpdateResult::Disconnected:
    case UpdateResult::NoDevice:
      return MessageFor(result) + failed;
    default:
      Fail("the worker ended with a result it cannot give");
  }
}

// Walks the host's operations and checks the protocol's promises.
void CheckProtocol(const std::vector<FakeLink::Event>& history, const std::vector<Bytes>& blocks,
                   const Outcome& o) {
  const std::size_t n = blocks.size();
  bool greeted = false;
  std::size_t acked = 0;
  int inARow = 0;
  bool awaitingReply = false;
  for (const FakeLink::Event& e : history) {
    if (e.kind == FakeLink::Event::Kind::Write) {
      Check(greeted, "a block written before the greeting");
      Check(acked < n, "a write after every block was acknowledged");
      Check(e.bytes == blocks[acked], "a block other than the first unacknowledged one written");
      ++inARow;
      Check(inARow <= kRetryLimit, "a block sent more than 30 times in a row");
      awaitingReply = true;
      continue;
    }
    const bool oneByte = e.fault == LinkFault::None && e.bytes.size() == 1;
    if (!greeted && oneByte && e.bytes[0] == kGreeting) {
      greeted = true;
    } else if (awaitingReply && oneByte) {
      awaitingReply = false;
      if (e.bytes[0] == kAck) {
        ++acked;
        inARow = 0;
      }
    } else if (awaitingReply) {
      awaitingReply = false;  // the reply read failed: the update ends here
    }
  }
  Check((o.result == UpdateResult::Succeeded) == (acked == n),
        "success and every block acknowledged disagree");
  Check(o.blocksAcked == static_cast<int32_t>(acked), "blocks acknowledged miscounted");
  if (o.result == UpdateResult::TooManyRetries) {
    Check(inARow == kRetryLimit, "too many retries before 30 sends");
  }
}

}  // namespace
}  // namespace kestrava

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kestrava;
  if (size < 1) return 0;
  Input in = Decode(data, size);
  Bytes image;
  for (const Bytes& b : in.blocks) image.insert(image.end(), b.begin(), b.end());

  auto owned = std::make_unique<FakeLink>(std::move(in.script));
  FakeLink& link = *owned;
  const Outcome o = RunWorker(std::move(owned), image);

  Check(!link.Overrun(), "the worker did not stop (hang)");
  Check(o.enabledLast, "UPDATE not enabled as the worker's last act");
  Check(!o.linkOpen, "link left open");
  Check(o.imageSize == 0, "image size not reset");
  Check(o.log.ends_with(EndingOf(o.result)), "the log does not end in the result's ending");
  CheckProtocol(link.History(), in.blocks, o);
  return 0;
}
