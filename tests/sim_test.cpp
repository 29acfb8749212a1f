// The device simulator, driven from the host side of its pseudo-terminal with
// plain POSIX calls.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/DeviceSimulator.h"

namespace kestrava::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint8_t kGreeting = 0x42;
constexpr uint8_t kAck = 0x11;
constexpr std::size_t kIdentitySize = 29;
constexpr int kGuardMs = 5000;  // only against hangs
constexpr int kQuietMs = 100;   // how long "nothing comes" is watched

// The host end: the slave opened the way an updater opens a serial port.
class Host {
 public:
  Host() = default;
  ~Host() { Close(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The line settings are best effort: the simulator set raw mode already,
  // and a device that hangs up at once makes them fail.
  bool Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return false;
    termios tio{};
    if (::tcgetattr(fd_, &tio) == 0) {
      ::cfmakeraw(&tio);
      tio.c_cflag |= CLOCAL | CREAD;
      ::tcsetattr(fd_, TCSANOW, &tio);
    }
    return true;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd() const { return fd_; }
  bool HungUp() const { return hungUp_; }

  // Reads until `count` bytes came, the device hung up, or no byte came for `idleMs`.
  Bytes Read(std::size_t count, int idleMs = kGuardMs) {
    Bytes got;
    while (got.size() < count && !hungUp_) {
      pollfd p{fd_, POLLIN, 0};
      const int n = ::poll(&p, 1, idleMs);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        ADD_FAILURE() << "poll: " << std::strerror(errno);
        break;
      }
      if ((p.revents & POLLIN) == 0) {
        hungUp_ = (p.revents & (POLLHUP | POLLERR)) != 0;
        continue;
      }
      uint8_t buffer[256];
      const std::size_t want = std::min(sizeof buffer, count - got.size());
      const ssize_t r = ::read(fd_, buffer, want);
      if (r > 0) {
        got.insert(got.end(), buffer, buffer + r);
      } else if (r == 0 || errno == EIO) {
        hungUp_ = true;
      }
    }
    return got;
  }

  // Writes all of `bytes`, waiting while the pseudo-terminal is full. False
  // when the device hung up.
  bool Write(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, kGuardMs) == 0) {
          ADD_FAILURE() << "the device took no byte for " << kGuardMs << " ms";
          return false;
        }
      } else {
        if (errno == EIO) hungUp_ = true;
        return false;
      }
    }
    return true;
  }

  // Sends one block and returns the reply, if one came within `idleMs`.
  std::optional<uint8_t> Exchange(const Bytes& block, int idleMs = kGuardMs) {
    if (!Write(block)) return std::nullopt;
    const Bytes reply = Read(1, idleMs);
    if (reply.empty()) return std::nullopt;
    return reply[0];
  }

 private:
  int fd_ = -1;
  bool hungUp_ = false;
};

