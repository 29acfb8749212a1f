// The part of a window's WindowView that every window with a UI thread
// shares: changes asked for on the window's thread are carried out at once;
// changes the update worker asks for wait in a ViewQueue and are carried out
// on the window's thread at most once a frame.
//
// Why paced: a worker that reports every block would otherwise wake the window
// for nearly every block, its redrawing would take the processor time the
// transfer needs, and on Windows the posted wake-ups would pile up past the
// limit of a thread's message queue. While a drain waits, the queue is not
// empty, so the worker wakes nobody and its progress changes merge into the
// newest.
//
// The log is kept here as the engine wrote it; the window is asked to show it
// once per batch of changes, not once per line.
//
// Threads: Post (through the WindowView calls) from any thread; everything
// else from the window's thread, except UpdateRunning, PendingChanges and
// Wakes, which may be read from any.
#pragma once

#include <atomic>
#include <string>

#include "base/Clock.h"
#include "update/ViewQueue.h"

namespace kestrava {

class PacedWindowView : public PostingView {
 public:
  // The least time between two drains.
  static constexpr int kFrameMs = 16;

  // The log exactly as the update engine wrote it ("\r\n" line ends).
  const std::string& LogText() const { return logText_; }
  // True from the start of an update until its worker has made its last
  // change (which may still wait to be shown).
  bool UpdateRunning() const { return updateRunning_.load(); }
  const ViewQueue& PendingChanges() const { return queue_; }
  // How often the worker woke the window, and how often the window carried
  // out a batch of the worker's changes.
  int Wakes() const { return wakes_.load(); }
  int Drains() const { return drains_; }

 protected:
  PacedWindowView();

  // The window's answer to a Wake: a drain now, or a timer for the rest of
  // the frame when the last drain was less than a frame ago.
  void DrainSoon();
  // The window's answer to the timer that StartDrainTimer set.
  void DrainTimerFired();
  // Carries out everything queued, now (closing the window, say).
  void DrainNow();
  // Called by the window just before it starts an update and when the start
  // was refused; the worker's last change clears it.
  void SetUpdateRunning(bool running) { updateRunning_ = running; }

  // --- What each window provides ---------------------------------------------
  virtual bool OnWindowThread() const = 0;
  // From the worker's thread: make the window's thread call DrainSoon soon.
  // Must not wait for the window.
  virtual void Wake() = 0;
  // Make the window's thread call DrainTimerFired once, after `ms`.
  virtual void StartDrainTimer(int ms) = 0;
  // Carry out a range, progress or enable change (log changes never come here).
  virtual void Apply(const ViewOp& op) = 0;
  // Show LogText(); called once after the changes that changed it.
  virtual void ShowLog() = 0;
  // The time frames are measured by; a test may set its own.
  virtual MonoTime Now() const { return MonoNow(); }

 private:
  void Post(ViewOp op) final;
  void Carry(const ViewOp& op);
  void ShowLogIfChanged();

  ViewQueue queue_;
  std::atomic<int> wakes_{0};
  std::atomic<bool> updateRunning_{false};
  int drains_ = 0;
  bool drainPending_ = false;  // a drain put off to the next frame
  bool drainedOnce_ = false;
  MonoTime lastDrain_{};
  std::string logText_;
  bool logChanged_ = false;  // logText_ differs from what the window shows
};

}  // namespace kestrava
