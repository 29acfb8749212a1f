// The part of an UpdateView that the console and the JSON output share: it
// turns the log calls into whole lines, picks the device identity out of
// them, and keeps the port's progress for the progress line. The worker
// calls it from its own thread; the run reads it from the main thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serial/Clock.h"
#include "update/UpdateView.h"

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

struct DeviceIdentity {
  std::string version;  // raw device bytes, as the log shows them
  std::string serial;
};

struct PortProgress {
  int32_t total = 0;        // image bytes
  int32_t acked = 0;        // image bytes the device acknowledged
  int32_t blocksTotal = 0;  // 0 when the block layout is not known
  int32_t blocksAcked = 0;
  bool transferring = false;  // the device greeted us and blocks are going out
  bool done = false;          // the update has ended, one way or the other
};

// True for the lines of an update that went well; everything else the log
// says is an error (a refusal, a failure, "Update failed!").
bool IsErrorLine(std::string_view line);

class PortView : public UpdateView {
 public:
  // `blockEnds`: where each block of the image ends, in order (may be empty).
  PortView(std::string port, std::vector<int32_t> blockEnds, DoneLatch* latch);

  void AppendLog(std::string_view message) final;
  void ReplaceLog(std::string_view text) final;
  void SetProgressRange(int32_t min, int32_t max) final;
  void SetProgressPosition(int32_t position) final;
  void SetPercentText(std::string_view text) final;
  void SetUpdateEnabled(bool enabled) final;

  const std::string& port() const { return port_; }
  PortProgress Progress() const;
  std::optional<DeviceIdentity> Identity() const;
  // When the update ended (the worker's last call); only once Progress().done.
  MonoTime FinishedAt() const;

 protected:
  // Each whole log line (no line end, raw bytes), in order, with the view's
  // lock held: implementations must not call back into the view.
  virtual void OnLine(std::string_view line, bool error) = 0;
  // The device's identity, as soon as the log has shown it.
  virtual void OnIdentity(const DeviceIdentity& identity) { (void)identity; }

 private:
  void TakeLocked(std::string_view text);
  void EmitLocked(std::string_view line);

  const std::string port_;
  const std::vector<int32_t> blockEnds_;
  DoneLatch* const latch_;

  mutable std::mutex mutex_;
  std::string pending_;    // log text after the last line end
  std::string lastPiece_;  // the previous AppendLog message
  std::string version_;
  std::optional<DeviceIdentity> identity_;
  bool identityToTell_ = false;
  PortProgress progress_;
  MonoTime finishedAt_{};
};

}  // namespace kestrava::cli
