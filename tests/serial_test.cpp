// ComPort against pseudo-terminals: the test plays the device on the master.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include "serial/BlockingReadLinux.h"
#include "serial/ComPort.h"
#include "support/PortSettings.h"
#include "support/PtyPair.h"
#include "support/RefusedPort.h"

namespace kestrava {
namespace {

using testing::CountOpenFds;
using testing::PtyPair;
using testing::SameSettings;
using testing::SetUserSettings;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void SendLater(PtyPair& pty, int delayMs, std::vector<uint8_t> bytes) {
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  pty.Send(bytes);
}

class ComPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(port.Open(pty.path(), 38400, 100));
  }
  PtyPair pty;
  ComPort port;
};

TEST(ComPortNames, BareNamesLiveInDev) {
  EXPECT_EQ(ComPort::DevicePath("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(ComPort::DevicePath("/dev/pts/3"), "/dev/pts/3");
  EXPECT_EQ(ComPort::DevicePath("pts/3"), "/dev/pts/3");
  EXPECT_EQ(ComPort::DevicePath("./link"), "./link");
  EXPECT_EQ(ComPort::DevicePath("../dev/link"), "../dev/link");
  EXPECT_EQ(ComPort::DevicePath(""), "");
}

TEST(ComPortOpen, RefusesEverythingThatIsNotATerminal) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kestrava-serial-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "regular";
  { std::ofstream(file) << "keep me"; }
  const auto fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  const std::string cases[] = {
      "",
      "/dev/kestrava-no-such-port",
      "no-such-bare-name",
      file.string(),
      "/dev/null",
      fifo.string(),
      dir.string(),
      std::string(5000, 'x'),
      "/dev/tty S0; rm -rf $HOME",
  };
  const int fdsBefore = CountOpenFds();
  for (const std::string& name : cases) {
    SCOPED_TRACE(name.substr(0, 60));
    ComPort port;
    EXPECT_FALSE(port.Open(name, 38400, 2000));
    testing::ExpectRefusedAndClosed(port);
  }
  EXPECT_EQ(CountOpenFds(), fdsBefore);
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep me");
  std::filesystem::remove_all(dir);
}

TEST(ComPortOpen, CallersMistakesAreBadArgumentsAndOpenNothing) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  struct Case {
    const char* name;
    std::string port;
    int32_t baud;
    int32_t timeoutMs;
  } cases[] = {
      {"unknown baud rate", pty.path(), 12345, 100},
      {"negative time-out", pty.path(), 38400, -1},
      // c_str() would open the pseudo-terminal before the NUL.
      {"NUL in the name", pty.path() + std::string(1, '\0') + "x", 38400, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPort port;
    EXPECT_FALSE(port.Open(c.port, c.baud, c.timeoutMs));
    EXPECT_EQ(port.LastFault(), LinkFault::BadArgument);
    EXPECT_FALSE(port.IsOpen());
  }
  ComPort port;
  EXPECT_TRUE(port.Open(pty.path(), 38400, 100));
}

TEST_F(ComPortTest, CallersMistakesOnAnOpenLinkAreBadArgumentsAndChangeNothing) {
  uint8_t byte = 0;
  EXPECT_FALSE(port.SetTimeouts(-1));
  EXPECT_EQ(port.LastFault(), LinkFault::BadArgument);
  EXPECT_FALSE(port.Read(&byte, -1));
  EXPECT_EQ(port.LastFault(), LinkFault::BadArgument);
  EXPECT_FALSE(port.Write(&byte, -1));
  EXPECT_EQ(port.LastFault(), LinkFault::BadArgument);
  // Still open, with the time-out it had.
  pty.Send({0x7E});
  EXPECT_TRUE(port.Read(&byte, 1));
  EXPECT_EQ(byte, 0x7E);
}

TEST_F(ComPortTest, CancelEndsAWaitingReadAndEveryCallUntilTheLinkIsClosed) {
  ASSERT_TRUE(port.SetTimeouts(60000));  // a read that would wait two minutes
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    port.Cancel();
  });
  uint8_t byte = 0;
  EXPECT_FALSE(port.Read(&byte, 1));
  canceller.join();
  EXPECT_EQ(port.LastFault(), LinkFault::Cancelled);
  EXPECT_TRUE(port.IsOpen());

  // Everything after the cancel fails too, even with a byte waiting.
  pty.Send({0x11});
  EXPECT_FALSE(port.Read(&byte, 1));
  EXPECT_EQ(port.LastFault(), LinkFault::Cancelled);
  EXPECT_FALSE(port.Write(&byte, 1));
  EXPECT_EQ(port.LastFault(), LinkFault::Cancelled);
  EXPECT_FALSE(port.SetTimeouts(100));
  EXPECT_EQ(port.LastFault(), LinkFault::Cancelled);
  EXPECT_EQ(pty.Receive(1, 100), std::vector<uint8_t>{}) << "nothing may be written";

  // Opened again, the link is no longer cancelled: the byte that came while
  // it was is read, then a read waits its time-out as usual.
  port.Close();
  ASSERT_TRUE(port.Open(pty.path(), 38400, 50));
  EXPECT_TRUE(port.Read(&byte, 1));
  EXPECT_EQ(byte, 0x11);
  EXPECT_FALSE(port.Read(&byte, 1));
  EXPECT_EQ(port.LastFault(), LinkFault::Timeout);
}

