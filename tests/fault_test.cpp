// Faults on the line, against the device simulator over the real serial
// layer: a device that stops taking bytes, floods of noise, slow greetings,
// late replies, a trickling identity record. Every update here is also held
// to the protocol's two promises: success is reported exactly when the device
// acknowledged the whole image, and a block is never followed by the next one
// before it was acknowledged.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "serial/ComPort.h"
#include "sim/DeviceSimulator.h"
#include "support/ImageText.h"
#include "support/LogText.h"
#include "support/RecordingView.h"
#include "support/TempDir.h"
#include "update/UpdateCommand.h"

extern char** environ;

namespace kestrava {
namespace {

using testing::Bytes;
using testing::ImageText;
using testing::RecordingView;

constexpr int kHangGuardMs = 60000;

using testing::kConnected;
using testing::kDisconnected;
using testing::kStart;
using testing::kSuccess;

class FaultTest : public ::testing::Test {
 protected:
  FaultTest() {
    timings.connectTimeoutMs = 100;
    timings.blockTimeoutMs = 1000;
  }

  // Starts a simulator with `script`, runs a whole update of an image with
  // blocks of these payload lengths and checks the protocol's promises.
  void Run(sim::Script script, const std::vector<int>& payloads) {
    sim = std::make_unique<sim::DeviceSimulator>(std::move(script));
    std::string error;
    ASSERT_TRUE(sim->Start(&error)) << error;
    const std::string path = dir.Write("image.hex", ImageText(payloads, &image));
    ASSERT_TRUE(testing::StartAsWindow(state, view, sim->PortPath(), path, timings));
    ASSERT_TRUE(view.WaitUntilEnabled(kHangGuardMs)) << "the update never ended";
    JoinWorker(state);
    ExpectProtocolKept();
  }

  // Success iff the device acknowledged the whole image; every block the
  // device received is the image's block of that number (a block is numbered
  // by how many were acknowledged before it, so sending block k + 1 while k
  // is unacknowledged shows as wrong bytes); the host sent nothing else.
  void ExpectProtocolKept() const {
    const std::vector<Bytes> blocks = testing::SplitBlocks(image);
    Bytes sent;
    for (const sim::ReceivedBlock& b : sim->Blocks()) {
      SCOPED_TRACE("block " + std::to_string(b.number));
      ASSERT_LT(b.number, static_cast<int>(blocks.size())) << "a block past the image";
      const Bytes& want = blocks[b.number];
      if (b.answered) {
        EXPECT_EQ(b.bytes, want);
      } else {  // cut short by the end of the session
        ASSERT_LE(b.bytes.size(), want.size());
        EXPECT_TRUE(std::equal(b.bytes.begin(), b.bytes.end(), want.begin()));
      }
      sent.insert(sent.end(), b.bytes.begin(), b.bytes.end());
    }
    EXPECT_EQ(sent, sim->Received()) << "the host sent something besides blocks";
    const bool whole = sim->Accepted() == image;
    EXPECT_EQ(state.outcome.result == UpdateResult::Succeeded, whole);
    EXPECT_EQ(view.log().ends_with(kSuccess), whole);
    EXPECT_FALSE(state.port->IsOpen());
  }

