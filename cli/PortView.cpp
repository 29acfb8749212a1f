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

PortView::PortView(std::string port, UpdateModel& model, DoneLatch* latch)
    : port_(std::move(port)), model_(model), latch_(latch) {}

void PortView::OnEvent(const UpdateEvent& any) {
  // The model first: whoever the latch wakes finds the update's end in it.
  model_.OnEvent(any);
  // A block's events make no line: nothing more for the worker to do.
  if (std::holds_alternative<event::BlockSending>(any) ||
      std::holds_alternative<event::BlockAcked>(any)) {
    return;
  }
  const auto* end = std::get_if<event::Finished>(&any);
  ending_ = end;
  for (const LogChange& change : log_.ChangesFor(any)) Take(change);
  ending_ = nullptr;
  if (const auto* device = std::get_if<event::Connected>(&any)) OnIdentity(*device);
  if (const auto* reply = std::get_if<event::NegativeReply>(&any)) OnNegativeReply(*reply);
  if (std::holds_alternative<event::PortOpened>(any) && portOpened_) portOpened_();
  if (!end) return;
  if (!pending_.empty()) OnLine(pending_, pendingError_);
  pending_.clear();
  if (resultEndsAt_) AfterResultLine(*end);
  resultEndsAt_.reset();
  AfterLastLine(*end);
  if (latch_) latch_->Arrive();
}

void PortView::Take(const LogChange& change) {
  if (change.replace) {
    // A terminal cannot take back what it printed: the lines already shown
    // stay, an unfinished one is dropped, and the new text carries on.
    pending_.clear();
    pendingError_ = false;
    resultEndsAt_.reset();
  }
  pending_ += change.text;
  pendingError_ = pendingError_ || change.error;
  if (change.result) resultEndsAt_ = pending_.size();
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    OnLine(std::string_view(pending_).substr(start, end - start), pendingError_);
    pendingError_ = change.error && end + 2 < pending_.size();
    // The line that holds the end of the result's text, whatever came
    // before it on that line: "Device not responding!" gets its line end
    // only from the change after it.
    if (resultEndsAt_ && end + 2 >= *resultEndsAt_) {
      resultEndsAt_.reset();
      if (ending_) AfterResultLine(*ending_);
    }
  }
  pending_.erase(0, start);
  if (resultEndsAt_) *resultEndsAt_ -= start;
}

}  // namespace kestrava::cli