TEST_F(ComPortTest, CancelEndsAWriteTheDeviceDoesNotTake) {
  ASSERT_TRUE(port.SetTimeouts(60000));  // the write would give up after two minutes
  std::vector<uint8_t> lots(4 * 1024 * 1024, 0x55);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    port.Cancel();
  });
  EXPECT_FALSE(port.Write(lots.data(), static_cast<int32_t>(lots.size())));
  canceller.join();
  EXPECT_EQ(port.LastFault(), LinkFault::Cancelled);
}

struct TimedRead {
  bool ok;
  LinkFault fault;
  int64_t ms;
};

// Reads `count` bytes on this thread. Should the read still wait after
// `rescueAfterMs`, the device sends them, so that a read that would never end
// fails the test instead of hanging it.
TimedRead ReadRescued(ComPort& port, PtyPair& pty, int32_t count, int rescueAfterMs) {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::thread rescue([&] {
    std::unique_lock<std::mutex> hold(lock);
    if (!ended.wait_for(hold, std::chrono::milliseconds(rescueAfterMs), [&] { return done; })) {
      pty.Send(std::vector<uint8_t>(count, 0x99));
    }
  });
  std::vector<uint8_t> dest(count);
  const auto start = Clock::now();
  const bool ok = port.Read(dest.data(), count);
  const TimedRead result{ok, port.LastFault(), MsSince(start)};
  {
    std::lock_guard<std::mutex> hold(lock);
    done = true;
  }
  ended.notify_one();
  rescue.join();
  return result;
}

// A read waits in read() itself for time-outs of a tenth of a second or more
// and for none (T = 0), in poll() below that: Cancel ends it either way.
TEST(ComPortCancel, EndsAReadWhicheverWayItWaits) {
  for (const int32_t t : {0, 50, 60000}) {
    SCOPED_TRACE(t);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ComPort port;
    ASSERT_TRUE(port.Open(pty.path(), 38400, t));
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      port.Cancel();
    });
    const TimedRead r = ReadRescued(port, pty, 40, 5000);  // T = 50: 2 s to wait
    canceller.join();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fault, LinkFault::Cancelled);
  }
}

