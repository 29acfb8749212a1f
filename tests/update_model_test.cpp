// UpdateModel against the real worker and the simulator: after every event
// the snapshot must show what a window driven by WindowPresenter shows (log,
// percentage, bar), and its figures must be those of the events.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/DeviceSimulator.h"
#include "support/ImageText.h"
#include "support/TempDir.h"
#include "update/UpdateCommand.h"
#include "update/UpdateModel.h"
#include "update/WindowPresenter.h"

namespace kestrava {
namespace {

// What a window shows, as WindowPresenter drives it.
struct ShownWindow : WindowView {
  void AppendLog(std::string_view m) override { log += m; }
  void ReplaceLog(std::string_view t) override { log = t; }
  void SetProgressRange(int32_t, int32_t max) override { maximum = max; }
  void SetProgressPosition(int32_t p) override { position = p; }
  void SetPercentText(std::string_view t) override { percent = t; }
  void SetUpdateEnabled(bool e) override { enabled = e; }
  std::string log, percent;
  int32_t maximum = 0, position = 0;
  bool enabled = true;
};

// Gives each event to the model and to a window, then compares them.
class Comparison final : public UpdateListener {
 public:
  void OnEvent(const UpdateEvent& event) override {
    std::lock_guard lock(mutex_);
    model.OnEvent(event);
    presenter_.OnEvent(event);
    const UpdateSnapshot s = model.Snapshot();
    const std::size_t n = events.size();
    events.push_back(event);
    EXPECT_EQ(s.changes, n + 1);
    EXPECT_EQ(s.log, window_.log) << "after event " << n;
    EXPECT_EQ(s.percentText, window_.percent) << "after event " << n;
    EXPECT_EQ(s.barPosition, window_.position) << "after event " << n;
    EXPECT_EQ(s.barMaximum, window_.maximum) << "after event " << n;
    EXPECT_EQ(s.running, !window_.enabled) << "after event " << n;
    if (std::holds_alternative<event::WaitingForDevice>(event)) {
      EXPECT_EQ(s.waitingFor, HostWait::Device);
    } else if (std::holds_alternative<event::BlockSending>(event)) {
      EXPECT_EQ(s.waitingFor, HostWait::Reply);
      EXPECT_GE(s.waitingSince, lastWaitStart_);
      lastWaitStart_ = s.waitingSince;
    } else if (const auto* acked = std::get_if<event::BlockAcked>(&event)) {
      EXPECT_EQ(s.ackedBytes, acked->ackedBytes);
      EXPECT_EQ(s.ackedBlocks, acked->ackedBlocks);
      EXPECT_EQ(s.waitingFor, HostWait::None);
    } else if (std::holds_alternative<event::NegativeReply>(event)) {
      ++negatives_;
      EXPECT_EQ(s.negativeReplies, negatives_);
    } else if (std::holds_alternative<event::Finished>(event)) {
      EXPECT_EQ(s.waitingFor, HostWait::None);
    }
  }

  UpdateModel model;
  std::vector<UpdateEvent> events;

