#include "update/PacedWindowView.h"

#include <chrono>
#include <utility>
#include <vector>

namespace kestrava {

// Runs on the worker's thread, once each time the queue stops being empty.
PacedWindowView::PacedWindowView()
    : queue_([this] {
        ++wakes_;
        Wake();
      }) {}

void PacedWindowView::Post(ViewOp op) {
  if (OnWindowThread()) {
    DrainNow();  // what the worker asked for earlier comes first
    Carry(op);
    ShowLogIfChanged();
    return;
  }
  const bool finished = op.kind == ViewOp::Kind::Enable && op.enabled;
  queue_.Push(std::move(op));
  // The worker's last call: it touches neither the window nor the state again.
  if (finished) updateRunning_ = false;
}

void PacedWindowView::DrainSoon() {
  if (drainPending_) return;
  const auto sinceLast = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - lastDrain_);
  if (!drainedOnce_ || sinceLast.count() >= kFrameMs) {
    DrainNow();
    return;
  }
  drainPending_ = true;
  StartDrainTimer(kFrameMs - static_cast<int>(sinceLast.count()));
}

void PacedWindowView::DrainTimerFired() {
  drainPending_ = false;
  DrainNow();
}

void PacedWindowView::DrainNow() {
  lastDrain_ = Now();
  drainedOnce_ = true;
  const std::vector<ViewOp> ops = queue_.TakeAll();
  if (!ops.empty()) ++drains_;
  for (const ViewOp& op : ops) Carry(op);
  ShowLogIfChanged();
}

void PacedWindowView::Carry(const ViewOp& op) {
  switch (op.kind) {
    case ViewOp::Kind::AppendLog:
      logText_ += op.text;
      logChanged_ = true;  // shown once all changes at hand are made
      return;
    case ViewOp::Kind::ReplaceLog:
      logText_ = op.text;
      logChanged_ = true;
      return;
    default:
      Apply(op);
      return;
  }
}

void PacedWindowView::ShowLogIfChanged() {
  if (!logChanged_) return;
  logChanged_ = false;
  ShowLog();
}

}  // namespace kestrava