// Cancel may come just before the reading thread enters read(), while it is
// inside, or as it leaves: every time the read ends as cancelled, and no
// signal is left over for the thread's next system call.
TEST(ComPortCancel, EndsAReadItMeetsAtAnyPoint) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ComPort port;
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(port.Open(pty.path(), 38400, 60000));
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    LinkFault fault = LinkFault::None;
    int leftOver = 0;
    std::thread reader([&] {
      uint8_t byte = 0;
      reading = true;
      port.Read(&byte, 1);
      fault = port.LastFault();
      leftOver = poll(nullptr, 0, 0) < 0 ? errno : 0;
      done = true;
    });
    while (!reading) {
    }
    // From before the read to well inside it, 25 ns apart.
    const auto cancelAt = Clock::now() + std::chrono::nanoseconds((i % 400) * 25);
    while (Clock::now() < cancelAt) {
    }
    port.Cancel();
    const auto start = Clock::now();
    while (!done && MsSince(start) < 5000)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (!done) pty.Send({0x99});  // a read the cancel missed: end it, and fail
    reader.join();
    ASSERT_EQ(fault, LinkFault::Cancelled) << "round " << i;
    ASSERT_EQ(leftOver, 0) << "round " << i;
    port.Close();
  }
}

// The signal is a real-time one that nobody should send, but one that comes
// from elsewhere must not end or spoil a read that was not cancelled.
TEST_F(ComPortTest, ItsSignalFromElsewhereDoesNotEndARead) {
  ASSERT_TRUE(port.SetTimeouts(1000));
  const pthread_t self = pthread_self();
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pthread_kill(self, BlockingRead::Signal());
    }
    pty.Send({0x5A});
  });
  uint8_t byte = 0;
  EXPECT_TRUE(port.Read(&byte, 1)) << static_cast<int>(port.LastFault());
  other.join();
  EXPECT_EQ(byte, 0x5A);
}

TEST(ComPortCancel, OnAClosedLinkItIsForgottenByOpen) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ComPort port;
  port.Cancel();
  ASSERT_TRUE(port.Open(pty.path(), 38400, 50));
  pty.Send({0x33});
  uint8_t byte = 0;
  EXPECT_TRUE(port.Read(&byte, 1));
  EXPECT_EQ(byte, 0x33);
}

// Every open of the pseudo-terminal multiplexer makes a new terminal: the link
// must read from the one it writes to.
TEST(ComPortOpen, MultiplexerIsReadFromTheTerminalItWritesTo) {
  ComPort port;
  ASSERT_TRUE(port.Open("/dev/ptmx", 38400, 500)) << port.LastSystemError();
  // The far side of every multiplexer this process has open.
  std::vector<int> others;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (error || (target != "/dev/ptmx" && target != "/dev/pts/ptmx")) continue;
    const int master = std::stoi(entry.path().filename().string());
    if (unlockpt(master) != 0) continue;
    const int other = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (other < 0) continue;
    termios raw{};
    tcgetattr(other, &raw);
    cfmakeraw(&raw);
    tcsetattr(other, TCSANOW, &raw);
    others.push_back(other);
  }
  const uint8_t hello = 0x24;
  ASSERT_TRUE(port.Write(&hello, 1));
  int device = -1;
  const auto start = Clock::now();
  while (device < 0 && MsSince(start) < 5000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const int other : others) {
      uint8_t got = 0;
      if (read(other, &got, 1) == 1 && got == hello) device = other;
    }
  }
  ASSERT_GE(device, 0) << "the link's write went nowhere";
  const uint8_t sent = 0x42;
  ASSERT_EQ(write(device, &sent, 1), 1);
  uint8_t byte = 0;
  EXPECT_TRUE(port.Read(&byte, 1)) << static_cast<int>(port.LastFault());
  EXPECT_EQ(byte, 0x42);
  port.Close();
  for (const int other : others) close(other);
}

TEST_F(ComPortTest, SecondOpenOfTheSameObjectFailsAndKeepsTheLink) {
  EXPECT_FALSE(port.Open(pty.path(), 38400, 100));
  EXPECT_TRUE(port.IsOpen());
  const uint8_t byte = 0x5A;
  EXPECT_TRUE(port.Write(&byte, 1));
  EXPECT_EQ(pty.Receive(1), std::vector<uint8_t>{0x5A});
}