 private:
  std::mutex mutex_;
  ShownWindow window_;
  WindowPresenter presenter_{window_};
  MonoTime lastWaitStart_{};
  int32_t negatives_ = 0;
};

struct Story {
  const char* name;
  sim::Script script;
  std::vector<int> payloads;  // the image's blocks
  UpdateResult result;
  int32_t ackedBlocks;
  int32_t negativeReplies;
  bool identified;      // the device said who it is
  const char* logEnd;   // how the log ends
  const char* percent;  // the percentage at the end
};

sim::Script With(void (*change)(sim::Script&)) {
  sim::Script s;
  change(s);
  return s;
}

TEST(UpdateModelTest, FollowsTheWindowThroughEveryStory) {
  const std::vector<Story> stories = {
      {"success",
       {},
       {3, 40, 5},
       UpdateResult::Succeeded,
       3,
       0,
       true,
       "Update completed successfully!\r\n",
       "100%"},
      {"negative replies, then success",
       With([](sim::Script& s) {
         s.naks = {{1, 2}};
       }),
       {3, 40, 5},
       UpdateResult::Succeeded,
       3,
       2,
       true,
       "Update completed successfully!\r\n",
       "100%"},
      {"too many retries",
       With([](sim::Script& s) {
         s.naks = {{1, 30}};
       }),
       {3, 40, 5},
       UpdateResult::TooManyRetries,
       1,
       30,
       true,
       "Update failed!\r\n",
       "9%"},
      {"hang-up at block 1",
       With([](sim::Script& s) { s.hangupAtBlock = 1; }),
       {3, 40, 5},
       UpdateResult::Disconnected,
       1,
       0,
       true,
       "Device disconnected!\r\nUpdate failed!\r\n",
       "9%"},
      {"no reply",
       With([](sim::Script& s) { s.silentAt = 2; }),
       {3, 40, 5},
       UpdateResult::NotResponding,
       2,
       0,
       true,
       "Device not responding!\r\nUpdate failed!\r\n",
       "87%"},
      {"never greets",
       With([](sim::Script& s) { s.greet = false; }),
       {3},
       UpdateResult::NoDevice,
       0,
       0,
       false,
       "No device found!\r\nUpdate failed!\r\n",
       "0%"},
  };
  for (const Story& story : stories) {
    SCOPED_TRACE(story.name);
    testing::TempDir dir;
    sim::DeviceSimulator device(story.script);
    ASSERT_TRUE(device.Start());
    UpdateState state;
    UpdateSettings settings;
    settings.port = device.PortPath();
    settings.imagePath = dir.Write("image.hex", testing::ImageText(story.payloads));
    settings.timings.connectTimeoutMs = 100;
    settings.timings.blockTimeoutMs = 500;
    settings.timings.greetingLimitMs = 300;
    Comparison comparison;
    ASSERT_TRUE(StartUpdate(state, settings, comparison));
    JoinWorker(state);

    const UpdateSnapshot s = comparison.model.Snapshot();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.port, settings.port);
    EXPECT_EQ(s.result, story.result);
    EXPECT_TRUE(s.workerRan);
    EXPECT_EQ(s.ackedBlocks, story.ackedBlocks);
    EXPECT_EQ(s.ackedBlocks, state.outcome.ackedBlocks);
    EXPECT_EQ(s.ackedBytes, state.outcome.ackedBytes);
    EXPECT_EQ(s.negativeReplies, story.negativeReplies);
    EXPECT_EQ(s.negativeReplies, state.outcome.negativeReplies);
    int32_t total = 0;
    for (int p : story.payloads) total += p + 2;
    EXPECT_EQ(s.totalBytes, total);
    EXPECT_EQ(s.totalBlocks, static_cast<int32_t>(story.payloads.size()));
    EXPECT_EQ(s.barPosition, 0);
    EXPECT_EQ(s.barMaximum, total);
    EXPECT_EQ(s.percentText, story.percent);
    EXPECT_TRUE(s.log.ends_with(story.logEnd)) << s.log;
    ASSERT_EQ(s.device.has_value(), story.identified);
    if (story.identified) {
      EXPECT_EQ(s.device->serial, "KV000001");
    }
  }
}

TEST(UpdateModelTest, ARefusalEndsWithoutWorkerAndKeepsTheLastUpdatesBar) {
  testing::TempDir dir;
  sim::DeviceSimulator device;
  ASSERT_TRUE(device.Start());
  UpdateState state;
  UpdateSettings settings;
  settings.port = device.PortPath();
  settings.imagePath = dir.Write("image.hex", testing::ImageText({8}));
  settings.timings.connectTimeoutMs = 100;
  Comparison comparison;
  ASSERT_TRUE(StartUpdate(state, settings, comparison));
  JoinWorker(state);
  ASSERT_TRUE(device.WaitForSessionsEnded(1, 10000));

  // The next update names a file that is not there: the model, like the
  // window, empties the log, says why, and keeps "100%".
  settings.imagePath = (dir.path() / "missing.hex").string();
  EXPECT_FALSE(StartUpdate(state, settings, comparison));
  const UpdateSnapshot s = comparison.model.Snapshot();
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.workerRan);
  EXPECT_EQ(s.result, UpdateResult::FileMissing);
  EXPECT_EQ(s.log, "COM Port open!\r\nFile don't exist!\r\n");
  EXPECT_EQ(s.percentText, "100%");
  EXPECT_FALSE(s.device.has_value());
  EXPECT_EQ(s.totalBytes, 0);
}

TEST(UpdateModelTest, PercentRoundsDownWithoutOverflow) {
  struct Case {
    int64_t part, whole;
    int32_t percent;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 0},
                                         {5, 0, 0},
                                         {0, 10, 0},
                                         {9, 10, 90},
                                         {199, 200, 99},
                                         {200, 200, 100},
                                         {262143, 262144, 99},
                                         {2000000000, 2100000000, 95}}) {
    EXPECT_EQ(Percent(c.part, c.whole), c.percent) << c.part << "/" << c.whole;
  }
}

}  // namespace
}  // namespace kestrava