  testing::TempDir dir;
  RecordingView view;
  UpdateState state{std::make_unique<ComPort>()};
  UpdateTimings timings;
  std::unique_ptr<sim::DeviceSimulator> sim;
  Bytes image;
};

TEST_F(FaultTest, DeviceThatStopsReadingMidTransferIsDisconnectedNotWaitedFor) {
  // The second block is larger than what the pseudo-terminal buffers: the
  // write stalls and must give up after 2 T.
  timings.blockTimeoutMs = 200;
  sim::Script script;
  script.stopReadingAt = 1;
  ASSERT_NO_FATAL_FAILURE(Run(script, {16, 60000}));
  EXPECT_EQ(state.outcome.result, UpdateResult::Disconnected);
  EXPECT_EQ(view.log(), kStart + kConnected + kDisconnected);
  EXPECT_EQ(sim->Accepted(), testing::SplitBlocks(image).front());
}

TEST_F(FaultTest, AMegabyteOfNoiseBeforeTheGreetingIsDiscarded) {
  // The greeting is looked for a byte at a time, some 7 us a byte on a
  // pseudo-terminal (several times that under the sanitizers): a mebibyte
  // keeps this test at seconds; three took 22 s, 34 s and 50 s.
  sim::Script script;
  script.noiseBytes = 1024 * 1024;
  ASSERT_NO_FATAL_FAILURE(Run(script, {3, 40}));
  EXPECT_EQ(state.outcome.result, UpdateResult::Succeeded);
  EXPECT_EQ(view.log(), kStart + kConnected + kSuccess);
}

TEST_F(FaultTest, DeviceSlowerThanTheGreetingTimeoutStillConnects) {
  // A one-byte read gives up after 2 T = 200 ms; the greeting comes after
  // more than twice that, so the wait goes on over several time-outs.
  sim::Script script;
  script.greetDelayMs = 500;
  ASSERT_NO_FATAL_FAILURE(Run(script, {3}));
  EXPECT_EQ(state.outcome.result, UpdateResult::Succeeded);
  EXPECT_EQ(view.log(), kStart + kConnected + kSuccess);
}

TEST_F(FaultTest, RepliesLateButWithinTheTimeoutSucceed) {
  timings.blockTimeoutMs = 300;
  sim::Script script;
  script.replyDelayMs = 200;
  ASSERT_NO_FATAL_FAILURE(Run(script, {5, 0, 7}));
  EXPECT_EQ(state.outcome.result, UpdateResult::Succeeded);
  EXPECT_EQ(view.log(), kStart + kConnected + kSuccess);
  EXPECT_EQ(sim->Blocks().size(), 3u) << "no block was sent twice";
}

TEST_F(FaultTest, IdentityTricklingInWithinTheIntervalIsReadWhole) {
  // 29 bytes 20 ms apart: each gap is well inside the interval time-out
  // T = 300, and the whole record inside its total of 29 T + T.
  timings.connectTimeoutMs = 300;
  sim::Script script;
  script.identityChunkDelayMs = 20;
  script.version = "7.1.3";
  script.serial = "SN-90210";
  ASSERT_NO_FATAL_FAILURE(Run(script, {3}));
  EXPECT_EQ(state.outcome.result, UpdateResult::Succeeded);
  EXPECT_EQ(view.log(), kStart +
                            "Connected!\r\nCurrent firmware version:7.1.3\r\n"
                            "Device serial number:SN-90210\r\nUpdate in progress...\r\n" +
                            kSuccess);
}

TEST_F(FaultTest, EveryKindOfFaultKeepsTheProtocol) {
  timings.blockTimeoutMs = 400;
  struct Case {
    std::string name;
    sim::Script script;
    UpdateResult result;
  };
  std::vector<Case> cases;
  const auto add = [&cases](std::string name, UpdateResult result, auto edit) {
    sim::Script script;
    edit(script);
    cases.push_back({std::move(name), script, result});
  };
  using R = UpdateResult;
  add("none", R::Succeeded, [](sim::Script&) {});
  add("negative replies on every block", R::Succeeded, [](sim::Script& s) {
    s.naks = {{0, 3}, {1, 29}, {2, 1}, {3, 5}};
  });
  add("greeting byte as the negative reply", R::Succeeded, [](sim::Script& s) {
    s.naks = {{1, 2}};
    s.nakByte = 0x42;
  });
  add("noise before the greeting", R::Succeeded, [](sim::Script& s) {
    s.noiseBytes = 5000;
    s.naks = {{2, 1}};
  });
  add("30 negative replies on a middle block", R::TooManyRetries, [](sim::Script& s) {
    s.naks = {{2, 30}};
  });
  add("silent on the last block", R::NotResponding, [](sim::Script& s) { s.silentAt = 3; });
  add("hang-up mid-block", R::Disconnected, [](sim::Script& s) { s.hangupAfterBytes = 30; });
  add("hang-up awaiting a reply", R::Disconnected, [](sim::Script& s) { s.hangupAtBlock = 2; });
  add("hang-up before the greeting", R::Disconnected,
      [](sim::Script& s) { s.hangupBeforeGreeting = true; });
  add("short identity", R::Succeeded, [](sim::Script& s) { s.identityBytes = 7; });
  add("stops reading", R::Disconnected, [](sim::Script& s) { s.stopReadingAt = 2; });
  add("late replies", R::Succeeded, [](sim::Script& s) { s.replyDelayMs = 40; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third block outgrows the pseudo-terminal's buffer, so that a
    // device that stops reading stalls the write.
    ASSERT_NO_FATAL_FAILURE(Run(c.script, {10, 200, 30000, 1}));
    EXPECT_EQ(state.outcome.result, c.result);
    EXPECT_EQ(view.calls().back(), "enable");
  }
}

// Runs a program with its standard output and error in `output`; returns its
// pid, or -1.
pid_t Spawn(const std::vector<std::string>& args, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for `done` with a hang guard.
template <typename Done>
bool WaitFor(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangGuardMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ExclusiveAccess, PortInUseByTheCommandLineIsBusyForAnotherUpdate) {
  // Slow replies keep kestrava-cli in the middle of its transfer while this
  // process tries the same port.
  sim::Script script;
  script.replyDelayMs = 150;
  sim::DeviceSimulator device(script);
  std::string error;
  ASSERT_TRUE(device.Start(&error)) << error;
  testing::TempDir dir;
  Bytes image;
  const std::string imagePath = dir.Write("image.hex", ImageText({4, 4, 4, 4, 4, 4}, &image));
  const std::string output = (dir.path() / "cli.out").string();
  const pid_t cli = Spawn({KESTRAVA_CLI_PATH, "update", "--block-timeout-ms", "5000", "--port",
                           device.PortPath(), imagePath},
                          output);
  ASSERT_GT(cli, 0);
  // Bytes of the first block mean the other program holds the port (it
  // takes the lock before it configures the line, long before it sends).
  const bool transferring = WaitFor([&] { return !device.Received().empty(); });

  RecordingView view;
  UpdateState state{std::make_unique<ComPort>()};
  const bool started = testing::StartAsWindow(state, view, device.PortPath(), imagePath);
  const bool stillTransferring = device.Accepted().size() < image.size();

  int status = 0;
  ASSERT_EQ(waitpid(cli, &status, 0), cli);
  ASSERT_TRUE(transferring) << "kestrava-cli never sent a block";
  EXPECT_TRUE(stillTransferring) << "the transfer ended before the second try: nothing shown";
  EXPECT_FALSE(started);
  EXPECT_EQ(view.log(), "COM Port is busy or don't exist!\r\n");
  EXPECT_EQ(state.outcome.result, UpdateResult::PortUnavailable);

  std::ifstream in(output);
  std::stringstream cliOutput;
  cliOutput << in.rdbuf();
  ASSERT_TRUE(WIFEXITED(status)) << cliOutput.str();
  EXPECT_EQ(WEXITSTATUS(status), 0) << cliOutput.str();
  EXPECT_NE(cliOutput.str().find("Update completed successfully!"), std::string::npos)
      << cliOutput.str();
  EXPECT_EQ(device.Accepted(), image) << "the second try disturbed the transfer";
  EXPECT_EQ(device.Sessions(), 1);
}

}  // namespace
}  // namespace kestrava
