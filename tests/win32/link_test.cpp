// The Windows serial port against a device on a pseudo-terminal, reached as a
// COM port under wine; tests/win32/run-with-peer.sh starts the device and
// names the port in KESTRAVA_WIN_TEST_PORT. Each suite needs its own device:
//   Loopback      kestrava-loopback (every byte comes back)
//   DevsimUpdate  kestrava-devsim --once
//   DevsimHangUp  kestrava-devsim --hangup-at-block 1
// Without the variable every case is skipped.
//
// What wine does differently from Windows is not tested: it does not enforce
// the exclusive open, fails the modem-line calls, and reads DTR and RTS back
// as on.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "serial/ComPort.h"
#include "support/ImageText.h"
#include "support/LogText.h"
#include "support/RecordingView.h"
#include "support/TempDir.h"
#include "update/UpdateCommand.h"

namespace kestrava {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The line of the device's output that starts with `prefix`, once it is
// there; "" if it never comes (a hang guard, not a time limit under test).
std::string PeerLine(const std::string& prefix) {
  const std::string log = Env("KESTRAVA_WIN_TEST_PEER_LOG");
  const auto giveUp = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < giveUp) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = Env("KESTRAVA_WIN_TEST_PORT");
    if (port.empty()) GTEST_SKIP() << "needs a device: tests/win32/run-with-peer.sh";
  }
  std::string port;
};

// --- Loopback ----------------------------------------------------------------

class Loopback : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(link.Open(port, 38400, 500)) << link.LastSystemError();
  }
  ComPort link;
};

TEST_F(Loopback, OpensByEveryFormOfTheNameAndOnlyOncePerObject) {
  link.Close();
  std::string lower = port;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const std::string& name : {port, "\\\\.\\" + port, lower}) {
    SCOPED_TRACE(name);
    ComPort first;
    ASSERT_TRUE(first.Open(name, 38400, 500)) << first.LastSystemError();
    EXPECT_FALSE(first.Open(name, 38400, 500));
    EXPECT_EQ(first.LastFault(), LinkFault::OpenFailed);
    ASSERT_TRUE(first.IsOpen()) << "a second Open must leave the link as it was";
    const uint8_t byte = 0x5A;
    uint8_t back = 0;
    EXPECT_TRUE(first.Write(&byte, 1));
    EXPECT_TRUE(first.Read(&back, 1));
    EXPECT_EQ(back, 0x5A);
    EXPECT_TRUE(first.Close());
    EXPECT_FALSE(first.IsOpen());
  }
}

TEST_F(Loopback, EveryByteValuePassesBothWays) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(link.Write(all.data(), 256)) << link.LastSystemError();
  Bytes back(256, 0);
  ASSERT_TRUE(link.Read(back.data(), 256)) << static_cast<int>(link.LastFault());
  EXPECT_EQ(back, all);
}

TEST_F(Loopback, OneByteReadWaitsTheIntervalPlusTheTotal) {
  // T = 500: a read of 1 byte gives up after T * 1 + T.
  uint8_t byte = 0;
  const auto start = Clock::now();
  EXPECT_FALSE(link.Read(&byte, 1));
  const int64_t elapsed = MsSince(start);
  EXPECT_EQ(link.LastFault(), LinkFault::Timeout);
  EXPECT_GE(elapsed, 950);
  EXPECT_LT(elapsed, 5000);
  ASSERT_TRUE(link.IsOpen()) << "a time-out leaves the link usable";
  const uint8_t again = 0xA5;
  EXPECT_TRUE(link.Write(&again, 1));
  EXPECT_TRUE(link.Read(&byte, 1));
  EXPECT_EQ(byte, 0xA5);
}

// The overlapped read's wait ends on Cancel, long before the driver's
// time-out, and every call after it fails too until the link is closed.
TEST_F(Loopback, CancelEndsAWaitingReadAndEveryCallAfterIt) {
  ASSERT_TRUE(link.SetTimeouts(60000));  // a one-byte read would wait two minutes
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    link.Cancel();
  });
  uint8_t byte = 0;
  EXPECT_FALSE(link.Read(&byte, 1));
  canceller.join();
  EXPECT_EQ(link.LastFault(), LinkFault::Cancelled);
  const uint8_t again = 0xA5;
  EXPECT_FALSE(link.Write(&again, 1));
  EXPECT_EQ(link.LastFault(), LinkFault::Cancelled);
  // Opened again, it works as before.
  link.Close();
  ASSERT_TRUE(link.Open(port, 38400, 500)) << link.LastSystemError();
  EXPECT_TRUE(link.Write(&again, 1));
  EXPECT_TRUE(link.Read(&byte, 1));
  EXPECT_EQ(byte, 0xA5);
}

