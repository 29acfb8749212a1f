// What both windows share (window::MainFormLogic), against a surface that
// records what it is asked to draw and an update on a scripted link: the
// order of what is drawn, the frame timer that runs only while an update
// runs, and closing mid-update. Built for Linux and for Windows.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/FakeLink.h"
#include "support/ImageText.h"
#include "support/LogText.h"
#include "support/TempDir.h"
#include "update/Messages.h"
#include "update/UpdateCommand.h"
#include "window/MainFormLogic.h"

namespace kestrava::window {
namespace {

// A window that keeps every call in order and answers the stop question as
// told. Its timer is the test's: FrameTimerFired is called by hand.
class RecordingSurface final : public MainFormSurface {
 public:
  void ShowPorts(const std::vector<PortChoice>& list, int chosen) override {
    calls.push_back("ports");
    ports = list;
    selected = chosen;
  }
  std::string PortText() const override { return port; }
  std::string ImageText() const override { return image; }
  void ShowLog(const std::string& text) override { calls.push_back("log:" + text); }
  void ShowProgress(int32_t maximum, int32_t position) override {
    calls.push_back("bar:" + std::to_string(maximum) + ":" + std::to_string(position));
  }
  void ShowPercent(const std::string& text) override { calls.push_back("percent:" + text); }
  void EnableUpdate(bool enabled) override { calls.push_back(enabled ? "enable" : "disable"); }
  void FocusUpdate() override { calls.push_back("focus"); }
  void StartFrameTimer(int ms) override {
    calls.push_back("timer on");
    timerMs = ms;
  }
  void StopFrameTimer() override {
    calls.push_back("timer off");
    timerMs = 0;
  }
  bool AskStopUpdate() override {
    ++asked;
    runningWhenAsked = logic != nullptr && logic->UpdateRunning();
    // A second close while the question is open (the window manager's, say).
    if (logic != nullptr) closedWhileAsking = logic->CloseRequested();
    return answer;
  }

  std::vector<std::string> calls;
  std::vector<PortChoice> ports;
  int selected = -1;
  std::string port = "COM7";
  std::string image;
  int timerMs = 0;
  int asked = 0;
  bool answer = false;
  bool runningWhenAsked = false;
  bool closedWhileAsking = false;
  MainFormLogic* logic = nullptr;
};

PortSource NoPorts() {
  return [](const PortSink&) {};
}

ConsoleSource NoConsole() {
  return [] { return std::vector<std::string>(); };
}

// The greeting and a whole identity record, then an acknowledgement for every
// block: an update that ends as fast as the worker goes.
testing::FakeLink::Script Quick() {
  testing::FakeLink::Script script;
  script.atOpen = {kGreeting};
  script.atOpen.resize(1 + kIdentitySize, '0');
  return script;
}

class MainFormLogicTest : public ::testing::Test {
 protected:
  void Make(testing::FakeLink::Script script) {
    state = std::make_unique<UpdateState>(std::make_unique<testing::FakeLink>(std::move(script)));
    logic = std::make_unique<MainFormLogic>(*state, surface, NoPorts(), NoConsole());
    surface.logic = logic.get();
  }
  // Frames until the update has ended and been shown.
  void RunFramesToTheEnd() {
    for (int i = 0; i < 30000 && surface.timerMs != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      logic->FrameTimerFired();
    }
    ASSERT_EQ(surface.timerMs, 0) << "the update never ended";
  }
  ~MainFormLogicTest() override {
    logic.reset();  // waits for the worker, which tells the logic's model
    state.reset();
  }

