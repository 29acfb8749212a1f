// A window for tests: it folds an update's events into the real UpdateModel
// and, after every event, shows what changed the way both windows do
// (window::ShowChanges), keeping what a window would show and the history of
// it: a window that looks at the model after every event, the finest pacing
// there is. Events may come from the worker thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "update/UpdateCommand.h"
#include "update/UpdateEvents.h"
#include "update/UpdateModel.h"
#include "window/MainFormLogic.h"

namespace kestrava::testing {

class RecordingView : public UpdateListener, private window::MainFormSurface {
 public:
  void OnEvent(const UpdateEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    model_.OnEvent(event);
    UpdateSnapshot now = model_.Snapshot();
    window::ShowChanges(shown_, now, *this);
    shown_ = std::move(now);
    changed_.notify_all();
  }

  // Waits until UPDATE is enabled again (the worker's last act).
  bool WaitUntilEnabled(int timeoutMs = 30000) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return enabled_; });
  }

  std::string log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<std::string> percents() const {
    std::lock_guard lock(mutex_);
    return percents_;
  }
  std::vector<int32_t> positions() const {
    std::lock_guard lock(mutex_);
    return positions_;
  }
  std::vector<UpdateEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Every change in order: "log:TEXT", "bar:MAX:POSITION", "percent:TEXT",
  // "enable", "disable".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int32_t max() const {
    std::lock_guard lock(mutex_);
    return max_;
  }
  bool enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
  }

 private:
  // What a window draws; called with mutex_ held.
  void ShowLog(const std::string& text) override {
    log_ = text;
    calls_.push_back("log:" + text);
  }
  void ShowProgress(int32_t maximum, int32_t position) override {
    max_ = maximum;
    positions_.push_back(position);
    calls_.push_back("bar:" + std::to_string(maximum) + ":" + std::to_string(position));
  }
  void ShowPercent(const std::string& text) override {
    percents_.push_back(text);
    calls_.push_back("percent:" + text);
  }
  void EnableUpdate(bool enabled) override {
    enabled_ = enabled;
    calls_.push_back(enabled ? "enable" : "disable");
  }
  // The rest of a window plays no part here.
  void ShowPorts(const std::vector<window::PortChoice>&, int) override {}
  std::string PortText() const override { return {}; }
  std::string ImageText() const override { return {}; }
  void FocusUpdate() override {}
  void StartFrameTimer(int) override {}
  void StopFrameTimer() override {}
  bool AskStopUpdate() override { return false; }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  UpdateModel model_;
  UpdateSnapshot shown_;
  std::vector<UpdateEvent> events_;
  std::string log_;
  std::vector<std::string> percents_;
  std::vector<int32_t> positions_;
  std::vector<std::string> calls_;
  int32_t max_ = 100;
  bool enabled_ = true;
};

// StartUpdate as a window calls it: the port and image it shows, the
// window's time-outs, and its events to `view`.
inline bool StartAsWindow(UpdateState& state, UpdateListener& view, const std::string& port,
                          const std::string& imagePath, const UpdateTimings& timings = {}) {
  UpdateSettings settings;
  settings.port = port;
  settings.imagePath = imagePath;
  settings.timings = timings;
  return StartUpdate(state, settings, view);
}

}  // namespace kestrava::testing
