// The part of a port's listener that the console and the JSON output share:
// it turns the update's events into whole log lines (the same lines the
// window's log shows), keeps the device's identity and the port's progress
// for the progress line and the result. The worker calls it from its own
// thread; the run reads it from the main thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Clock.h"
#include "update/UpdateEvents.h"
#include "update/UpdateLog.h"

namespace kestrava::cli {

// Counts the ports whose update has ended, for the run to wait on.
class DoneLatch {
 public:
  void Arrive();
  // True once `count` have arrived; false when `timeoutMs` passed first.
  bool WaitFor(int count, int timeoutMs);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

struct PortProgress {
  int32_t total = 0;        // image bytes
  int32_t acked = 0;        // image bytes the device acknowledged
  int32_t blocksTotal = 0;  // 0 until the image is loaded
  int32_t blocksAcked = 0;
  bool transferring = false;  // the device greeted us and blocks are going out
  bool done = false;          // the update has ended, one way or the other
  bool failed = false;        // done, and not updated
  // What the host waits for since `waitingSince`: the greeting, or the reply
  // to a block of `inFlight` bytes.
  bool waitingForDevice = false;
  bool waitingForReply = false;
  MonoTime waitingSince{};
  int32_t inFlight = 0;
};

class PortView : public UpdateListener {
 public:
  PortView(std::string port, DoneLatch* latch);

  void OnEvent(const UpdateEvent& event) final;

  const std::string& port() const { return port_; }
  // Called once the port is open, after its log line and before the worker
  // starts (so before anything is sent), on the thread that started the
  // update. Set it before the update starts.
  void WhenPortOpened(std::function<void()> call) { portOpened_ = std::move(call); }
  PortProgress Progress() const;
  // When the update ended (its Finished event); only once Progress().done.
  MonoTime FinishedAt() const;

 protected:
  // Each whole log line (no line end, raw bytes), in order, with the view's
  // lock held: implementations must not call back into the view. `error`:
  // the line reports a failure.
  virtual void OnLine(std::string_view line, bool error) = 0;
  // The device's identity, once the log has shown it.
  virtual void OnIdentity(const event::Connected& device) { (void)device; }

 private:
  void TakeLocked(const LogChange& change);
  void EmitLocked(std::string_view line, bool error);

  const std::string port_;
  DoneLatch* const latch_;
  std::function<void()> portOpened_;

  mutable std::mutex mutex_;
  UpdateLog log_;
  std::string pending_;        // log text after the last line end
  bool pendingError_ = false;  // part of it reports a failure
  PortProgress progress_;
  MonoTime finishedAt_{};
};

}  // namespace kestrava::cli
