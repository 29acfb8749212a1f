// Turns an update's events into what a window shows: the log (UpdateLog),
// the bar counted in image bytes, the percentage text and the UPDATE
// control, which is enabled again as the very last change. Any window uses
// it, so every window shows exactly the same texts.
//
// Not thread-safe by itself, and need not be: an update's events come one at
// a time, first from the thread that starts it, then from its worker.
#pragma once

#include "update/UpdateEvents.h"
#include "update/UpdateLog.h"
#include "update/WindowView.h"

namespace kestrava {

class WindowPresenter final : public UpdateListener {
 public:
  explicit WindowPresenter(WindowView& view) : view_(view) {}

  void OnEvent(const UpdateEvent& event) override;

 private:
  void ShowLog(const UpdateEvent& event);

  WindowView& view_;
  UpdateLog log_;
  int32_t totalBytes_ = 0;
};

}  // namespace kestrava