TEST_F(Loopback, ShortReadEndsOneIntervalAfterTheLastByteAndKeepsIt) {
  // 10 bytes asked, 4 come back: the read ends T after the 4th, long before
  // its total of 10 * T + T.
  const Bytes four = {0x0D, 0x0A, 0x11, 0x13};
  ASSERT_TRUE(link.Write(four.data(), 4));
  Bytes dest(10, 0xEE);
  const auto start = Clock::now();
  EXPECT_FALSE(link.Read(dest.data(), 10));
  const int64_t elapsed = MsSince(start);
  EXPECT_EQ(link.LastFault(), LinkFault::Timeout);
  EXPECT_GE(elapsed, 450);
  EXPECT_LT(elapsed, 5000);
  EXPECT_EQ(Bytes(dest.begin(), dest.begin() + 4), four);
  EXPECT_EQ(dest[4], 0xEE) << "nothing is written past what arrived";
}

// --- The device simulator -----------------------------------------------------

using testing::kConnected;
using testing::kDisconnected;
using testing::kStart;
using testing::kSuccess;

// Three blocks: every byte value once, an empty one, and 1000 bytes.
std::string ThreeBlocks(std::size_t* bytes) {
  Bytes all;
  std::string text = testing::ImageText({256, 0, 1000}, &all);
  *bytes = all.size();
  return text;
}

class DeviceUpdate : public LinkTest {
 protected:
  void Run(std::string imageText = {}) {
    UpdateTimings timings;
    timings.connectTimeoutMs = 500;
    timings.blockTimeoutMs = 1000;
    if (imageText.empty()) imageText = ThreeBlocks(&imageBytes);
    ASSERT_TRUE(
        testing::StartAsWindow(state, view, port, dir.Write("image.hex", imageText), timings));
    ASSERT_TRUE(view.WaitUntilEnabled(60000));
    JoinWorker(state);
  }
  testing::TempDir dir;
  testing::RecordingView view;
  UpdateState state{std::make_unique<ComPort>()};
  std::size_t imageBytes = 0;
};

using DevsimUpdate = DeviceUpdate;
using DevsimHangUp = DeviceUpdate;
using DevsimStopsReading = DeviceUpdate;

TEST_F(DevsimUpdate, WholeImageArrivesByteForByte) {
  Run();
  EXPECT_EQ(state.outcome.result, UpdateResult::Succeeded);
  EXPECT_EQ(view.log(), kStart + kConnected + kSuccess);
  const std::string n = std::to_string(imageBytes);
  EXPECT_EQ(PeerLine("Session 1:"), "Session 1: 3 blocks acknowledged, " + n + " image bytes, " +
                                        n + " bytes received, host closed the port");
}

TEST_F(DevsimHangUp, DeviceThatHangsUpIsDisconnected) {
  Run();
  EXPECT_EQ(state.outcome.result, UpdateResult::Disconnected);
  EXPECT_EQ(view.log(), kStart + kConnected + kDisconnected);
  EXPECT_FALSE(state.port->IsOpen());
  EXPECT_EQ(PeerLine("Session 1:"),
            "Session 1: 1 blocks acknowledged, 258 image bytes, 260 bytes received, "
            "device hung up");
}

// The device stops reading as the second block begins: the write stalls once
// the pseudo-terminal is full, and must give up instead of waiting for ever.
TEST_F(DevsimStopsReading, StalledWriteEndsAsDisconnected) {
  // 16 bytes, then 60000: more than a pseudo-terminal holds for a device
  // that does not read.
  Run(testing::ImageText({16, 60000}));
  EXPECT_EQ(state.outcome.result, UpdateResult::Disconnected);
  EXPECT_EQ(view.log(), kStart + kConnected + kDisconnected);
  EXPECT_FALSE(state.port->IsOpen());
  EXPECT_EQ(PeerLine("Session 1:").rfind("Session 1: 1 blocks acknowledged, 18 image bytes, ", 0),
            0u)
      << PeerLine("Session 1:");
}

}  // namespace
}  // namespace kestrava