// A block as the host sends it: big-endian length, then the payload.
Bytes Block(const Bytes& payload) {
  Bytes block{static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  block.insert(block.end(), payload.begin(), payload.end());
  return block;
}

// A payload whose bytes depend on `seed`, so that a misplaced byte shows.
Bytes Payload(std::size_t size, int seed) {
  Bytes payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7 + seed * 31 + 1);
  return payload;
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string Text(const Bytes& bytes, std::size_t from, std::size_t count) {
  return std::string(bytes.begin() + from, bytes.begin() + from + count);
}

void StartOrFail(DeviceSimulator& sim) {
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
}

// Opens the port and reads the greeting and the identity record.
void Connect(Host& host, DeviceSimulator& sim) {
  ASSERT_TRUE(host.Open(sim.PortPath())) << std::strerror(errno);
  const Bytes hello = host.Read(1 + kIdentitySize);
  ASSERT_EQ(hello.size(), 1 + kIdentitySize);
  ASSERT_EQ(hello[0], kGreeting);
  ASSERT_EQ(Text(hello, 1 + 21, 8), "KV000001");
}

// --- Greeting and identity ---------------------------------------------------

TEST(SimGreeting, IdentityRecordCarriesVersionAndSerial) {
  struct Case {
    std::string version, serial;
    std::string wantVersion, wantSerial;
  };
  const Case cases[] = {
      {"3.0.1", "KV000001", "3.0.1", "KV000001"},
      {"2.1", "AB12", "2.1  ", "AB12    "},                  // padded
      {"10.20.30", "SERIAL-NUMBER-9", "10.20", "SERIAL-N"},  // cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " / " + c.serial);
    Script script;
    script.version = c.version;
    script.serial = c.serial;
    DeviceSimulator sim(script);
    StartOrFail(sim);
    Host host;
    ASSERT_TRUE(host.Open(sim.PortPath()));
    const Bytes hello = host.Read(1 + kIdentitySize);
    ASSERT_EQ(hello.size(), 1 + kIdentitySize);
    EXPECT_EQ(hello[0], kGreeting);
    EXPECT_EQ(Text(hello, 1 + 11, 5), c.wantVersion);
    EXPECT_EQ(Text(hello, 1 + 21, 8), c.wantSerial);
    EXPECT_TRUE(host.Read(1, kQuietMs).empty()) << "bytes after the identity record";
    EXPECT_EQ(sim.Sessions(), 1);
  }
}

TEST(SimGreeting, NoiseComesBeforeTheGreeting) {
  Script script;
  script.noiseBytes = 20;
  DeviceSimulator sim(script);
  StartOrFail(sim);
  Host host;
  ASSERT_TRUE(host.Open(sim.PortPath()));
  const Bytes bytes = host.Read(20 + 1 + kIdentitySize);
  ASSERT_EQ(bytes.size(), 20 + 1 + kIdentitySize);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_NE(bytes[i], kGreeting) << "noise byte " << i;
  EXPECT_EQ(bytes[20], kGreeting);
  EXPECT_EQ(Text(bytes, 21 + 11, 5), "3.0.1");
  EXPECT_EQ(Text(bytes, 21 + 21, 8), "KV000001");
}

// Devices that never get to the blocks still record what the host sends.
TEST(SimGreeting, SilentDevicesKeepRecording) {
  struct Case {
    const char* name;
    std::function<void(Script&)> setUp;
    std::size_t bytesSent;  // bytes the host gets before its block
    int sessions;
  };
  const Case cases[] = {
      {"no greeting", [](Script& s) { s.greet = false; }, 0, 0},
      // At the wrong speed, say: bytes come, but never the greeting.
      {"noise and no greeting",
       [](Script& s) {
         s.greet = false;
         s.noiseBytes = 12;
       },
       12, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    c.setUp(script);
    DeviceSimulator sim(script);
    StartOrFail(sim);
    Host host;
    ASSERT_TRUE(host.Open(sim.PortPath()));
    const Bytes hello = host.Read(1 + kIdentitySize, kQuietMs);
    ASSERT_EQ(hello.size(), c.bytesSent);
    if (c.sessions == 1) {
      EXPECT_EQ(hello[0], kGreeting);
    } else {
      EXPECT_EQ(std::count(hello.begin(), hello.end(), kGreeting), 0);
    }

    const Bytes block = Block(Payload(5, 1));
    EXPECT_FALSE(host.Exchange(block, kQuietMs).has_value());
    host.Close();
    ASSERT_TRUE(sim.WaitForSessionsEnded(1, kGuardMs));
    EXPECT_EQ(sim.Received(), block);
    EXPECT_TRUE(sim.Blocks().empty());
    EXPECT_TRUE(sim.Accepted().empty());
    EXPECT_EQ(sim.Sessions(), c.sessions);
    ASSERT_EQ(sim.EndedSessions().size(), 1u);
    EXPECT_EQ(sim.EndedSessions()[0].greeted, c.sessions == 1);
    EXPECT_EQ(sim.EndedSessions()[0].bytesReceived, block.size());
  }
}

// A device cut off mid-identity still takes blocks.
TEST(SimGreeting, ShortIdentityThenBlocksAsUsual) {
  for (int identityBytes : {0, 10, 28}) {
    SCOPED_TRACE(identityBytes);
    Script script;
    script.identityBytes = identityBytes;
    DeviceSimulator sim(script);
    StartOrFail(sim);
    Host host;
    ASSERT_TRUE(host.Open(sim.PortPath()));
    const Bytes hello = host.Read(1 + kIdentitySize, kQuietMs);
    EXPECT_EQ(hello.size(), static_cast<std::size_t>(1 + identityBytes));
    const Bytes block = Block(Payload(5, 1));
    EXPECT_EQ(host.Exchange(block, kGuardMs), std::optional<uint8_t>(kAck));
    host.Close();
    ASSERT_TRUE(sim.WaitForSessionsEnded(1, kGuardMs));
    EXPECT_EQ(sim.Accepted(), block);
  }
}

// Lower bounds only: sleeping can make things late, never early.
TEST(SimGreeting, DelaysAndPacingHoldBytesBack) {
  struct Case {
    const char* name;
    std::function<void(Script&)> setUp;
    Clock::duration atLeast;  // from opening the port to the end of the identity record
  };
  const Case cases[] = {
      {"greeting delay", [](Script& s) { s.greetDelayMs = 40; }, milliseconds(40)},
      {"identity gaps", [](Script& s) { s.identityChunkDelayMs = 2; }, milliseconds(29 * 2)},
      // 30 bytes of 10 bits at 4800 baud: 62.5 ms.
      {"baud", [](Script& s) { s.baud = 4800; }, std::chrono::microseconds(62500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    c.setUp(script);
    DeviceSimulator sim(script);
    StartOrFail(sim);
    Host host;
    const auto start = Clock::now();
    ASSERT_TRUE(host.Open(sim.PortPath()));
    const Bytes hello = host.Read(1 + kIdentitySize);
    const auto took = Clock::now() - start;
    ASSERT_EQ(hello.size(), 1 + kIdentitySize);
    EXPECT_EQ(hello[0], kGreeting);
    EXPECT_EQ(Text(hello, 1 + 21, 8), "KV000001");
    EXPECT_GE(took, c.atLeast);
  }
}

// --- Blocks ------------------------------------------------------------------

TEST(SimBlocks, AcknowledgesAndRecordsEveryBlock) {
  DeviceSimulator sim;
  StartOrFail(sim);
  Host host;
  Connect(host, sim);

  // Empty blocks, a length with a zero low byte, and the largest block.
  const std::size_t sizes[] = {3, 0, 256, 0, 1, 65535, 17};
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    sent.push_back(Block(Payload(sizes[i], static_cast<int>(i))));
    EXPECT_EQ(host.Exchange(sent.back()), kAck) << "block " << i;
  }
  host.Close();
  ASSERT_TRUE(sim.WaitForSessionsEnded(1, kGuardMs));

  const auto blocks = sim.Blocks();
  ASSERT_EQ(blocks.size(), sent.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(blocks[i].number, static_cast<int>(i));
    EXPECT_EQ(blocks[i].bytes, sent[i]);
    EXPECT_TRUE(blocks[i].answered);
    EXPECT_EQ(blocks[i].reply, kAck);
  }
  EXPECT_EQ(sim.Accepted(), Concat(sent));
  EXPECT_EQ(sim.Received(), Concat(sent));
  const auto sessions = sim.EndedSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].blocksAcknowledged, static_cast<int>(sent.size()));
  EXPECT_EQ(sessions[0].imageBytes, Concat(sent).size());
  EXPECT_FALSE(sessions[0].hungUp);
}

TEST(SimBlocks, BlockArrivingInPiecesIsAnsweredWhenWhole) {
  DeviceSimulator sim;
  StartOrFail(sim);
  Host host;
  Connect(host, sim);

  const Bytes block = Block(Payload(40, 3));
  const std::size_t cuts[] = {0, 1, 2, 30, block.size() - 1, block.size()};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    EXPECT_TRUE(host.Read(1, 10).empty()) << "answered after " << cuts[i] << " bytes";
    ASSERT_TRUE(host.Write(Bytes(block.begin() + cuts[i], block.begin() + cuts[i + 1])));
  }
  EXPECT_EQ(host.Read(1), Bytes{kAck});
  // The next block starts cleanly after the cut-up one.
  EXPECT_EQ(host.Exchange(Block({9})), kAck);
  const auto blocks = sim.Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].bytes, block);
  EXPECT_EQ(blocks[1].bytes, Block({9}));
  EXPECT_EQ(blocks[1].number, 1);
}