TEST_F(ComPortTest, SecondOpenerInThisProcessIsRefused) {
  ComPort other;
  EXPECT_FALSE(other.Open(pty.path(), 38400, 100));
  EXPECT_EQ(other.LastSystemError(), EBUSY);
  port.Close();
  EXPECT_TRUE(other.Open(pty.path(), 38400, 100)) << "the lock must go with Close";
}

TEST_F(ComPortTest, SecondOpenerInAnotherProcessIsRefused) {
  // The test runs as root in CI, where TIOCEXCL alone would not stop it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ComPort other;
    _exit(other.Open(pty.path(), 38400, 100) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process opened a port we hold";
}

TEST_F(ComPortTest, LineIsRaw8N1WithoutFlowControl) {
  const int fd = open(pty.path().c_str(), O_RDONLY | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  close(fd);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B38400));
}

TEST_F(ComPortTest, EveryByteValuePassesBothWays) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(port.Write(all.data(), 256));
  EXPECT_EQ(pty.Receive(256), all);
  ASSERT_TRUE(pty.Send(all));
  std::vector<uint8_t> back(256);
  ASSERT_TRUE(port.SetTimeouts(1000));
  ASSERT_TRUE(port.Read(back.data(), 256));
  EXPECT_EQ(back, all);
}

TEST_F(ComPortTest, CloseIsAlwaysTrueAndIdempotent) {
  EXPECT_TRUE(port.Close());
  EXPECT_FALSE(port.IsOpen());
  EXPECT_TRUE(port.Close());
  EXPECT_FALSE(port.SetTimeouts(100));
  EXPECT_EQ(port.LastFault(), LinkFault::NotOpen);
}

TEST_F(ComPortTest, OneByteReadWaitsTwiceTheTimeout) {
  uint8_t byte = 0;
  const auto start = Clock::now();
  EXPECT_FALSE(port.Read(&byte, 1));
  const int64_t elapsed = MsSince(start);
  EXPECT_EQ(port.LastFault(), LinkFault::Timeout);
  EXPECT_GE(elapsed, 200);
  EXPECT_LT(elapsed, 2000);
  EXPECT_TRUE(port.IsOpen()) << "a time-out leaves the link usable";
}

TEST_F(ComPortTest, IntervalTimeoutKeepsTheBytesThatCame) {
  // 29 bytes asked, 20 arrive: the read ends one interval after the 20th,
  // long before its total of 29 * T + T.
  std::vector<uint8_t> twenty(20);
  for (int i = 0; i < 20; ++i) twenty[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_TRUE(pty.Send(twenty));
  std::vector<uint8_t> dest(29, 0xEE);
  const auto start = Clock::now();
  EXPECT_FALSE(port.Read(dest.data(), 29));
  const int64_t elapsed = MsSince(start);
  EXPECT_EQ(port.LastFault(), LinkFault::Timeout);
  EXPECT_GE(elapsed, 100);
  EXPECT_LT(elapsed, 2500);
  EXPECT_TRUE(std::equal(twenty.begin(), twenty.end(), dest.begin()));
  EXPECT_EQ(dest[20], 0xEE) << "nothing is written past what arrived";
}

TEST_F(ComPortTest, IntervalClockStartsAtTheFirstByte) {
  // T = 100, 3 bytes: total 400 ms. The first byte comes after 250 ms, more
  // than one interval; the read must still succeed.
  std::thread device([&] {
    SendLater(pty, 250, {1});
    SendLater(pty, 30, {2, 3});
  });
  uint8_t dest[3] = {};
  EXPECT_TRUE(port.Read(dest, 3));
  device.join();
  EXPECT_EQ(dest[2], 3);
}

TEST_F(ComPortTest, TotalTimeoutEndsAReadOfSlowBytes) {
  // T = 100, 3 bytes: total 400 ms. Bytes every 90 ms starting at 350 ms keep
  // inside the interval but the total runs out after the first.
  std::thread device([&] {
    SendLater(pty, 350, {1});
    SendLater(pty, 90, {2});
    SendLater(pty, 90, {3});
  });
  uint8_t dest[3] = {};
  EXPECT_FALSE(port.Read(dest, 3));
  EXPECT_EQ(port.LastFault(), LinkFault::Timeout);
  EXPECT_EQ(dest[0], 1);
  device.join();
}

// A read with nothing coming gives up after 2 T whichever way it waits, and
// however the time-out came to be: in poll() alone (under a tenth), in
// read() for whole tenths with poll() for the rest, after a time-out of
// whole 25.5 s slices, after one that waited in poll().
TEST(ComPortTimeouts, HoldWhicheverWayAReadWaits) {
  struct Case {
    int32_t openedWith;
    int32_t timeoutMs;
  } cases[] = {{50, 50}, {100, 250}, {60000, 150}, {50, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.openedWith) + " then " + std::to_string(c.timeoutMs));
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ComPort port;
    ASSERT_TRUE(port.Open(pty.path(), 38400, c.openedWith));
    ASSERT_TRUE(port.SetTimeouts(c.timeoutMs));
    const TimedRead r = ReadRescued(port, pty, 1, 2 * c.timeoutMs + 5000);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fault, LinkFault::Timeout);
    EXPECT_GE(r.ms, 2 * c.timeoutMs);
    EXPECT_LT(r.ms, 2 * c.timeoutMs + 3000) << "a read must not wait out a slice longer than T";
  }
}

