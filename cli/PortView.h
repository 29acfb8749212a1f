// The part of a port's listener that the console and the JSON output share.
// It hands each event to the port's UpdateModel first, which the run reads on
// its own tick for the progress line and the result, and then turns the
// events into whole log lines as they come (through UpdateLog, the same lines
// the window's log shows). The worker calls it from its own thread; the
// acknowledgements, which make no line, go to the model alone.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "update/UpdateEvents.h"
#include "update/UpdateLog.h"
#include "update/UpdateModel.h"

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

class PortView : public UpdateListener {
 public:
  // `model` and `latch` (null: none) outlive the view.
  PortView(std::string port, UpdateModel& model, DoneLatch* latch);

  void OnEvent(const UpdateEvent& event) final;

  const std::string& port() const { return port_; }
  // Called once the port is open, after its log line and before the worker
  // starts (so before anything is sent), on the thread that started the
  // update. Set it before the update starts.
  void WhenPortOpened(std::function<void()> call) { portOpened_ = std::move(call); }

 protected:
  // Each whole log line (no line end, raw bytes), in order. `error`: the
  // line reports a failure.
  virtual void OnLine(std::string_view line, bool error) = 0;
  // The device's identity, once the log has shown it.
  virtual void OnIdentity(const event::Connected& device) { (void)device; }
  // A reply that was not an acknowledgement; the log has no line for it.
  virtual void OnNegativeReply(const event::NegativeReply& reply) { (void)reply; }
  // Right after the line that tells how the update ended ("Too many
  // retries!", "Update completed successfully!"), before "Update failed!".
  virtual void AfterResultLine(const event::Finished& end) { (void)end; }
  // After the update's last line.
  virtual void AfterLastLine(const event::Finished& end) { (void)end; }

 private:
  void Take(const LogChange& change);

  const std::string port_;
  UpdateModel& model_;
  DoneLatch* const latch_;
  std::function<void()> portOpened_;

  // Only the thread that delivers the events touches these (the starting
  // thread, then the worker, one after the other).
  UpdateLog log_;
  std::string pending_;                      // log text after the last line end
  bool pendingError_ = false;                // part of it reports a failure
  const event::Finished* ending_ = nullptr;  // while the Finished event is told
  std::optional<std::size_t> resultEndsAt_;  // in pending_: where the result's text ends
};

}  // namespace kestrava::cli