TEST(SimBlocks, NegativeRepliesKeepTheBlockNumber) {
  Script script;
  script.naks = {{0, 1}, {2, 2}};
  script.nakByte = kGreeting;  // a negative reply that looks like a greeting
  DeviceSimulator sim(script);
  StartOrFail(sim);
  Host host;
  Connect(host, sim);

  // Every attempt carries different bytes, so that the accepted copy shows.
  Bytes acceptedBlocks;
  std::vector<int> numbers;
  std::vector<uint8_t> replies;
  for (int block = 0; block < 3; ++block) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const Bytes sent = Block(Payload(8, block * 10 + attempt));
      const auto reply = host.Exchange(sent);
      ASSERT_TRUE(reply.has_value());
      numbers.push_back(block);
      replies.push_back(*reply);
      if (*reply == kAck) {
        acceptedBlocks.insert(acceptedBlocks.end(), sent.begin(), sent.end());
        break;
      }
    }
  }
  EXPECT_EQ(replies, (std::vector<uint8_t>{0x42, kAck, kAck, 0x42, 0x42, kAck}));
  const auto blocks = sim.Blocks();
  ASSERT_EQ(blocks.size(), numbers.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].number, numbers[i]) << i;
    EXPECT_EQ(blocks[i].reply, replies[i]) << i;
    EXPECT_TRUE(blocks[i].answered) << i;
  }
  EXPECT_EQ(sim.Accepted(), acceptedBlocks);
}

