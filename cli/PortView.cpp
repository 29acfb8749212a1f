#include "cli/PortView.h"

#include <algorithm>
#include <chrono>

#include "update/Messages.h"

namespace kestrava::cli {
namespace {

// A log text without its line end.
constexpr std::string_view Bare(std::string_view message) {
  return message.ends_with("\r\n") ? message.substr(0, message.size() - 2) : message;
}

}  // namespace

void DoneLatch::Arrive() {
  std::lock_guard lock(mutex_);
  ++arrived_;
  changed_.notify_all();
}

bool DoneLatch::WaitFor(int count, int timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return arrived_ >= count; });
}

bool IsErrorLine(std::string_view line) {
  static constexpr std::string_view kGood[] = {
      Bare(msg::kPortOpen),  Bare(msg::kFileOpen),   Bare(msg::kWaiting),
      Bare(msg::kConnected), Bare(msg::kInProgress), Bare(msg::kSucceeded),
  };
  if (std::find(std::begin(kGood), std::end(kGood), line) != std::end(kGood)) return false;
  return !line.starts_with(msg::kVersionLabel) && !line.starts_with(msg::kSerialLabel);
}

PortView::PortView(std::string port, std::vector<int32_t> blockEnds, DoneLatch* latch)
    : port_(std::move(port)), blockEnds_(std::move(blockEnds)), latch_(latch) {
  progress_.blocksTotal = static_cast<int32_t>(blockEnds_.size());
}

void PortView::AppendLog(std::string_view message) {
  std::lock_guard lock(mutex_);
  // The worker logs the identity as label, raw bytes, line end: the piece
  // after a label is exactly what the device sent.
  if (lastPiece_ == msg::kVersionLabel) {
    version_ = message;
  } else if (lastPiece_ == msg::kSerialLabel) {
    identity_ = DeviceIdentity{version_, std::string(message)};
    identityToTell_ = true;
  }
  lastPiece_ = message;
  TakeLocked(message);
  // Told once the serial number's line is out, so events keep the log's order.
  if (identityToTell_ && pending_.empty()) {
    identityToTell_ = false;
    OnIdentity(*identity_);
  }
}

void PortView::ReplaceLog(std::string_view text) {
  // A terminal cannot take back what it printed: the lines already shown
  // stay, an unfinished one is dropped, and the new text carries on.
  std::lock_guard lock(mutex_);
  pending_.clear();
  lastPiece_.clear();
  TakeLocked(text);
}

void PortView::SetProgressRange(int32_t min, int32_t max) {
  std::lock_guard lock(mutex_);
  progress_.total = max - min;
}

void PortView::SetProgressPosition(int32_t position) {
  std::lock_guard lock(mutex_);
  // The worker shows the acknowledged bytes before each block and puts the
  // bar back to 0 when it ends; that last reset is not progress.
  if (position <= progress_.acked) return;
  progress_.acked = position;
  progress_.blocksAcked = static_cast<int32_t>(
      std::upper_bound(blockEnds_.begin(), blockEnds_.end(), position) - blockEnds_.begin());
}

void PortView::SetPercentText(std::string_view text) {
  std::lock_guard lock(mutex_);
  // "100%" comes only once every block was acknowledged.
  if (text == "100%" && progress_.total > 0) {
    progress_.acked = progress_.total;
    progress_.blocksAcked = progress_.blocksTotal;
  }
}

void PortView::SetUpdateEnabled(bool enabled) {
  if (!enabled) return;
  {
    std::lock_guard lock(mutex_);
    if (!pending_.empty()) EmitLocked(pending_);
    pending_.clear();
    progress_.transferring = false;
    progress_.done = true;
    finishedAt_ = MonoNow();
  }
  if (latch_) latch_->Arrive();
}

PortProgress PortView::Progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

std::optional<DeviceIdentity> PortView::Identity() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

MonoTime PortView::FinishedAt() const {
  std::lock_guard lock(mutex_);
  return finishedAt_;
}

void PortView::TakeLocked(std::string_view text) {
  pending_ += text;
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    EmitLocked(std::string_view(pending_).substr(start, end - start));
  }
  pending_.erase(0, start);
}

void PortView::EmitLocked(std::string_view line) {
  if (line == Bare(msg::kInProgress)) progress_.transferring = true;
  OnLine(line, IsErrorLine(line));
}

}  // namespace kestrava::cli