TEST_F(ComPortTest, LongTimeoutsWork) {
  ASSERT_TRUE(port.SetTimeouts(80000));
  std::thread device([&] { SendLater(pty, 50, {0x11}); });
  uint8_t byte = 0;
  EXPECT_TRUE(port.Read(&byte, 1));
  EXPECT_EQ(byte, 0x11);
  device.join();
}

TEST_F(ComPortTest, HangUpDuringAReadIsALostLinkNotATimeout) {
  ASSERT_TRUE(port.SetTimeouts(5000));
  std::thread device([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty.Unplug();
  });
  uint8_t byte = 0;
  const auto start = Clock::now();
  EXPECT_FALSE(port.Read(&byte, 1));
  EXPECT_EQ(port.LastFault(), LinkFault::Lost);
  EXPECT_LT(MsSince(start), 5000) << "must not wait for the time-out";
  device.join();
  // Every later read and write fails at once, without spinning until T.
  const auto again = Clock::now();
  EXPECT_FALSE(port.Read(&byte, 1));
  EXPECT_EQ(port.LastFault(), LinkFault::Lost);
  EXPECT_FALSE(port.Write(&byte, 1));
  EXPECT_EQ(port.LastFault(), LinkFault::Lost);
  EXPECT_LT(MsSince(again), 5000);
}

TEST_F(ComPortTest, BytesBeforeAHangUpAreStillRead) {
  ASSERT_TRUE(pty.Send({7, 8}));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pty.Unplug();
  uint8_t dest[2] = {};
  // Whether the pending bytes survive a hang-up is up to the kernel; either
  // they arrive or the link reports itself lost, never a time-out.
  if (!port.Read(dest, 2)) {
    EXPECT_EQ(port.LastFault(), LinkFault::Lost);
  } else {
    EXPECT_EQ(dest[1], 8);
  }
}

TEST_F(ComPortTest, WriteToADeviceThatStopsReadingFailsInsteadOfHanging) {
  std::vector<uint8_t> lots(4 * 1024 * 1024, 0x55);
  const auto start = Clock::now();
  EXPECT_FALSE(port.Write(lots.data(), static_cast<int32_t>(lots.size())));
  EXPECT_EQ(port.LastFault(), LinkFault::Lost);
  EXPECT_EQ(port.LastSystemError(), ETIMEDOUT);
  EXPECT_LT(MsSince(start), 10000);
}