TEST(SimBlocks, SilentBlockIsNeverAnswered) {
  Script script;
  script.silentAt = 1;
  DeviceSimulator sim(script);
  StartOrFail(sim);
  Host host;
  Connect(host, sim);

  const Bytes first = Block(Payload(4, 1));
  const Bytes second = Block(Payload(6, 2));
  EXPECT_EQ(host.Exchange(first), kAck);
  EXPECT_FALSE(host.Exchange(second, kQuietMs).has_value());
  EXPECT_FALSE(host.Exchange(second, kQuietMs).has_value()) << "answered when sent again";
  host.Close();
  ASSERT_TRUE(sim.WaitForSessionsEnded(1, kGuardMs));

  const auto blocks = sim.Blocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_TRUE(blocks[0].answered);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(blocks[i].number, 1);
    EXPECT_EQ(blocks[i].bytes, second);
    EXPECT_FALSE(blocks[i].answered);
    EXPECT_EQ(blocks[i].reply, 0);
  }
  EXPECT_EQ(sim.Accepted(), first);
  EXPECT_EQ(sim.Received(), Concat({first, second, second}));
}

// Lower bounds only, as above.
TEST(SimBlocks, ReplyDelayAndPacingHoldTheReplyBack) {
  struct Case {
    const char* name;
    int baud;
    int replyDelayMs;
    std::size_t payload;
    Clock::duration atLeast;  // from writing the block to having the reply
  };
  const Case cases[] = {
      {"reply delay", 0, 50, 10, milliseconds(50)},
      // 2 + 478 block bytes and the reply, 10 bits each at 9600 baud: 501 ms.
      {"baud", 9600, 0, 478, milliseconds(501)},
      {"baud and delay", 19200, 30, 94, milliseconds(30 + 50)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.baud = c.baud;
    script.replyDelayMs = c.replyDelayMs;
    DeviceSimulator sim(script);
    StartOrFail(sim);
    Host host;
    Connect(host, sim);
    const auto start = Clock::now();
    EXPECT_EQ(host.Exchange(Block(Payload(c.payload, 1))), kAck);
    EXPECT_GE(Clock::now() - start, c.atLeast);
  }
}

// The device stops taking bytes: once the pseudo-terminal is full, the host's
// writes would block.
TEST(SimBlocks, StopReadingMakesTheHostWriteBlock) {
  Script script;
  script.stopReadingAt = 1;
  DeviceSimulator sim(script);
  StartOrFail(sim);
  Host host;
  Connect(host, sim);
  const Bytes first = Block(Payload(10, 1));
  ASSERT_EQ(host.Exchange(first), kAck);

  const Bytes chunk(1024, 0x5A);
  std::size_t written = 0;
  const std::size_t limit = 4u << 20;
  bool full = false;
  while (written < limit) {
    const ssize_t n = ::write(host.fd(), chunk.data(), chunk.size());
    if (n < 0) {
      full = errno == EAGAIN;
      ASSERT_TRUE(full) << std::strerror(errno);
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(full) << written << " bytes went in without blocking";
  EXPECT_GT(written, 0u);
  EXPECT_EQ(sim.Received(), first);

  host.Close();
  ASSERT_TRUE(sim.WaitForSessionsEnded(1, kGuardMs));
  EXPECT_EQ(sim.Received(), first) << "the device read after it stopped reading";
  ASSERT_EQ(sim.Blocks().size(), 1u);
}

// --- Hang-ups ----------------------------------------------------------------

TEST(SimHangUp, HostSeesTheHangUpWhereTheScriptSays) {
  struct Case {
    const char* name;
    std::function<void(Script&)> setUp;
    std::size_t helloBytes;  // greeting and identity bytes the host gets
    std::size_t replies;     // replies the host gets
    std::size_t received;    // bytes the device took
    std::size_t blocks;      // blocks recorded (the last unanswered unless all replied)
    std::size_t lastBlockSize;
  };
  // The host sends blocks of 12 bytes (10 of payload).
  const Case cases[] = {
      {"before greeting", [](Script& s) { s.hangupBeforeGreeting = true; }, 0, 0, 0, 0, 0},
      {"in identity", [](Script& s) { s.hangupInIdentityAfter = 5; }, 6, 0, 0, 0, 0},
      {"mid-block", [](Script& s) { s.hangupAfterBytes = 12 + 5; }, 30, 1, 17, 2, 5},
      {"in the length", [](Script& s) { s.hangupAfterBytes = 12 + 1; }, 30, 1, 13, 2, 1},
      {"at block", [](Script& s) { s.hangupAtBlock = 1; }, 30, 1, 24, 2, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    c.setUp(script);
    DeviceSimulator sim(script);
    StartOrFail(sim);
    Host host;
    ASSERT_TRUE(host.Open(sim.PortPath()));
    const Bytes hello = host.Read(1 + kIdentitySize);
    EXPECT_EQ(hello.size(), c.helloBytes);
    std::size_t replies = 0;
    for (int i = 0; i < 3 && !host.HungUp(); ++i) {
      if (host.Exchange(Block(Payload(10, i))).has_value()) ++replies;
    }
    EXPECT_TRUE(host.HungUp());
    EXPECT_EQ(replies, c.replies);

    ASSERT_TRUE(sim.WaitForSessionsEnded(1, kGuardMs));
    EXPECT_EQ(sim.Received().size(), c.received);
    const auto blocks = sim.Blocks();
    ASSERT_EQ(blocks.size(), c.blocks);
    if (!blocks.empty()) {
      EXPECT_FALSE(blocks.back().answered);
      EXPECT_EQ(blocks.back().bytes.size(), c.lastBlockSize);
    }
    const auto sessions = sim.EndedSessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].hungUp);
    EXPECT_FALSE(sim.WaitForSessionsEnded(2, kGuardMs)) << "served again after a hang-up";
  }
}

TEST(SimHangUp, BeforeTheGreetingWaitsUntilTheHostCouldSetUpThePort) {
  // A host needs a moment after open() to lock and configure the port; a
  // device that vanished within it makes the port fail to open at all, which
  // is not the fault asked for here (the host waiting for the greeting).
  Script script;
  script.hangupBeforeGreeting = true;
  DeviceSimulator sim(script);
  StartOrFail(sim);
  const int fd = ::open(sim.PortPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  termios t{};
  EXPECT_EQ(::tcgetattr(fd, &t), 0)
      << "hung up while the host was setting up: " << std::strerror(errno);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, kGuardMs), 1);
  EXPECT_NE(p.revents & POLLHUP, 0) << "no hang-up after all";
  uint8_t byte = 0;
  EXPECT_LE(::read(fd, &byte, 1), 0) << "a byte before the hang-up";
  ::close(fd);
  EXPECT_TRUE(sim.WaitForSessionsEnded(1, kGuardMs));
  EXPECT_EQ(sim.Sessions(), 0) << "never greeted";
}

TEST(SimHangUp, UnplugHangsUpAtOnce) {
  DeviceSimulator sim;
  StartOrFail(sim);
  Host host;
  Connect(host, sim);
  ASSERT_EQ(host.Exchange(Block(Payload(3, 1))), kAck);
  sim.Unplug();
  // The master is closed when Unplug returns: the host's very next look sees it.
  pollfd p{host.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_NE(p.revents & POLLHUP, 0);
  uint8_t byte = 0;
  EXPECT_EQ(::write(host.fd(), &byte, 1), -1);
  EXPECT_EQ(errno, EIO);
  sim.Unplug();  // again: nothing left to do
  EXPECT_TRUE(sim.WaitForSessionsEnded(1, kGuardMs));
  ASSERT_EQ(sim.EndedSessions().size(), 1u);
  EXPECT_TRUE(sim.EndedSessions()[0].hungUp);
}

// --- Sessions ------------------------------------------------------------------

TEST(SimSessions, EachOpenIsAFreshSession) {
  DeviceSimulator sim;
  StartOrFail(sim);
  const Bytes first = Block(Payload(10, 1));
  const Bytes cut = Bytes{0, 100, 1, 2, 3};  // announces 100 bytes, brings 3
  const Bytes again = Block(Payload(7, 2));
  {
    Host host;
    Connect(host, sim);
    EXPECT_EQ(host.Exchange(first), kAck);
    ASSERT_TRUE(host.Write(cut));
  }
  ASSERT_TRUE(sim.WaitForSessionsEnded(1, kGuardMs));
  {
    Host host;
    Connect(host, sim);
    EXPECT_EQ(host.Exchange(again), kAck);
  }
  ASSERT_TRUE(sim.WaitForSessionsEnded(2, kGuardMs));

  EXPECT_EQ(sim.Sessions(), 2);
  const auto blocks = sim.Blocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].number, 0);
  EXPECT_EQ(blocks[1].number, 1);
  EXPECT_EQ(blocks[1].bytes, cut);
  EXPECT_FALSE(blocks[1].answered);
  EXPECT_EQ(blocks[2].number, 0);
  EXPECT_EQ(blocks[2].bytes, again);
  EXPECT_EQ(sim.Accepted(), Concat({first, again}));
  EXPECT_EQ(sim.Received(), Concat({first, cut, again}));
  const auto sessions = sim.EndedSessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].blocksAcknowledged, 1);
  EXPECT_EQ(sessions[0].bytesReceived, first.size() + cut.size());
  EXPECT_EQ(sessions[1].blocksAcknowledged, 1);
}

