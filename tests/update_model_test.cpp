// UpdateModel against the real worker and the simulator: after every event
// the snapshot must follow the window's rules (log, percentage, bar, UPDATE),
// and its figures must be those of the events.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serial/ComPort.h"
#include "sim/DeviceSimulator.h"
#include "support/ImageText.h"
#include "support/TempDir.h"
#include "update/UpdateCommand.h"
#include "update/UpdateModel.h"

namespace kestrava {
namespace {

// Gives each event to the model and checks the snapshot after it against
// the window's rules: the bar and the percentage set before each block,
// "100%" after a success, the bar back to 0 when a worker ends, UPDATE off
// from Started until Finished.
class RuleCheck final : public UpdateListener {
 public:
  // Events come from the starting thread as well as the worker, so the whole check runs under the
  // lock: the snapshot read here is then the one this event produced, not a later one. Nothing is
  // reset at Started, so a listener used for two updates carries its counts and times on.
  void OnEvent(const UpdateEvent& event) override {
    std::lock_guard lock(mutex_);
    model.OnEvent(event);
    const UpdateSnapshot s = model.Snapshot();
    const std::size_t n = events.size();
    events.push_back(event);
    SCOPED_TRACE("after event " + std::to_string(n));
    // The count of changes runs over the model's life, not per update: it matches the number of
    // events given so far, this one included.
    EXPECT_EQ(s.changes, n + 1);
    EXPECT_EQ(s.running, !std::holds_alternative<event::Finished>(event));
    if (std::holds_alternative<event::Started>(event)) {
      EXPECT_EQ(s.connectedAt, MonoTime{});
      EXPECT_EQ(s.endedAt, MonoTime{});
    } else if (std::holds_alternative<event::Connected>(event)) {
      // Connecting, sending and finishing are compared with the latest start of a wait seen so
      // far, so the times may stand still but not run backwards, even from one update to the next.
      EXPECT_GE(s.connectedAt, lastWaitStart_);
      lastWaitStart_ = s.connectedAt;
    } else if (std::holds_alternative<event::WaitingForDevice>(event)) {
      EXPECT_EQ(s.waitingFor, HostWait::Device);
      EXPECT_EQ(s.barMaximum, s.totalBytes);
      EXPECT_EQ(s.percentText, "0%");
    } else if (const auto* sending = std::get_if<event::BlockSending>(&event)) {
      EXPECT_EQ(s.waitingFor, HostWait::Reply);
      EXPECT_GE(s.waitingSince, lastWaitStart_);
      lastWaitStart_ = s.waitingSince;
      // The bar shows what was acknowledged before this block, so it trails the block now on the
      // line. With blocks of 5, 42 and 7 bytes it stands at 0, 5 and then 47.
      EXPECT_EQ(s.barPosition, sending->ackedBytes);
      EXPECT_EQ(s.percentText,
                std::to_string(sending->ackedBytes * 100 / sending->totalBytes) + "%");
    } else if (const auto* acked = std::get_if<event::BlockAcked>(&event)) {
      EXPECT_EQ(s.ackedBytes, acked->ackedBytes);
      EXPECT_EQ(s.ackedBlocks, acked->ackedBlocks);
      EXPECT_EQ(s.waitingFor, HostWait::None);
    } else if (std::holds_alternative<event::NegativeReply>(event)) {
      // Counted over the listener's whole life, so an update with negative replies should get a
      // fresh listener, as each story below does.
      ++negatives_;
      EXPECT_EQ(s.negativeReplies, negatives_);
    } else if (const auto* finished = std::get_if<event::Finished>(&event)) {
      EXPECT_EQ(s.waitingFor, HostWait::None);
      EXPECT_GE(s.endedAt, lastWaitStart_);
      if (s.device) {
        EXPECT_GE(s.endedAt, s.connectedAt);
      }
      // A refused start also raises Finished, but no worker ran then, and this rule does not
      // apply.
      if (finished->workerRan) {
        EXPECT_EQ(s.barPosition, 0);
      }
      // After any other result the percentage is left where the last block put it; the stories
      // check that figure.
      if (finished->result == UpdateResult::Succeeded) {
        EXPECT_EQ(s.percentText, "100%");
      }
    }
  }

  UpdateModel model;
  std::vector<UpdateEvent> events;

