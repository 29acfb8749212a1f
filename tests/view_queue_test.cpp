// The worker-to-window hand-over that both windows share: the queue that
// merges progress, and the pacing that carries its changes out at most once a
// frame on the window's thread. The window here records what it was asked to
// do; its clock is set by the test.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "update/PacedWindowView.h"
#include "update/ViewQueue.h"

namespace kestrava {
namespace {

TEST(ViewQueueTest, ProgressMergesBetweenKeptChangesAndWakesOnce) {
  int wakes = 0;
  ViewQueue queue([&] { ++wakes; });
  std::thread worker([&] {
    queue.Push(ViewOp::Append("A\r\n"));
    for (int i = 0; i < 100000; ++i) {
      queue.Push(ViewOp::Position(i));
      queue.Push(ViewOp::Percent(std::to_string(i / 1000) + "%"));
    }
    queue.Push(ViewOp::Replace("B"));
    queue.Push(ViewOp::Percent("100%"));
    queue.Push(ViewOp::Append("\r\nC\r\n"));
    queue.Push(ViewOp::Position(0));
    queue.Push(ViewOp::Enable(true));
  });
  worker.join();

  EXPECT_EQ(wakes, 1);  // nobody took anything: one wake-up was enough
  const std::vector<ViewOp> ops = queue.TakeAll();
  EXPECT_EQ(queue.Size(), 0u);
  ASSERT_EQ(ops.size(), 7u);
  EXPECT_EQ(ops[0].kind, ViewOp::Kind::AppendLog);
  EXPECT_EQ(ops[0].text, "A\r\n");
  EXPECT_EQ(ops[1].kind, ViewOp::Kind::Progress);
  EXPECT_EQ(ops[1].position, 99999);
  EXPECT_EQ(ops[1].percent, "99%");
  EXPECT_EQ(ops[2].kind, ViewOp::Kind::ReplaceLog);
  EXPECT_EQ(ops[3].kind, ViewOp::Kind::Progress);
  EXPECT_EQ(ops[3].position, std::nullopt);  // only what was changed
  EXPECT_EQ(ops[3].percent, "100%");
  EXPECT_EQ(ops[4].kind, ViewOp::Kind::AppendLog);
  EXPECT_EQ(ops[5].kind, ViewOp::Kind::Progress);
  EXPECT_EQ(ops[5].position, 0);
  EXPECT_EQ(ops[6].kind, ViewOp::Kind::Enable);
  EXPECT_TRUE(ops[6].enabled);
  EXPECT_EQ(queue.LongestSize(), 7u);

  queue.Push(ViewOp::Position(1));
  EXPECT_EQ(wakes, 2);  // empty again: the next change wakes the window again
}

class RecordingWindow : public PacedWindowView {
 public:
  MonoTime now = MonoTime{} + std::chrono::hours(1);
  int wakes = 0;
  std::vector<int> timers;             // each StartDrainTimer's milliseconds
  std::vector<std::string> applied;    // "range 0-9", "pos 3", "pct 30%", "enable 1"
  std::vector<std::string> shownLogs;  // each ShowLog's text

  void Advance(int ms) { now += std::chrono::milliseconds(ms); }
  // Exposed for the test, which plays the window's thread.
  using PacedWindowView::DrainNow;
  using PacedWindowView::DrainSoon;
  using PacedWindowView::DrainTimerFired;
  using PacedWindowView::SetUpdateRunning;

 private:
  bool OnWindowThread() const override { return std::this_thread::get_id() == windowThread_; }
  void Wake() override { ++wakes; }
  void StartDrainTimer(int ms) override { timers.push_back(ms); }
  void Apply(const ViewOp& op) override {
    switch (op.kind) {
      case ViewOp::Kind::Range:
        applied.push_back("range " + std::to_string(op.min) + "-" + std::to_string(op.max));
        break;
      case ViewOp::Kind::Progress:
        if (op.position) applied.push_back("pos " + std::to_string(*op.position));
        if (op.percent) applied.push_back("pct " + *op.percent);
        break;
      case ViewOp::Kind::Enable:
        applied.push_back(std::string("enable ") + (op.enabled ? "1" : "0"));
        break;
      default:
        applied.push_back("log op reached the window");
        break;
    }
  }
  void ShowLog() override { shownLogs.push_back(LogText()); }
  MonoTime Now() const override { return now; }