// The host sends two blocks and closes while the device is still waiting to
// answer the first: everything it sent is recorded, nothing as answered.
TEST(SimSessions, HostClosingBeforeTheReplyLosesNoBytes) {
  Script script;
  script.replyDelayMs = 50;
  DeviceSimulator sim(script);
  StartOrFail(sim);
  const Bytes first = Block(Payload(6, 1));
  const Bytes second = Block(Payload(4, 2));
  const Bytes tail = {0, 9, 1};  // a third block, cut short
  {
    Host host;
    Connect(host, sim);
    ASSERT_TRUE(host.Write(Concat({first, second, tail})));
  }
  ASSERT_TRUE(sim.WaitForSessionsEnded(1, kGuardMs));
  EXPECT_EQ(sim.Received(), Concat({first, second, tail}));
  const auto blocks = sim.Blocks();
  ASSERT_EQ(blocks.size(), 3u);
  const Bytes* sent[] = {&first, &second, &tail};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(blocks[i].bytes, *sent[i]) << i;
    EXPECT_EQ(blocks[i].number, 0) << i;
    EXPECT_FALSE(blocks[i].answered) << i;
  }
  EXPECT_TRUE(sim.Accepted().empty());
}

// Bytes the device never read in one session must not reach the next.
TEST(SimSessions, UnreadBytesDoNotReachTheNextSession) {
  Script script;
  script.stopReadingAt = 1;
  DeviceSimulator sim(script);
  StartOrFail(sim);
  const Bytes second = Block(Payload(9, 5));
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    Host host;
    Connect(host, sim);
    const Bytes first = Block(Payload(10, session));
    EXPECT_EQ(host.Exchange(first), kAck);
    ASSERT_TRUE(host.Write(second));
    host.Close();
    ASSERT_TRUE(sim.WaitForSessionsEnded(session + 1, kGuardMs));
    const auto blocks = sim.Blocks();
    ASSERT_EQ(blocks.size(), static_cast<std::size_t>(session + 1));
    EXPECT_EQ(blocks.back().bytes, first);
  }
}

