// The worker's thread on Windows: the lowest priority, its starter's untouched.
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/FakeLink.h"
#include "support/RecordingView.h"
#include "support/TempDir.h"
#include "update/UpdateCommand.h"

namespace kestrava {
namespace {

// Notes the priority of the thread that tells Connected: the worker's.
class PriorityView : public testing::RecordingView {
 public:
  void OnEvent(const UpdateEvent& event) override {
    if (std::holds_alternative<event::Connected>(event)) {
      workerPriority = GetThreadPriority(GetCurrentThread());
    }
    RecordingView::OnEvent(event);
  }
  // Atomic because the worker writes it and the test's thread reads it. The start value is no real
  // priority, so a run that never tells Connected fails the check for THREAD_PRIORITY_LOWEST.
  std::atomic<int> workerPriority{THREAD_PRIORITY_ERROR_RETURN};
};

TEST(UpdateWorkerThread, RunsAtTheLowestPriorityAndLeavesItsStarterAlone) {
  const int starter = GetThreadPriority(GetCurrentThread());
  testing::FakeLink::Script script;
  script.atOpen = {kGreeting};
  // Keeps the greeting at index 0 and adds kIdentitySize characters '0' after it, so a full
  // identity record follows.
  script.atOpen.resize(1 + kIdentitySize, '0');
  UpdateState state(std::make_unique<testing::FakeLink>(script));
  testing::TempDir dir;
  PriorityView view;
  ASSERT_TRUE(testing::StartAsWindow(state, view, "COM7", dir.Write("a.hex", "0000")));
  ASSERT_TRUE(view.WaitUntilEnabled());
  // The worker may still be finishing when the view is enabled again; after the join the outcome
  // is final.
  JoinWorker(state);
  EXPECT_EQ(state.outcome.result, UpdateResult::Succeeded);
  EXPECT_EQ(view.workerPriority.load(), THREAD_PRIORITY_LOWEST);
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), starter);
}

}  // namespace
}  // namespace kestrava
