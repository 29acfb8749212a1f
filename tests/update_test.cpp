// The update command and worker over the real serial layer, against the
// device simulator on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "serial/ComPort.h"
#include "sim/DeviceSimulator.h"
#include "support/ImageText.h"
#include "support/LogText.h"
#include "support/PtyPair.h"
#include "support/RecordingView.h"
#include "support/TempDir.h"
#include "update/UpdateCommand.h"

namespace kestrava {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::RecordingView;

using testing::kConnected;
using testing::kDisconnected;
using testing::kStart;
using testing::kSuccess;

using testing::ImageText;

class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() {
    timings.connectTimeoutMs = 100;
    timings.blockTimeoutMs = 1000;
  }

  // Starts a simulator with `script` and runs a whole update of `imageText`.
  bool Run(sim::Script script, const std::string& imageText) {
    sim = std::make_unique<sim::DeviceSimulator>(std::move(script));
    std::string error;
    if (!sim->Start(&error)) {
      ADD_FAILURE() << error;
      return false;
    }
    return RunAgain(imageText);
  }

  // Another update against the same simulator, once it has seen the last
  // session end: a port closed and opened again at once can slip past it,
  // and it would then never greet the new session.
  bool RunAgain(const std::string& imageText) {
    EXPECT_TRUE(sim->WaitForSessionsEnded(sim->Sessions(), 10000));
    const std::string path = dir.Write("image.hex", imageText);
    const bool started = testing::StartAsWindow(state, view, sim->PortPath(), path, timings);
    EXPECT_TRUE(view.WaitUntilEnabled());
    JoinWorker(state);
    return started;
  }

  testing::TempDir dir;
  RecordingView view;
  UpdateState state{std::make_unique<ComPort>()};
  UpdateTimings timings;
  std::unique_ptr<sim::DeviceSimulator> sim;
};

// How many times each block number was received.
std::vector<int> SendsPerBlock(const std::vector<sim::ReceivedBlock>& blocks) {
  std::vector<int> sends;
  for (const auto& b : blocks) {
    if (b.number >= static_cast<int>(sends.size())) sends.resize(b.number + 1);
    ++sends[b.number];
  }
  return sends;
}