// Replies the host never read are gone when it opens the port again, even a
// negative reply that looks like a greeting.
TEST(SimSessions, UnreadRepliesDoNotReachTheNextSession) {
  Script script;
  script.naks = {{0, 100}};
  script.nakByte = kGreeting;
  DeviceSimulator sim(script);
  StartOrFail(sim);
  {
    Host host;
    Connect(host, sim);
    ASSERT_TRUE(host.Write(Block({1})));
    ASSERT_TRUE(host.Write(Block({2})));
    pollfd p{host.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kGuardMs), 1);  // a reply is waiting, unread
  }
  ASSERT_TRUE(sim.WaitForSessionsEnded(1, kGuardMs));
  Host host;
  Connect(host, sim);
  EXPECT_TRUE(host.Read(1, kQuietMs).empty());
  EXPECT_EQ(host.Exchange(Block({3})), kGreeting);
}

// A host that closes the port and opens it again at once, many times over:
// the close and the next open are microseconds apart, and the device greets
// every session all the same, whatever phase it was in.
TEST(SimSessions, HostReopeningAtOnceIsGreetedEachTime) {
  DeviceSimulator sim;
  StartOrFail(sim);
  constexpr int kReopens = 100;
  Host host;
  ASSERT_TRUE(host.Open(sim.PortPath()));
  for (int session = 0; session <= kReopens; ++session) {
    SCOPED_TRACE(session);
    const Bytes greeting = host.Read(1 + kIdentitySize);
    ASSERT_EQ(greeting.size(), 1 + kIdentitySize)
        << "greeted " << sim.Sessions() << ", ended " << sim.EndedSessions().size();
    ASSERT_EQ(greeting[0], kGreeting);
    if (session == kReopens) break;
    // Every other session ends while the device waits for a block, the
    // others with half a block sent.
    if (session % 2 == 1) {
      ASSERT_TRUE(host.Write({0, 10, 1, 2}));
    }
    host.Close();
    ASSERT_TRUE(host.Open(sim.PortPath()));
  }
  host.Close();
  ASSERT_TRUE(sim.WaitForSessionsEnded(kReopens + 1, kGuardMs));
  EXPECT_EQ(sim.Sessions(), kReopens + 1);
}