TEST(ComPortLifecycle, NoDescriptorIsLeftBehind) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const int before = CountOpenFds();
  for (int i = 0; i < 20; ++i) {
    ComPort port;
    ASSERT_TRUE(port.Open(pty.path(), 38400, 100));
    ComPort busy;
    EXPECT_FALSE(busy.Open(pty.path(), 38400, 100));
    port.Close();
  }
  EXPECT_EQ(CountOpenFds(), before);
}

TEST(ComPortClose, GivesBackTheSettingsOpenFound) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const termios user = SetUserSettings(pty);
  ASSERT_EQ(cfgetospeed(&user), static_cast<speed_t>(B9600));
  ASSERT_NE(user.c_lflag & ICANON, 0u);
  struct Case {
    const char* name;
    std::function<void()> session;
  } const cases[] = {
      {"Close after a session",
       [&] {
         ComPort port;
         ASSERT_TRUE(port.Open(pty.path(), 115200, 100));
         termios during{};
         ASSERT_EQ(tcgetattr(pty.master(), &during), 0);
         EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B115200));
         EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << "raw while open";
         const uint8_t byte = 0x0D;  // passes untranslated while open
         EXPECT_TRUE(port.Write(&byte, 1));
         EXPECT_EQ(pty.Receive(1), std::vector<uint8_t>{0x0D});
         EXPECT_TRUE(port.Close());
       }},
      {"the destructor",
       [&] {
         ComPort port;
         ASSERT_TRUE(port.Open(pty.path(), 38400, 100));
       }},
      {"a second open of the same object, refused",
       [&] {
         ComPort port;
         ASSERT_TRUE(port.Open(pty.path(), 38400, 100));
         EXPECT_FALSE(port.Open(pty.path(), 9600, 100));
         port.Close();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.session();
    termios after{};
    ASSERT_EQ(tcgetattr(pty.master(), &after), 0);
    EXPECT_TRUE(SameSettings(after, user))
        << "speed " << cfgetospeed(&after) << " lflag " << std::hex << after.c_lflag << " vs "
        << user.c_lflag << " cflag " << after.c_cflag << " vs " << user.c_cflag;
  }
}

// The driver's serial flags of `path`, read through a descriptor of our own;
// -1 when the driver has none (a pseudo-terminal).
int SerialFlags(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  serial_struct serial{};
  const int flags = ioctl(fd, TIOCGSERIAL, &serial) == 0 ? serial.flags : -1;
  close(fd);
  return flags;
}

TEST(ComPortLatency, PseudoTerminalWithoutTheSettingOpensAsBefore) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(SerialFlags(pty.path()), -1) << "a pseudo-terminal has no serial flags";
  ComPort port;
  ASSERT_TRUE(port.Open(pty.path(), 38400, 100));
  const uint8_t byte = 0x5A;
  EXPECT_TRUE(port.Write(&byte, 1));
  EXPECT_EQ(pty.Receive(1), std::vector<uint8_t>{0x5A});
}

// A real serial port, named by KESTRAVA_TEST_SERIAL_PORT (for example
// /dev/ttyS0 or /dev/ttyUSB0): opening it would change its line settings, so
// the test runs only where someone says which port may be used.
TEST(ComPortLatency, RealPortIsLowLatencyWhileOpenAndGivenBackOnClose) {
  const char* path = std::getenv("KESTRAVA_TEST_SERIAL_PORT");
  if (path == nullptr || *path == '\0') GTEST_SKIP() << "KESTRAVA_TEST_SERIAL_PORT is not set";
  const int before = SerialFlags(path);
  ASSERT_GE(before, 0) << path << " has no serial flags";
  ComPort port;
  ASSERT_TRUE(port.Open(path, 38400, 100)) << port.LastSystemError();
  const int during = SerialFlags(path);  // the port is exclusive: only root may look now
  ASSERT_GE(during, 0) << "cannot look at the port while it is open";
  EXPECT_NE(during & ASYNC_LOW_LATENCY, 0);
  port.Close();
  EXPECT_EQ(SerialFlags(path), before);
}

}  // namespace
}  // namespace kestrava