  std::thread::id windowThread_ = std::this_thread::get_id();
};

// Runs `work` as the update worker would: on a thread of its own, to the end.
template <typename Work>
void OnWorker(Work work) {
  std::thread worker(work);
  worker.join();
}

TEST(PacedWindowViewTest, WorkerChangesWaitForTheWindowAndArriveMergedInOrder) {
  RecordingWindow w;
  w.SetUpdateRunning(true);
  OnWorker([&] {
    w.AppendLog("a\r\n");
    w.SetProgressRange(0, 9);
    for (int i = 0; i <= 9; ++i) {
      w.SetProgressPosition(i);
      w.SetPercentText(std::to_string(i * 10) + "%");
    }
    w.AppendLog("b\r\n");
    w.SetUpdateEnabled(true);  // the worker's last change
  });
  EXPECT_EQ(w.wakes, 1);
  EXPECT_EQ(w.Wakes(), 1);
  EXPECT_FALSE(w.UpdateRunning());  // cleared by the last change, though not shown yet
  EXPECT_TRUE(w.applied.empty());   // nothing is done off the window's thread
  EXPECT_TRUE(w.shownLogs.empty());

  w.DrainSoon();  // the first drain is never put off
  EXPECT_TRUE(w.timers.empty());
  EXPECT_EQ(w.applied, (std::vector<std::string>{"range 0-9", "pos 9", "pct 90%", "enable 1"}));
  EXPECT_EQ(w.shownLogs, std::vector<std::string>{"a\r\nb\r\n"});  // once per batch
  EXPECT_EQ(w.Drains(), 1);
}

TEST(PacedWindowViewTest, AWakeWithinAFrameOfTheLastDrainWaitsForTheRestOfTheFrame) {
  RecordingWindow w;
  w.DrainNow();
  w.Advance(5);
  OnWorker([&] { w.SetProgressPosition(1); });
  w.DrainSoon();
  EXPECT_EQ(w.timers, std::vector<int>{PacedWindowView::kFrameMs - 5});
  EXPECT_TRUE(w.applied.empty());

  // While the drain waits the queue is not empty: the worker wakes nobody,
  // and a stray wake sets no second timer.
  OnWorker([&] { w.SetProgressPosition(2); });
  EXPECT_EQ(w.wakes, 1);
  w.DrainSoon();
  EXPECT_EQ(w.timers.size(), 1u);

  w.Advance(PacedWindowView::kFrameMs - 5);
  w.DrainTimerFired();
  EXPECT_EQ(w.applied, std::vector<std::string>{"pos 2"});

  // A frame later a wake is answered at once.
  w.Advance(PacedWindowView::kFrameMs);
  OnWorker([&] { w.SetProgressPosition(3); });
  w.DrainSoon();
  EXPECT_EQ(w.timers.size(), 1u);
  EXPECT_EQ(w.applied.back(), "pos 3");
  EXPECT_EQ(w.wakes, 2);
}

TEST(PacedWindowViewTest, ChangesOnTheWindowsThreadComeAfterTheWorkersQueuedOnes) {
  RecordingWindow w;
  OnWorker([&] {
    w.AppendLog("from worker\r\n");
    w.SetProgressPosition(4);
  });
  w.ReplaceLog("");  // the window's own change, at once, after what waits
  w.SetProgressPosition(0);
  EXPECT_EQ(w.applied, (std::vector<std::string>{"pos 4", "pos 0"}));
  EXPECT_EQ(w.shownLogs, (std::vector<std::string>{"from worker\r\n", ""}));
  EXPECT_EQ(w.LogText(), "");
  EXPECT_EQ(w.PendingChanges().Size(), 0u);
}

}  // namespace
}  // namespace kestrava
