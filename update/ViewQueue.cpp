/*
 * Hands window changes from the worker to the window's thread through a mutex-guarded list that
 * TakeAll swaps out whole.
 */
#include "update/ViewQueue.h"

#include <algorithm>

namespace kestrava {

void ViewQueue::Push(ViewOp op) {
  bool wasEmpty = false;
  {
    std::lock_guard lock(mutex_);
    if (op.kind == ViewOp::Kind::Progress && !ops_.empty() &&
        ops_.back().kind == ViewOp::Kind::Progress) {
      ViewOp& last = ops_.back();
      // A part missing from `op` keeps its queued value: position 512 followed by percent "5%"
      // leaves one entry holding both.
      if (op.position) last.position = op.position;
      if (op.percent) last.percent = std::move(op.percent);
      return;
    }
    wasEmpty = ops_.empty();
    ops_.push_back(std::move(op));
    longest_ = std::max(longest_, ops_.size());
  }
  // Only the step from empty to filled wakes the owner; later pushes rely on that same wake.
  if (wasEmpty && wake_) wake_();
}

std::vector<ViewOp> ViewQueue::TakeAll() {
  std::vector<ViewOp> taken;
  std::lock_guard lock(mutex_);
  taken.swap(ops_);
  return taken;
}

std::size_t ViewQueue::Size() const {
  std::lock_guard lock(mutex_);
  return ops_.size();
}

std::size_t ViewQueue::LongestSize() const {
  std::lock_guard lock(mutex_);
  return longest_;
}

}  // namespace kestrava