 private:
  std::mutex mutex_;
  MonoTime lastWaitStart_{};
  int32_t negatives_ = 0;
};

// One device script, the image sent to it and what the model must show at the end. The log is
// matched by its ending only, so the connection lines before it are not compared.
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

// Starts from the default script and changes only what a story needs. It takes a plain function
// pointer, so the lambdas passed in cannot capture anything.
sim::Script With(void (*change)(sim::Script&)) {
  sim::Script s;
  change(s);
  return s;
}

TEST(UpdateModelTest, FollowsTheWindowsRulesThroughEveryStory) {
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
         // Block numbers count from zero: the second block is refused twice, then accepted.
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
         // Thirty refusals of the second block end the update. Only the first block's 5 of 54
         // bytes are acknowledged, and 500 / 54 rounds down to 9.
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
  // Simulator, state and listener are new for each story, so no count or log carries over.
  for (const Story& story : stories) {
    SCOPED_TRACE(story.name);
    testing::TempDir dir;
    sim::DeviceSimulator device(story.script);
    ASSERT_TRUE(device.Start());
    UpdateState state{std::make_unique<ComPort>()};
    UpdateSettings settings;
    settings.port = device.PortPath();
    settings.imagePath = dir.Write("image.hex", testing::ImageText(story.payloads));
    // The stories without a greeting or a reply last until these limits run out, so short ones
    // keep the test quick.
    settings.timings.connectTimeoutMs = 100;
    settings.timings.blockTimeoutMs = 500;
    settings.timings.greetingLimitMs = 300;
    RuleCheck comparison;
    // True means that the worker was started, not that the update succeeded: the failing stories
    // pass here too.
    ASSERT_TRUE(StartUpdate(state, settings, comparison));
    // The worker must have ended before the outcome and the model are read below, since neither is
    // read under a lock.
    JoinWorker(state);

    const UpdateSnapshot s = comparison.model.Snapshot();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.port, settings.port);
    EXPECT_EQ(s.result, story.result);
    EXPECT_TRUE(s.workerRan);
    EXPECT_EQ(s.ackedBlocks, story.ackedBlocks);
    // The model builds its figures from events alone; comparing them with the worker's own outcome
    // shows that no event was lost or counted twice.
    EXPECT_EQ(s.ackedBlocks, state.outcome.ackedBlocks);
    EXPECT_EQ(s.ackedBytes, state.outcome.ackedBytes);
    EXPECT_EQ(s.negativeReplies, story.negativeReplies);
    EXPECT_EQ(s.negativeReplies, state.outcome.negativeReplies);
    int32_t total = 0;
    // Each block carries a two-byte length before its payload, so {3, 40, 5} makes 5 + 42 + 7 = 54
    // bytes.
    for (int p : story.payloads) total += p + 2;
    EXPECT_EQ(s.totalBytes, total);
    EXPECT_EQ(s.totalBlocks, static_cast<int32_t>(story.payloads.size()));
    EXPECT_EQ(s.barPosition, 0);
    EXPECT_EQ(s.barMaximum, total);
    EXPECT_EQ(s.percentText, story.percent);
    EXPECT_TRUE(s.log.ends_with(story.logEnd)) << s.log;
    // This must stop the test on a mismatch, because the serial number is read through the
    // optional just below.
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
  UpdateState state{std::make_unique<ComPort>()};
  UpdateSettings settings;
  settings.port = device.PortPath();
  settings.imagePath = dir.Write("image.hex", testing::ImageText({8}));
  settings.timings.connectTimeoutMs = 100;
  RuleCheck comparison;
  ASSERT_TRUE(StartUpdate(state, settings, comparison));
  JoinWorker(state);
  // The next start opens the same port, so the simulator must first have seen this session end.
  ASSERT_TRUE(device.WaitForSessionsEnded(1, 10000));

  // The next update names a file that is not there: the model empties the
  // log, says why, and keeps "100%" as the window keeps showing it.
  settings.imagePath = (dir.path() / "missing.hex").string();
  // The port is opened before the file is looked at, which is why the log expected below begins
  // with the port's line.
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
  // A whole of zero gives 0 whatever the part, so nothing is divided by zero. 262143 of 262144
  // stays at 99, so "100%" cannot show one byte early. In the last case 2000000000 * 100 does not
  // fit in 32 bits.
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