  testing::TempDir dir;
  RecordingSurface surface;
  std::unique_ptr<UpdateState> state;
  std::unique_ptr<MainFormLogic> logic;
};

TEST_F(MainFormLogicTest, AnUpdateIsDrawnInOrderWithUpdateEnabledLast) {
  Make(Quick());
  surface.image = dir.Write("image.hex", testing::ImageText({3, 13}));
  logic->FormShow();
  logic->FWClick();
  RunFramesToTheEnd();
  ASSERT_EQ(state->outcome.result, UpdateResult::Succeeded);
  const std::vector<std::string>& calls = surface.calls;
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "ports");
  EXPECT_EQ(calls[1], "log:");
  EXPECT_EQ(calls[2], "focus");
  // Whatever the frames caught in between, the end: the whole log, the bar
  // back to 0 over the image's 20 bytes, "100%".
  EXPECT_EQ(logic->Shown().log, testing::kStart + "Connected!\r\n" +
                                    "Current firmware version:00000\r\n" +
                                    "Device serial number:00000000\r\n" +
                                    "Update in progress...\r\n" + testing::kSuccess);
  const auto last = [&calls](const std::string& prefix) {
    for (auto at = calls.rbegin(); at != calls.rend(); ++at) {
      if (at->starts_with(prefix)) return *at;
    }
    return std::string();
  };
  EXPECT_EQ(last("log:"), "log:" + logic->Shown().log);
  EXPECT_EQ(last("bar:"), "bar:20:0");
  EXPECT_EQ(last("percent:"), "percent:100%");
  const auto off = std::find(calls.begin(), calls.end(), "disable");
  if (off == calls.end()) {
    // The update was over before the click's look: shown whole at once,
    // UPDATE never off, no timer.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "timer on"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "enable"), 0);
  } else {
    // UPDATE off at the click, the timer on after it, UPDATE on after every
    // other drawing, then the timer off.
    const auto on = std::find(calls.begin(), calls.end(), "timer on");
    EXPECT_LT(off, on);
    EXPECT_EQ(calls[calls.size() - 2], "enable");
    EXPECT_EQ(calls.back(), "timer off");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "timer off"), 1);
  }
  EXPECT_EQ(surface.timerMs, 0);
}

TEST_F(MainFormLogicTest, ARefusalIsDrawnAtTheClickWithoutATimer) {
  Make(Quick());
  surface.image = (dir.path() / "missing.hex").string();
  logic->FWClick();
  EXPECT_EQ(surface.calls,
            (std::vector<std::string>{"log:COM Port open!\r\nFile don't exist!\r\n"}));
  EXPECT_FALSE(logic->UpdateRunning());
  const int looks = logic->Looks();
  logic->FrameTimerFired();  // a stray tick draws nothing
  EXPECT_EQ(logic->Looks(), looks + 1);
  EXPECT_EQ(logic->Redraws(), 1);
}

// A device that never greets keeps the update waiting until it is cancelled.
testing::FakeLink::Script Silent() {
  testing::FakeLink::Script script;
  return script;
}

TEST_F(MainFormLogicTest, ClosingMidUpdateAsksOnceAndNoKeepsItRunning) {
  Make(Silent());
  surface.image = dir.Write("image.hex", testing::ImageText({8}));
  logic->FWClick();
  ASSERT_TRUE(logic->UpdateRunning());

  surface.answer = false;
  EXPECT_FALSE(logic->CloseRequested());
  EXPECT_EQ(surface.asked, 1);
  EXPECT_TRUE(surface.runningWhenAsked);
  EXPECT_FALSE(surface.closedWhileAsking) << "a close while asking must be refused, not asked";
  EXPECT_TRUE(logic->UpdateRunning());
  EXPECT_TRUE(IsUpdateRunning(*state));

  surface.answer = true;
  EXPECT_TRUE(logic->CloseRequested());
  EXPECT_EQ(surface.asked, 2);
  EXPECT_FALSE(IsUpdateRunning(*state));
  EXPECT_EQ(state->outcome.result, UpdateResult::Cancelled);
  // The end is drawn before the window goes.
  EXPECT_TRUE(logic->Shown().log.ends_with(std::string(msg::kCancelled) + msg::kFailed))
      << logic->Shown().log;
  EXPECT_EQ(surface.calls.back(), "timer off");
}

TEST_F(MainFormLogicTest, ClosingWhenNothingRunsAsksNothing) {
  Make(Quick());
  EXPECT_TRUE(logic->CloseRequested());
  EXPECT_EQ(surface.asked, 0);
}

TEST(CentredOriginTest, HalvesWhatIsLeftAndNeverGoesBelowZero) {
  struct Case {
    int desktopWidth, desktopHeight, width, height;
    Point origin;
  } const cases[] = {
      {800, 600, 456, 299, {172, 150}},
      {1921, 1081, 456, 299, {732, 391}},  // odd remainders are cut
      {456, 299, 456, 299, {0, 0}},
      {400, 200, 456, 299, {0, 0}},  // a desktop smaller than the window
      {1000, 200, 456, 299, {272, 0}},
      {1920, 1080, 462, 328, {729, 376}},  // the Win32 window's frame
  };
  for (const Case& c : cases) {
    const Point p = CentredOrigin(c.desktopWidth, c.desktopHeight, c.width, c.height);
    EXPECT_EQ(p.x, c.origin.x) << c.desktopWidth << "x" << c.desktopHeight;
    EXPECT_EQ(p.y, c.origin.y) << c.desktopWidth << "x" << c.desktopHeight;
  }
}

}  // namespace
}  // namespace kestrava::window