// The host opens the port while the device waits for it, then closes it and
// opens it again at once, many times over. The port shows open a moment
// before its open is reported: a device that began counting openers in that
// moment took the host's own open, when it came, for a second opener, and
// missed the close before the quick reopen.
TEST(SimSessions, HostOpeningWhileTheDeviceWaitsThenReopeningAtOnce) {
  DeviceSimulator sim;
  StartOrFail(sim);
  constexpr int kPairs = 200;
  Host host;
  const auto greeted = [&host] {
    const Bytes greeting = host.Read(1 + kIdentitySize);
    return greeting.size() == 1 + kIdentitySize && greeting[0] == kGreeting;
  };
  for (int pair = 0; pair < kPairs; ++pair) {
    SCOPED_TRACE(pair);
    ASSERT_TRUE(sim.WaitForSessionsEnded(2 * pair, kGuardMs));
    ASSERT_TRUE(host.Open(sim.PortPath()));  // the device is waiting for it
    ASSERT_TRUE(greeted()) << "greeted " << sim.Sessions() << ", ended "
                           << sim.EndedSessions().size();
    host.Close();
    ASSERT_TRUE(host.Open(sim.PortPath()));  // at once
    ASSERT_TRUE(greeted()) << "greeted " << sim.Sessions() << ", ended "
                           << sim.EndedSessions().size();
    host.Close();
  }
  ASSERT_TRUE(sim.WaitForSessionsEnded(2 * kPairs, kGuardMs));
  EXPECT_EQ(sim.Sessions(), 2 * kPairs);
}