TEST_F(UpdateTest, OneBlockGoesThroughByteForByte) {
  ASSERT_TRUE(Run({}, "0003AABBCC"));
  EXPECT_EQ(state.outcome.result, UpdateResult::Succeeded);
  EXPECT_EQ(sim->Received(), (Bytes{0x00, 0x03, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(view.log(), kStart + kConnected + kSuccess);
  EXPECT_EQ(view.percents(), (std::vector<std::string>{"0%", "100%"}));
  EXPECT_EQ(view.positions(), (std::vector<int32_t>{0}));
  EXPECT_EQ(view.calls().back(), "enable") << "enabling UPDATE must be the last change";
  EXPECT_EQ(view.max(), 5);
  EXPECT_EQ(state.image->size, 0);
  EXPECT_EQ(state.outcome.ackedBytes, 5);
  EXPECT_EQ(state.outcome.ackedBlocks, 1);
  EXPECT_FALSE(state.port->IsOpen());
}

TEST_F(UpdateTest, ProgressIsShownBeforeEachBlock) {
  ASSERT_TRUE(Run({}, ImageText({3, 13})));  // blocks of 5 and 15 bytes
  EXPECT_EQ(view.percents(), (std::vector<std::string>{"0%", "25%", "100%"}));
  EXPECT_EQ(view.positions(), (std::vector<int32_t>{0, 5, 0}));
}

TEST_F(UpdateTest, CommandLogsAndRangeComeBeforeTheWorker) {
  ASSERT_TRUE(Run({}, "00 01 AA"));
  const auto calls = view.calls();
  ASSERT_GE(calls.size(), 7u);
  const std::vector<std::string> head(calls.begin(), calls.begin() + 7);
  const std::string open = "COM Port open!\r\n";
  const std::string file = open + "Firmware file open!\r\n";
  EXPECT_EQ(head,
            (std::vector<std::string>{"disable", "log:" + open, "log:" + file, "log:" + kStart,
                                      "bar:3:0", "percent:0%", "log:" + kStart + kConnected}));
}

TEST_F(UpdateTest, FullSizeImageOfSmallBlocksArrivesIntact) {
  // 262144 bytes: 14563 blocks of 18 bytes and one of 10.
  std::vector<int> payloads(14563, 16);
  payloads.push_back(8);
  Bytes image;
  ASSERT_TRUE(Run({}, ImageText(payloads, &image)));
  ASSERT_EQ(image.size(), 262144u);
  EXPECT_EQ(state.outcome.result, UpdateResult::Succeeded);
  EXPECT_EQ(sim->Accepted(), image);
  EXPECT_EQ(sim->Received(), image);
  EXPECT_EQ(view.log(), kStart + kConnected + kSuccess);
  EXPECT_EQ(view.percents().back(), "100%");
}

TEST_F(UpdateTest, PacedAtTheLineRate) {
  sim::Script script;
  script.baud = 38400;
  Bytes image;
  ASSERT_TRUE(Run(script, ImageText({64, 0, 100}, &image)));
  EXPECT_EQ(state.outcome.result, UpdateResult::Succeeded);
  EXPECT_EQ(sim->Accepted(), image);
}

TEST_F(UpdateTest, RetryCountStartsAfreshForEachUpdate) {
  sim::Script script;
  script.naks = {{0, 30}};
  ASSERT_TRUE(Run(script, ImageText({3})));
  ASSERT_EQ(state.outcome.result, UpdateResult::TooManyRetries);
  // With the same state, a device that asks for one resend must succeed:
  // the earlier 30 negative replies count for nothing here.
  sim::Script gentle;
  gentle.naks = {{0, 1}};
  ASSERT_TRUE(Run(gentle, ImageText({3})));
  EXPECT_EQ(state.outcome.result, UpdateResult::Succeeded);
  EXPECT_EQ(view.log(), kStart + kConnected + kSuccess);
}

TEST_F(UpdateTest, BlockWithoutReplyStopsTheTransfer) {
  timings.blockTimeoutMs = 100;
  sim::Script script;
  script.silentAt = 1;
  Bytes image;
  ASSERT_TRUE(Run(script, ImageText({2, 2, 2}, &image)));
  EXPECT_EQ(state.outcome.result, UpdateResult::NotResponding);
  EXPECT_EQ(view.log(), "Device not responding!\r\nUpdate failed!\r\n");
  EXPECT_EQ(SendsPerBlock(sim->Blocks()), (std::vector<int>{1, 1})) << "block 2 must not follow";
  EXPECT_EQ(sim->Accepted(), Bytes(image.begin(), image.begin() + 4));
  EXPECT_EQ(view.percents().back(), "33%");
}

TEST_F(UpdateTest, NoiseBeforeTheGreetingIsDiscarded) {
  sim::Script script;
  script.noiseBytes = 100000;
  ASSERT_TRUE(Run(script, "0003AABBCC"));
  EXPECT_EQ(state.outcome.result, UpdateResult::Succeeded);
  EXPECT_EQ(view.log(), kStart + kConnected + kSuccess);
}

TEST_F(UpdateTest, LostLinkInEachPhaseEndsAsDisconnected) {
  // A lost link shows at once whatever T is. With T = 100 a busy machine
  // could stretch the device's pause before hanging up in the identity record
  // (50 ms) past the interval time-out: a short record, not a lost link.
  timings.connectTimeoutMs = 1000;
  struct Case {
    std::string name;
    sim::Script script;
    std::string logAfterStart;
  };
  sim::Script beforeGreeting;
  beforeGreeting.hangupBeforeGreeting = true;
  sim::Script inIdentity;
  inIdentity.hangupInIdentityAfter = 10;
  sim::Script midBlock;
  midBlock.hangupAfterBytes = 7;  // inside the second block
  sim::Script awaitingReply;
  awaitingReply.hangupAtBlock = 1;
  const Case cases[] = {
      {"waiting for the greeting", beforeGreeting, ""},
      {"during the identity record", inIdentity, ""},
      {"mid-block", midBlock, kConnected},
      {"waiting for a reply", awaitingReply, kConnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Run(c.script, ImageText({3, 3, 3})));
    EXPECT_EQ(state.outcome.result, UpdateResult::Disconnected);
    EXPECT_EQ(view.log(), kStart + c.logAfterStart + kDisconnected);
    EXPECT_EQ(view.calls().back(), "enable");
  }
}

// A record cut short shows what arrived over what the last update read: the
// state keeps the identity from one update to the next.
TEST_F(UpdateTest, ShortIdentityShowsWhatArrivedOverEarlierBytes) {
  sim::Script earlier;
  earlier.serial = "KV000042";
  ASSERT_TRUE(Run(earlier, "0000"));
  sim::Script script;
  script.identityBytes = 16;  // up to and including the version
  script.version = "4.1.0";
  ASSERT_TRUE(Run(script, "0000"));
  EXPECT_EQ(state.outcome.result, UpdateResult::Succeeded);
  EXPECT_EQ(view.log(), kStart +
                            "Connected!\r\nCurrent firmware version:4.1.0\r\n"
                            "Device serial number:KV000042\r\nUpdate in progress...\r\n" +
                            kSuccess);
}

TEST_F(UpdateTest, NextUpdateLoadsFromTheStart) {
  ASSERT_TRUE(Run({}, ImageText({10, 10})));
  ASSERT_TRUE(RunAgain("0001AA"));
  EXPECT_EQ(view.max(), 3);
  EXPECT_EQ(state.outcome.result, UpdateResult::Succeeded);
  EXPECT_EQ(view.log(), kStart + kConnected + kSuccess);
  ASSERT_EQ(sim->Sessions(), 2);
}

// CancelUpdate from another thread, in each phase where the worker waits:
// the update ends Cancelled, with its own log ending, and no block goes out
// after the cancel.
TEST_F(UpdateTest, CancelInEachWaitEndsTheUpdateAndSendsNothingMore) {
  struct Case {
    const char* name;
    sim::Script script;
    std::size_t blocksBeforeCancel;
    std::string logHead;
  };
  sim::Script silent;
  silent.greet = false;
  sim::Script slow;
  slow.replyDelayMs = 50;
  const Case cases[] = {
      {"waiting for the greeting", silent, 0, kStart},
      {"waiting for a reply", slow, 3, kStart + kConnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timings.connectTimeoutMs = 60000;  // no time-out can end these waits
    timings.blockTimeoutMs = 60000;
    sim = std::make_unique<sim::DeviceSimulator>(c.script);
    ASSERT_TRUE(sim->Start());
    ASSERT_TRUE(testing::StartAsWindow(state, view, sim->PortPath(),
                                       dir.Write("image.hex", ImageText(std::vector<int>(40, 8))),
                                       timings));
    if (c.blocksBeforeCancel > 0) {
      for (int i = 0; i < 1000 && sim->Blocks().size() < c.blocksBeforeCancel; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_GE(sim->Blocks().size(), c.blocksBeforeCancel);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    CancelUpdate(state);
    ASSERT_TRUE(view.WaitUntilEnabled());
    JoinWorker(state);
    // The block on the line when the cancel came may still arrive: count once
    // the device has seen the session end.
    ASSERT_TRUE(sim->WaitForSessionsEnded(1, 10000));
    const std::size_t sent = sim->Blocks().size();
    EXPECT_EQ(state.outcome.result, UpdateResult::Cancelled);
    EXPECT_LT(sent, 40u);
    EXPECT_GE(static_cast<std::size_t>(state.outcome.ackedBlocks) + 1, sent)
        << "only the block on the line when the cancel came may be unacknowledged";
    EXPECT_TRUE(view.log().starts_with(c.logHead)) << view.log();
    EXPECT_TRUE(view.log().ends_with("Update cancelled!\r\nUpdate failed!\r\n")) << view.log();
    EXPECT_FALSE(state.port->IsOpen());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sim->Blocks().size(), sent) << "a block went out after the cancel";
  }
}

int CurrentThreadNice() {
  return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

// Notes the priority of the thread that logs "Connected!": the worker's.
class PriorityView : public RecordingView {
 public:
  void OnEvent(const UpdateEvent& event) override {
    if (std::holds_alternative<event::Connected>(event)) workerNice = CurrentThreadNice();
    RecordingView::OnEvent(event);
  }
  std::atomic<int> workerNice{-100};
};

TEST(UpdateWorkerThread, RunsBelowThePriorityOfItsStarter) {
  const int starterNice = CurrentThreadNice();
  if (starterNice >= 18) GTEST_SKIP() << "already at the lowest priority";
  sim::DeviceSimulator sim;
  ASSERT_TRUE(sim.Start());
  testing::TempDir dir;
  PriorityView view;
  UpdateState state{std::make_unique<ComPort>()};
  ASSERT_TRUE(testing::StartAsWindow(state, view, sim.PortPath(), dir.Write("a.hex", "0000")));
  ASSERT_TRUE(view.WaitUntilEnabled());
  JoinWorker(state);
  EXPECT_GT(view.workerNice.load(), starterNice);
  EXPECT_EQ(CurrentThreadNice(), starterNice) << "the caller's own priority must not change";
}

class UpdateCommandTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::PtyPair pty;
  RecordingView view;
  UpdateState state{std::make_unique<ComPort>()};
  UpdateTimings timings;
};

TEST_F(UpdateCommandTest, RefusalsLeaveEverythingIdle) {
  ASSERT_TRUE(pty.ok());
  // After each refusal a whole update runs with the same state, against this.
  sim::DeviceSimulator device;
  std::string error;
  ASSERT_TRUE(device.Start(&error)) << error;
  const std::string good = dir.Write("good.hex", "0003AABBCC");

  std::string tooBig;
  for (int i = 0; i <= kImageCapacity; ++i) tooBig += "00";
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string regular = dir.Write("regular", "keep me");
  std::string garbage = "\x89PNG\r\n\x1A\n";
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) % 256);
  // Shell commands in port names must stay names: none of these may appear.
  const auto marker = [&](int n) { return (dir.path() / ("ran-" + std::to_string(n))).string(); };
  const std::string busy = "COM Port is busy or don't exist!\r\n";
  const std::string a = dir.Write("a.hex", "0000");
  const std::string open = "COM Port open!\r\n";
  const std::string loaded = open + "Firmware file open!\r\n";
  struct Case {
    std::string name, port, image, log;
    UpdateResult result;
  };
  std::vector<Case> cases = {
      {"no port", "", a, busy, UpdateResult::PortUnavailable},
      {"missing port", "/dev/kestrava-no-such-port", a, busy, UpdateResult::PortUnavailable},
      {"missing bare name", "ttyKESTRAVA9", a, busy, UpdateResult::PortUnavailable},
      {"regular file as port", regular, a, busy, UpdateResult::PortUnavailable},
      {"/dev/null as port", "/dev/null", a, busy, UpdateResult::PortUnavailable},
      {"FIFO as port", fifo, a, busy, UpdateResult::PortUnavailable},
      {"folder as port", dir.path().string(), a, busy, UpdateResult::PortUnavailable},
      {"very long port name", std::string(100000, 'x'), a, busy, UpdateResult::PortUnavailable},
      {"spaces in the port name", "COM 1 on desk", a, busy, UpdateResult::PortUnavailable},
      {"command substitution", "$(touch " + marker(1) + ")", a, busy,
       UpdateResult::PortUnavailable},
      {"back quotes", "`touch " + marker(2) + "`", a, busy, UpdateResult::PortUnavailable},
      {"semicolon", "ttyS0; touch " + marker(3), a, busy, UpdateResult::PortUnavailable},
      {"pipe", "ttyS0 | touch " + marker(4), a, busy, UpdateResult::PortUnavailable},
      {"empty file name", pty.path(), "", open + "File's name is empty!\r\n",
       UpdateResult::FileNameEmpty},
      {"missing file", pty.path(), (dir.path() / "none.hex").string(),
       open + "File don't exist!\r\n", UpdateResult::FileMissing},
      {"folder", pty.path(), dir.path().string(), open + "File don't exist!\r\n",
       UpdateResult::FileMissing},
      {"FIFO without writer", pty.path(), fifo, open + "File don't exist!\r\n",
       UpdateResult::FileMissing},
      {"/dev/zero", pty.path(), "/dev/zero", open + "File don't exist!\r\n",
       UpdateResult::FileMissing},
      {"too many items", pty.path(), dir.Write("big.hex", tooBig),
       loaded + "Firmware file is too big!\r\n", UpdateResult::ImageTooBig},
      {"no data", pty.path(), dir.Write("ihex.hex", ":0300000002000CEF\r\n"),
       loaded + "Firmware file has no data!\r\n", UpdateResult::ImageEmpty},
      {"binary garbage", pty.path(), dir.Write("garbage.bin", garbage),
       loaded + "Firmware file has no data!\r\n", UpdateResult::ImageEmpty},
      {"chain runs past the end", pty.path(), dir.Write("cut.hex", "0005AABB"),
       loaded + "Firmware file is damaged!\r\n", UpdateResult::ImageDamaged},
      {"lone length byte", pty.path(), dir.Write("odd.hex", "0000 00"),
       loaded + "Firmware file is damaged!\r\n", UpdateResult::ImageDamaged},
  };
  if (geteuid() != 0) {  // root reads every file
    const std::string secret = dir.Write("secret.hex", "0000");
    ASSERT_EQ(chmod(secret.c_str(), 0), 0);
    cases.push_back({"unreadable file", pty.path(), secret, open + "File don't exist!\r\n",
                     UpdateResult::FileMissing});
  }
  const int fdsBefore = testing::CountOpenFds();
  int sessions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(testing::StartAsWindow(state, view, c.port, c.image, timings));
    EXPECT_EQ(view.log(), c.log);
    EXPECT_EQ(state.outcome.result, c.result);
    EXPECT_TRUE(view.enabled());
    EXPECT_EQ(view.calls().front(), "disable");
    EXPECT_EQ(view.calls().back(), "enable");
    EXPECT_FALSE(IsUpdateRunning(state));
    EXPECT_FALSE(state.port->IsOpen());
    EXPECT_EQ(pty.Receive(1, 0), Bytes{}) << "nothing may reach the device";
    EXPECT_EQ(testing::CountOpenFds(), fdsBefore);

    // The same state is ready for the next update.
    ASSERT_TRUE(testing::StartAsWindow(state, view, device.PortPath(), good, timings));
    ASSERT_TRUE(view.WaitUntilEnabled());
    JoinWorker(state);
    EXPECT_EQ(state.outcome.result, UpdateResult::Succeeded);
    EXPECT_EQ(view.log(), kStart + kConnected + kSuccess);
    // The simulator looks at the port between sessions: count once it is done.
    ASSERT_TRUE(device.WaitForSessionsEnded(++sessions, 10000));
    EXPECT_EQ(testing::CountOpenFds(), fdsBefore);
  }
  for (int n = 1; n <= 4; ++n) EXPECT_FALSE(std::filesystem::exists(marker(n))) << marker(n);
  std::ifstream in(regular);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST_F(UpdateCommandTest, HugeImageIsRefusedWithoutBeingHeldInMemory) {
  ASSERT_TRUE(pty.ok());
  // 300 MiB of valid items, written a mebibyte at a time.
  constexpr std::size_t kFileSize = std::size_t{300} << 20;
  const std::string path = (dir.path() / "huge.hex").string();
  {
    std::string chunk;
    while (chunk.size() + 3 <= (std::size_t{1} << 20)) chunk += "00 ";
    std::ofstream out(path, std::ios::binary);
    for (std::size_t written = 0; written < kFileSize; written += chunk.size()) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    ASSERT_TRUE(out.good());
  }
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const int fdsBefore = testing::CountOpenFds();

  EXPECT_FALSE(testing::StartAsWindow(state, view, pty.path(), path, timings));

  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(view.log(), "COM Port open!\r\nFirmware file open!\r\nFirmware file is too big!\r\n");
  EXPECT_EQ(state.outcome.result, UpdateResult::ImageTooBig);
  EXPECT_EQ(testing::CountOpenFds(), fdsBefore);
  // ru_maxrss is the peak, in KiB. Reading the file whole would add 300 MiB.
  const long grownKiB = after.ru_maxrss - before.ru_maxrss;
  EXPECT_LT(grownKiB, 16 * 1024) << "peak memory grew by " << grownKiB << " KiB";
}

TEST_F(UpdateCommandTest, PortHeldByAnotherProcessIsBusyUntilItLetsGo) {
  ASSERT_TRUE(pty.ok());
  const std::string image = dir.Write("a.hex", "0003AABBCC");
  // The child holds the port with the same ComPort; this process has no
  // other thread yet, so forking is safe. We run as root in CI, where only
  // the lock keeps a second opener out. The pipes are close-on-exec: a
  // program started meanwhile (by this process or by a sanitizer's runtime,
  // whose symbolizer stays alive) must not keep a copy of the write end, or
  // the child never sees the end of file.
  int held[2], letGo[2];
  ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(letGo, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(held[0]);
    close(letGo[1]);
    ComPort holder;
    const char opened = holder.Open(pty.path(), kBaudRate, 100) ? 'y' : 'n';
    if (write(held[1], &opened, 1) != 1) _exit(2);
    // End of file on the pipe: the parent let go. The wait is bounded so that
    // a stray copy of the pipe's write end can never hang the test run.
    pollfd wait{letGo[0], POLLIN, 0};
    poll(&wait, 1, 20000);
    _exit(0);
  }
  close(held[1]);
  close(letGo[0]);
  char opened = 0;
  ASSERT_EQ(read(held[0], &opened, 1), 1);
  close(held[0]);
  ASSERT_EQ(opened, 'y') << "the child could not take the port";

  const int fdsBefore = testing::CountOpenFds();
  EXPECT_FALSE(testing::StartAsWindow(state, view, pty.path(), image, timings));
  EXPECT_EQ(view.log(), "COM Port is busy or don't exist!\r\n");
  EXPECT_EQ(state.outcome.result, UpdateResult::PortUnavailable);
  EXPECT_EQ(testing::CountOpenFds(), fdsBefore);

  close(letGo[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Let go, the port is free, and the same state runs a whole update.
  EXPECT_FALSE(
      testing::StartAsWindow(state, view, pty.path(), (dir.path() / "none.hex").string(), timings));
  EXPECT_EQ(view.log(), "COM Port open!\r\nFile don't exist!\r\n");
  sim::DeviceSimulator device;
  ASSERT_TRUE(device.Start());
  ASSERT_TRUE(testing::StartAsWindow(state, view, device.PortPath(), image, timings));
  ASSERT_TRUE(view.WaitUntilEnabled());
  JoinWorker(state);
  EXPECT_EQ(state.outcome.result, UpdateResult::Succeeded);
  EXPECT_EQ(view.log(), kStart + kConnected + kSuccess);
}

TEST_F(UpdateCommandTest, PortHeldElsewhereIsBusy) {
  ASSERT_TRUE(pty.ok());
  ComPort holder;
  ASSERT_TRUE(holder.Open(pty.path(), 38400, 100));
  EXPECT_FALSE(
      testing::StartAsWindow(state, view, pty.path(), dir.Write("a.hex", "0000"), timings));
  EXPECT_EQ(view.log(), "COM Port is busy or don't exist!\r\n");
}

}  // namespace
}  // namespace kestrava
