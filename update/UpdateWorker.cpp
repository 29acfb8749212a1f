#include "update/UpdateWorker.h"

#include <algorithm>

#include "image/BlockChain.h"
#include "serial/Clock.h"
#include "update/ImagePreparation.h"
#include "update/Messages.h"
#include "update/ThreadPriority.h"

namespace kestrava {
namespace {

std::string IdentityText(const std::array<uint8_t, kIdentitySize>& identity, int from, int count) {
  std::string text;
  for (int i = from; i < from + count; ++i) {
    if (identity[i] != 0) text.push_back(static_cast<char>(identity[i]));
  }
  return text;
}

// Remembers whether the log ends a line, so that the failure line starts on
// a line of its own after "Device not responding!".
class Log {
 public:
  explicit Log(UpdateView& view) : view_(view) {}
  void Append(std::string_view message) {
    view_.AppendLog(message);
    if (!message.empty()) endsLine_ = message.back() == '\n';
  }
  void Replace(std::string_view text) {
    view_.ReplaceLog(text);
    endsLine_ = text.empty() || text.back() == '\n';
  }
  bool EndsLine() const { return endsLine_; }

 private:
  UpdateView& view_;
  bool endsLine_ = true;  // the command's last message ended its line
};

// Phase 3: sends every block, stop-and-wait. Stops at the first block that
// cannot be delivered: a later block is never sent after one the device did
// not acknowledge.
UpdateResult SendImage(UpdateState& state, UpdateView& view, Log& log) {
  SerialLink& port = *state.port;
  const int32_t size = state.image.size;
  state.offset = 0;
  while (state.offset < size) {
    state.blockLength = BlockLengthAt(state.image, state.offset);
    port.SetTimeouts(state.timings.blockTimeoutMs);

    view.SetProgressPosition(state.ackedBytes);
    state.percentText = std::to_string(state.ackedBytes * 100 / size) + "%";
    view.SetPercentText(state.percentText);

    const uint8_t* block = state.image.data.data() + state.offset;
    if (!port.Write(block, state.blockLength) && port.LastFault() == LinkFault::Lost) {
      return UpdateResult::Disconnected;
    }
    if (!port.Read(&state.reply, 1)) {
      if (port.LastFault() == LinkFault::Timeout) {
        log.Replace(msg::kNotResponding);
        return UpdateResult::NotResponding;
      }
      return UpdateResult::Disconnected;
    }
    if (state.reply == kAck) {
      state.ackedBytes += state.blockLength;
      state.retryCount = 0;
      ++state.blocksAcked;
      state.offset += state.blockLength;
      continue;
    }
    if (++state.retryCount >= kRetryLimit) {
      port.Close();
      return UpdateResult::TooManyRetries;
    }
  }
  return UpdateResult::Succeeded;
}

}  // namespace

std::string IdentityVersion(const std::array<uint8_t, kIdentitySize>& identity) {
  return IdentityText(identity, 11, 5);
}

std::string IdentitySerial(const std::array<uint8_t, kIdentitySize>& identity) {
  return IdentityText(identity, 21, 8);
}

ConnectResult ConnectToDevice(UpdateState& state) {
  SerialLink& port = *state.port;
  const int32_t timeout = state.timings.connectTimeoutMs;
  const int32_t limit = state.timings.greetingLimitMs;
  const MonoTime giveUp = AfterMillis(MonoNow(), limit);
  for (;;) {
    if (limit > 0) {
      // A one-byte read may wait 2 T: shorten T so the limit is kept.
      const int64_t left = MillisUntil(giveUp);
      if (left == 0) return ConnectResult::NoDevice;
      port.SetTimeouts(static_cast<int32_t>(std::clamp<int64_t>((left + 1) / 2, 1, timeout)));
    }
    if (port.Read(&state.reply, 1)) {
      if (state.reply == kGreeting) break;
      continue;  // anything before the greeting is line noise
    }
    if (port.LastFault() != LinkFault::Timeout) return ConnectResult::Disconnected;
  }
  port.SetTimeouts(timeout);
  // A short record is shown as it stands; only a lost link ends the update.
  if (!port.Read(state.identity.data(), kIdentitySize) && port.LastFault() != LinkFault::Timeout) {
    return ConnectResult::Disconnected;
  }
  return ConnectResult::Connected;
}

void UpdateWorker(UpdateState& state, UpdateView& view) {
  LowerCurrentThreadPriority();
  Log log(view);
  state.retryCount = 0;  // one failed update must not doom the next
  state.blocksAcked = 0;

  UpdateResult result = UpdateResult::Succeeded;
  switch (ConnectToDevice(state)) {
    case ConnectResult::Connected:
      log.Append(msg::kConnected);
      log.Append(msg::kVersionLabel);
      log.Append(IdentityVersion(state.identity));
      log.Append(msg::kLineEnd);
      log.Append(msg::kSerialLabel);
      log.Append(IdentitySerial(state.identity));
      log.Append(msg::kLineEnd);
      log.Append(msg::kInProgress);
      result = SendImage(state, view, log);
      break;
    case ConnectResult::NoDevice:
      result = UpdateResult::NoDevice;
      break;
    case ConnectResult::Disconnected:
      result = UpdateResult::Disconnected;
      break;
  }

  state.port->Close();
  state.image.size = 0;
  view.SetProgressPosition(0);
  state.ackedBytes = 0;
  state.result = result;
  if (result == UpdateResult::Succeeded) {
    log.Append(msg::kSucceeded);
    view.SetPercentText("100%");
  } else {
    if (result == UpdateResult::TooManyRetries || result == UpdateResult::Disconnected ||
        result == UpdateResult::NoDevice) {
      log.Append(MessageFor(result));
    }
    log.Append(log.EndsLine() ? std::string(msg::kFailed)
                              : std::string(msg::kLineEnd) + msg::kFailed);
  }
  view.SetUpdateEnabled(true);  // last: the next update may start from here on
}

}  // namespace kestrava
