/*
 * Runs one update over an open serial link: it waits for the device's greeting, reads the identity
 * record, then sends the image block by block, reading a one-byte reply after each. UpdateWorker
 * strings these phases together and turns a failed connection into the update's result, while
 * progress goes to the listener and into state.outcome as it happens. Whichever way the phases
 * end, the link is closed and the image size reset before the Finished event is returned for the
 * caller to tell.
 */
#include "update/UpdateWorker.h"

#include <algorithm>

#include "base/Clock.h"
#include "image/BlockChain.h"
#include "update/ThreadPriority.h"

namespace kestrava {
namespace {

// A 0 byte is skipped, not taken as the end of the field: the bytes 'A', 0, 'B' give "AB".
std::string IdentityText(const IdentityRecord& identity, IdentityField field) {
  std::string text;
  for (int i = field.offset; i < field.offset + field.length; ++i) {
    if (identity[i] != 0) text.push_back(static_cast<char>(identity[i]));
  }
  return text;
}

// A failed link operation that ends the update: how it ended.
UpdateResult EndFor(LinkFault fault) {
  return fault == LinkFault::Cancelled ? UpdateResult::Cancelled : UpdateResult::Disconnected;
}

// Phase 3: sends every block, stop-and-wait. Stops at the first block that
// cannot be delivered: a later block is never sent after one the device did
// not acknowledge.
UpdateResult SendImage(SerialLink& port, const FirmwareImage& image, const UpdateTimings& timings,
                       UpdateListener& listener, UpdateOutcome& outcome) {
  const int32_t size = image.size;
  int32_t offset = 0;
  int32_t index = 0;
  int32_t inARow = 0;  // negative replies since the last acknowledgement
  // Only an acknowledgement moves offset and index, so after any other reply the next pass sends
  // the same block again.
  while (offset < size) {
    const int32_t length = BlockLengthAt(image, offset);
    if (!port.SetTimeouts(timings.blockTimeoutMs) && port.LastFault() == LinkFault::Cancelled) {
      return UpdateResult::Cancelled;
    }
    listener.OnEvent(event::BlockSending{index, offset, length, outcome.ackedBytes, size});

    // A write that fails for another reason, such as a time-out, does not end the update here: the
    // reply read below decides.
    if (!port.Write(image.data.data() + offset, length) &&
        (port.LastFault() == LinkFault::Lost || port.LastFault() == LinkFault::Cancelled)) {
      return EndFor(port.LastFault());
    }
    uint8_t reply = 0;
    if (!port.Read(&reply, 1)) {
      if (port.LastFault() == LinkFault::Timeout) return UpdateResult::NotResponding;
      return EndFor(port.LastFault());
    }
    if (reply == kAck) {
      inARow = 0;
      outcome.ackedBytes += length;
      ++outcome.ackedBlocks;
      listener.OnEvent(event::BlockAcked{index, outcome.ackedBytes, outcome.ackedBlocks});
      offset += length;
      ++index;
      continue;
    }
    // Any byte other than kAck counts as negative. The outcome's total grows over the whole
    // update, while inARow goes back to 0 at each acknowledgement, so only an unbroken run reaches
    // kRetryLimit.
    ++outcome.negativeReplies;
    listener.OnEvent(event::NegativeReply{index, reply, ++inARow});
    if (inARow >= kRetryLimit) {
      port.Close();
      return UpdateResult::TooManyRetries;
    }
  }
  return UpdateResult::Succeeded;
}

}  // namespace

event::Connected DescribeIdentity(const IdentityRecord& identity) {
  return event::Connected{identity, IdentityText(identity, kVersionField),
                          IdentityText(identity, kSerialField)};
}

ConnectResult ConnectToDevice(SerialLink& port, const UpdateTimings& timings,
                              IdentityRecord& identity) {
  const int32_t timeout = timings.connectTimeoutMs;
  const int32_t limit = timings.greetingLimitMs;
  // With a limit of 0 this time is not consulted, and the wait lasts until a greeting, a cancel or
  // another link failure that is not a time-out.
  const MonoTime giveUp = AfterMillis(MonoNow(), limit);
  const auto ended = [&port] {
    return port.LastFault() == LinkFault::Cancelled ? ConnectResult::Cancelled
                                                    : ConnectResult::Disconnected;
  };
  for (;;) {
    if (limit > 0) {
      // A one-byte read may wait 2 T: shorten T so the limit is kept.
      const int64_t left = MillisUntil(giveUp);
      if (left == 0) return ConnectResult::NoDevice;
      // Half of what is left, rounded up and kept within 1..timeout: with a longer timeout set,
      // 301 ms left gives 151, and 1 ms left gives 1, not 0.
      if (!port.SetTimeouts(
              static_cast<int32_t>(std::clamp<int64_t>((left + 1) / 2, 1, timeout))) &&
          port.LastFault() == LinkFault::Cancelled) {
        return ConnectResult::Cancelled;
      }
    }
    uint8_t reply = 0;
    if (port.Read(&reply, 1)) {
      if (reply == kGreeting) break;
      continue;  // anything before the greeting is line noise
    }
    if (port.LastFault() != LinkFault::Timeout) return ended();
  }
  // The loop may have shortened the time-out to keep the limit; the identity read gets the full
  // one again.
  port.SetTimeouts(timeout);
  // A short record is shown as it stands; only a lost link ends the update.
  if (!port.Read(identity.data(), kIdentitySize) && port.LastFault() != LinkFault::Timeout) {
    return ended();
  }
  return ConnectResult::Connected;
}

event::Finished UpdateWorker(UpdateState& state, const UpdateTimings& timings,
                             UpdateListener& listener) {
  LowerCurrentThreadPriority();
  SerialLink& port = *state.port;
  FirmwareImage& image = *state.image;
  UpdateOutcome& outcome = state.outcome;

  UpdateResult result = UpdateResult::Succeeded;
  switch (ConnectToDevice(port, timings, state.identity)) {
    case ConnectResult::Connected:
      outcome.device = DescribeIdentity(state.identity);
      listener.OnEvent(*outcome.device);
      result = SendImage(port, image, timings, listener, outcome);
      break;
    case ConnectResult::NoDevice:
      result = UpdateResult::NoDevice;
      break;
    case ConnectResult::Disconnected:
      result = UpdateResult::Disconnected;
      break;
    case ConnectResult::Cancelled:
      result = UpdateResult::Cancelled;
      break;
  }

  port.Close();
  // The outcome holds its own totals, so the reset takes nothing from the Finished event below.
  image.size = 0;
  outcome.result = result;
  return event::Finished{result,
                         true,
                         outcome.ackedBytes,
                         outcome.ackedBlocks,
                         outcome.totalBytes,
                         outcome.totalBlocks};
}

}  // namespace kestrava