TEST(SimSessions, WithoutServeAgainOnlyOneSession) {
  Script script;
  script.serveAgain = false;
  DeviceSimulator sim(script);
  StartOrFail(sim);
  {
    Host host;
    Connect(host, sim);
  }
  ASSERT_TRUE(sim.WaitForSessionsEnded(1, kGuardMs));
  Host host;
  ASSERT_TRUE(host.Open(sim.PortPath()));
  EXPECT_TRUE(host.Read(1, kQuietMs).empty());
  EXPECT_EQ(sim.Sessions(), 1);
  EXPECT_FALSE(sim.WaitForSessionsEnded(2, kGuardMs));
}

// --- Resources -------------------------------------------------------------------

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

TEST(SimResources, NoDescriptorOutlivesTheSimulator) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"never started", [] { DeviceSimulator sim; }},
      {"nobody opened the port",
       [] {
         DeviceSimulator sim;
         StartOrFail(sim);
       }},
      {"started twice",
       [] {
         DeviceSimulator sim;
         StartOrFail(sim);
         std::string error;
         EXPECT_FALSE(sim.Start(&error));
         EXPECT_FALSE(error.empty());
       }},
      {"host still connected",
       [] {
         DeviceSimulator sim;
         StartOrFail(sim);
         Host host;
         Connect(host, sim);
       }},
      {"long greeting delay under way",
       [] {
         Script script;
         script.greetDelayMs = 10 * 60 * 1000;  // the destructor must not wait for it
         DeviceSimulator sim(script);
         StartOrFail(sim);
         Host host;
         ASSERT_TRUE(host.Open(sim.PortPath()));
         EXPECT_TRUE(host.Read(1, 20).empty());
       }},
      {"whole session",
       [] {
         DeviceSimulator sim;
         StartOrFail(sim);
         {
           Host host;
           Connect(host, sim);
           EXPECT_EQ(host.Exchange(Block({1, 2})), kAck);
         }
         EXPECT_TRUE(sim.WaitForSessionsEnded(1, kGuardMs));
       }},
      {"unplugged",
       [] {
         DeviceSimulator sim;
         StartOrFail(sim);
         Host host;
         Connect(host, sim);
         sim.Unplug();
       }},
      {"unplugged before anyone opened",
       [] {
         DeviceSimulator sim;
         StartOrFail(sim);
         sim.Unplug();
       }},
      {"scripted hang-up",
       [] {
         Script script;
         script.hangupAtBlock = 0;
         DeviceSimulator sim(script);
         StartOrFail(sim);
         Host host;
         Connect(host, sim);
         EXPECT_FALSE(host.Exchange(Block({1})).has_value());
         EXPECT_TRUE(sim.WaitForSessionsEnded(1, kGuardMs));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = OpenDescriptors();
    ASSERT_GT(before, 0u);
    c.run();
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A device waiting for the host, or for bytes, sleeps in poll rather than
// spinning. A spinning thread would use about as much CPU time as wall time;
// a busy machine can only make it use less, so this cannot fail by noise.
TEST(SimResources, WaitingDeviceDoesNotSpin) {
  struct Case {
    const char* name;
    int stopReadingAt;
    bool connect;
  };
  const Case cases[] = {
      {"waiting for the host to open", -1, false},
      {"waiting for a block", -1, true},
      {"not reading", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.stopReadingAt = c.stopReadingAt;
    DeviceSimulator sim(script);
    StartOrFail(sim);
    Host host;
    if (c.connect) Connect(host, sim);
    const double cpuBefore = ProcessCpuSeconds();
    const auto wallBefore = Clock::now();
    std::this_thread::sleep_for(milliseconds(200));
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    EXPECT_LT(cpu, wall / 4) << "cpu " << cpu << " s in " << wall << " s";
  }
}

}  // namespace
}  // namespace kestrava::sim
