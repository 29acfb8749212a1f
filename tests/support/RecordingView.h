// A window for tests: it takes an update's events, turns them into a
// window's changes with the real WindowPresenter, and keeps what a window
// would show and the history of it. Calls may come from the worker thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "update/UpdateCommand.h"
#include "update/UpdateEvents.h"
#include "update/WindowPresenter.h"
#include "update/WindowView.h"

namespace kestrava::testing {

class RecordingView : public UpdateListener, public WindowView {
 public:
  void OnEvent(const UpdateEvent& event) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    presenter_.OnEvent(event);
  }

  void AppendLog(std::string_view message) override {
    std::lock_guard lock(mutex_);
    log_ += message;
    calls_.push_back("append:" + std::string(message));
  }
  void ReplaceLog(std::string_view text) override {
    std::lock_guard lock(mutex_);
    log_ = text;
    calls_.push_back("replace:" + std::string(text));
  }
  void SetProgressRange(int32_t min, int32_t max) override {
    std::lock_guard lock(mutex_);
    min_ = min;
    max_ = max;
    calls_.push_back("range:" + std::to_string(min) + ".." + std::to_string(max));
  }
  void SetProgressPosition(int32_t position) override {
    std::lock_guard lock(mutex_);
    positions_.push_back(position);
    calls_.push_back("position:" + std::to_string(position));
  }
  void SetPercentText(std::string_view text) override {
    std::lock_guard lock(mutex_);
    percents_.emplace_back(text);
    calls_.push_back("percent:" + std::string(text));
  }
  void SetUpdateEnabled(bool enabled) override {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
    calls_.push_back(enabled ? "enable" : "disable");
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
  WindowPresenter presenter_{*this};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<UpdateEvent> events_;
  std::string log_ = "Memo1";
  std::vector<std::string> percents_;
  std::vector<int32_t> positions_;
  std::vector<std::string> calls_;
  int32_t min_ = 0, max_ = 100;
  bool enabled_ = true;
};

// StartUpdate as a window calls it: the port and image it shows, the
// timings already in the state's settings, and its events to `view`.
inline bool StartAsWindow(UpdateState& state, RecordingView& view, const std::string& port,
                          const std::string& imagePath) {
  UpdateSettings settings = state.settings;
  settings.port = port;
  settings.imagePath = imagePath;
  return StartUpdate(state, settings, view);
}

}  // namespace kestrava::testing
