#include "cli/PortView.h"

#include <chrono>
#include <type_traits>

namespace kestrava::cli {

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

PortView::PortView(std::string port, DoneLatch* latch) : port_(std::move(port)), latch_(latch) {}

void PortView::OnEvent(const UpdateEvent& any) {
  bool finished = false;
  const bool portOpened = std::holds_alternative<event::PortOpened>(any);
  {
    std::lock_guard lock(mutex_);
    for (const LogChange& change : log_.ChangesFor(any)) TakeLocked(change);
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, event::ImageLoaded>) {
            progress_.total = e.bytes;
            progress_.blocksTotal = e.blocks;
          } else if constexpr (std::is_same_v<E, event::WaitingForDevice>) {
            progress_.waitingForDevice = true;
            progress_.waitingSince = MonoNow();
          } else if constexpr (std::is_same_v<E, event::Connected>) {
            progress_.transferring = true;
            progress_.waitingForDevice = false;
            OnIdentity(e);
          } else if constexpr (std::is_same_v<E, event::BlockSending>) {
            progress_.waitingForReply = true;
            progress_.waitingSince = MonoNow();
            progress_.inFlight = e.length;
          } else if constexpr (std::is_same_v<E, event::BlockAcked>) {
            progress_.acked = e.ackedBytes;
            progress_.blocksAcked = e.ackedBlocks;
            progress_.waitingForReply = false;
            progress_.inFlight = 0;
          } else if constexpr (std::is_same_v<E, event::Finished>) {
            progress_.failed = e.result != UpdateResult::Succeeded;
            progress_.waitingForDevice = false;
            progress_.waitingForReply = false;
            if (!pending_.empty()) EmitLocked(pending_, pendingError_);
            pending_.clear();
            progress_.transferring = false;
            progress_.done = true;
            finishedAt_ = MonoNow();
            finished = true;
          }
        },
        any);
  }
  if (portOpened && portOpened_) portOpened_();
  if (finished && latch_) latch_->Arrive();
}

PortProgress PortView::Progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

MonoTime PortView::FinishedAt() const {
  std::lock_guard lock(mutex_);
  return finishedAt_;
}

void PortView::TakeLocked(const LogChange& change) {
  if (change.replace) {
    // A terminal cannot take back what it printed: the lines already shown
    // stay, an unfinished one is dropped, and the new text carries on.
    pending_.clear();
    pendingError_ = false;
  }
  pending_ += change.text;
  pendingError_ = pendingError_ || change.error;
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    EmitLocked(std::string_view(pending_).substr(start, end - start), pendingError_);
    pendingError_ = change.error && end + 2 < pending_.size();
  }
  pending_.erase(0, start);
}

void PortView::EmitLocked(std::string_view line, bool error) {
  OnLine(line, error);
}

}  // namespace kestrava::cli
