// The simulated device. One thread plays the device side of the master of a
// pseudo-terminal; the host opens the slave like any serial port.
//
// Linux pseudo-terminal behaviour this relies on:
// - While no process has the slave open, poll() on the master reports POLLHUP
//   at once and read() gives EIO. That is how the device notices the host
//   opening the port (POLLHUP goes away) and closing it (POLLHUP comes back).
//   Bytes the host wrote before closing can still be read first.
// - Line settings made on the slave survive its last close, so raw mode is set
//   once at creation and bytes pass unchanged before the host configures it.
// - Bytes the host wrote and the device never read stay in the master's input
//   queue across a close and the next open; so do bytes the device wrote and
//   the host never read, in the slave's queue. Both are flushed at session end.
// - A writer on the slave blocks (EAGAIN when non-blocking) once the master
//   side holds about 20 KiB unread: 20480 bytes with small writes, 22048 with
//   1000-byte writes, 11776 with 4 KiB or larger writes (measured on a 6.x
//   kernel). stopReadingAt relies on that.
// - POLLHUP only shows while no one has the slave open: a host that closes
//   the port and opens it again within microseconds may never show it. Every
//   open and close of the slave is an inotify event, in order, so the device
//   also counts the opens and closes: the session ends when the count drops
//   to 0. The count runs on from one session to the next, and POLLHUP (no one
//   has the slave open) sets it back to 0.
// - Those events and POLLHUP are not in step. An open is reported after the
//   slave is open: POLLHUP is gone a moment before the opener's IN_OPEN is
//   queued, and a device that looks in that moment finds no open counted. A
//   close is reported before the slave is let go: IN_CLOSE is queued a moment
//   before POLLHUP shows. So "no POLLHUP and no open counted" is an open or a
//   close on its way, and the device waits for whichever comes.
// - inotify merges an event with the one before it when that one is identical
//   and still unread: two opens close together count as one.
// - Closing the master hangs up the slave: the host reads 0 bytes or gets EIO,
//   its writes fail with EIO, and bytes it had not read yet are discarded.
#include "sim/DeviceSimulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrava::sim {
namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// While the slave is closed the master reports POLLHUP without waiting, so
// between the slave's open and close events the device checks for the host's
// open at this interval.
constexpr auto kOpenCheckInterval = std::chrono::milliseconds(2);

// How long "no POLLHUP and no open counted" may last before the device takes
// it for a host whose open it cannot count (merged with another open).
constexpr auto kUncountedOpenWait = std::chrono::milliseconds(50);

// A hang-up discards what the host has not read yet, so before hanging up
// right after sending, the device gives the host this long to read it.
constexpr auto kSettleBeforeHangUp = std::chrono::milliseconds(50);

// Sent before the greeting: anything but the greeting byte, its neighbours included.
constexpr std::array<uint8_t, 8> kNoise = {0x00, 0xFF, 0x55, 0xAA, 0x41, 0x43, 0x13, 0x7E};

std::string SystemError(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

IdentityRecord IdentityRecordOf(const Script& script) {
  IdentityRecord record{};
  const auto put = [&record](IdentityField field, const std::string& text) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(field.length); ++i) {
      record[static_cast<std::size_t>(field.offset) + i] =
          i < text.size() ? static_cast<uint8_t>(text[i]) : uint8_t{' '};
    }
  };
  put({0, 11}, "KV-DEVSIM01");
  put(kVersionField, script.version);
  put({16, 5}, "HW-02");
  put(kSerialField, script.serial);
  return record;
}

struct DeviceSimulator::Impl {
  // Why a wait on the master ended.
  enum class Wake {
    Ready,        // the events asked for
    Deadline,     // the deadline passed
    HostClosed,   // the host closed the port (nothing left to read)
    HangUp,       // the script says hang up now
    Interrupted,  // Unplug, the destructor, or a failing poll
  };
  enum class Outcome { HostClosed, HungUp, Stopped };

  explicit Impl(Script s) : script(std::move(s)) {}

  const Script script;

  // Set by Start before the thread runs. The device thread owns `master`
  // while it runs; it closes it (under the mutex) when it hangs up.
  std::string portPath;
  int master = -1;
  int wakeRead = -1;  // readable once the thread must stop or hang up
  int wakeWrite = -1;
  int openWatch = -1;  // inotify: every open and close of the slave
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool started = false;
  bool finished = true;  // no device thread (yet, or any more)
  bool unplugRequested = false;
  std::vector<uint8_t> received;
  std::vector<uint8_t> accepted;
  std::vector<ReceivedBlock> blocks;
  int greetedSessions = 0;
  std::vector<SessionSummary> ended;

  // Device thread only. Who has the slave open, from its open and close
  // events: a count that runs on across sessions (never < 0).
  int openers = 0;
  // The current session.
  bool hostLeft = false;  // a close left that count at 0 since the session began
  SessionSummary current;
  std::size_t sessionBytes = 0;
  TimePoint wire{};  // when the line is free again, in either direction (with baud > 0)
  bool inBlocks = false;
  bool stoppedReading = false;
  int blockNumber = 0;
  std::map<int, int> naksSent;
  std::vector<uint8_t> pending;  // the block being received
  TimePoint pendingStart{};      // when its first byte was seen

  void Signal() const {
    const char byte = 1;
    if (::write(wakeWrite, &byte, 1) < 0) {
      // The pipe holds one byte at least; nothing else can fail here.
    }
  }

  // --- Waiting -------------------------------------------------------------

  // Waits for `events` on the master (0: only for the host closing it), until
  // `deadline` if given.
  Wake Wait(short events, const TimePoint* deadline) {
    for (;;) {
      timespec left{};
      timespec* timeout = nullptr;
      if (deadline) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now()).count();
        if (ns <= 0) return Wake::Deadline;
        left.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        timeout = &left;
      }
      if (hostLeft) return Wake::HostClosed;
      pollfd fds[3] = {{master, events, 0}, {wakeRead, POLLIN, 0}, {openWatch, POLLIN, 0}};
      const int n = ::ppoll(fds, 3, timeout, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Wake::Interrupted;
      }
      if (fds[1].revents != 0) return Wake::Interrupted;
      // A close is queued before the hang-up shows: with POLLHUP in fds[0],
      // fds[2] is ready too, and its events are counted here first.
      if (fds[2].revents != 0 && CountOpeners()) return Wake::HostClosed;
      if ((fds[0].revents & events) != 0) return Wake::Ready;
      if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        NoOneHasTheSlave();
        return Wake::HostClosed;
      }
    }
  }

  // Takes the opens and closes of the slave reported since the last look into
  // `openers`; true when the host has left (a close left the count at 0).
  // The count is never reset when a session begins: the host's own open may
  // still be on its way then, and a count restarted at 1 would take that open
  // for a second opener and wait for a close that never comes.
  bool CountOpeners() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(openWatch, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_OPEN) != 0) ++openers;
        if ((event->mask & IN_CLOSE) != 0) {
          // Below 0 only after two opens were merged into one event.
          openers = std::max(openers - 1, 0);
          if (openers == 0) hostLeft = true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return hostLeft;
  }

  // POLLHUP: no one has the slave open. The closes before it were queued
  // before it showed and are counted by the caller first (events that came
  // later are left for the next look); two closes merged into one would
  // otherwise keep the count up.
  void NoOneHasTheSlave() {
    openers = 0;
    hostLeft = true;
  }

  // Waits for the host to open the slave: an open is counted and POLLHUP is
  // gone. A master without a slave reports POLLHUP at once, so while it does
  // the device waits for the slave's events, looking again at an interval.
  Wake WaitForOpen() {
    TimePoint uncountedSince{};  // since when neither POLLHUP nor an open was seen
    for (;;) {
      CountOpeners();
      pollfd port{master, POLLIN, 0};
      if (::poll(&port, 1, 0) < 0 && errno != EINTR) return Wake::Interrupted;
      const bool noOne = (port.revents & POLLHUP) != 0;
      if (noOne) {
        NoOneHasTheSlave();
        // Left over from a host that came and went between two checks.
        if ((port.revents & POLLIN) != 0) ::tcflush(master, TCIFLUSH);
        uncountedSince = TimePoint{};
      } else if (openers > 0) {
        return Wake::Ready;
      } else if (uncountedSince == TimePoint{}) {
        uncountedSince = Clock::now();
      } else if (Clock::now() - uncountedSince >= kUncountedOpenWait) {
        return Wake::Ready;
      }
      // Without POLLHUP the master is polled for it; with it, it would
      // report it again at once.
      pollfd fds[3] = {{wakeRead, POLLIN, 0}, {openWatch, POLLIN, 0}, {master, 0, 0}};
      const auto wait = noOne ? kOpenCheckInterval
                              : std::chrono::duration_cast<std::chrono::milliseconds>(
                                    uncountedSince + kUncountedOpenWait - Clock::now()) +
                                    std::chrono::milliseconds(1);
      const int n = ::poll(fds, noOne ? 2 : 3, static_cast<int>(wait.count()));
      if (n < 0 && errno != EINTR) return Wake::Interrupted;
      if (n > 0 && fds[0].revents != 0) return Wake::Interrupted;
    }
  }

  // --- Receiving -----------------------------------------------------------

  struct Got {
    std::size_t n = 0;
    bool closed = false;       // the host closed the port and nothing is left
    bool budgetSpent = false;  // hangupAfterBytes reached
  };

  // Reads at most `max` bytes (fewer if the hang-up point comes first) and
  // records them.
  Got ReadSome(uint8_t* into, std::size_t max) {
    Got got;
    if (script.hangupAfterBytes >= 0) {
      const auto budget = static_cast<std::size_t>(script.hangupAfterBytes);
      if (sessionBytes >= budget) {
        got.budgetSpent = true;
        return got;
      }
      max = std::min(max, budget - sessionBytes);
    }
    const ssize_t n = ::read(master, into, max);
    if (n > 0) {
      got.n = static_cast<std::size_t>(n);
      sessionBytes += got.n;
      current.bytesReceived += got.n;
      {
        std::lock_guard lock(mutex);
        received.insert(received.end(), into, into + got.n);
      }
      got.budgetSpent = script.hangupAfterBytes >= 0 &&
                        sessionBytes == static_cast<std::size_t>(script.hangupAfterBytes);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      got.closed = true;  // EIO once the slave is closed and drained
    }
    return got;
  }

  // Waits until `deadline` (or the end of the session when null), reading and
  // recording whatever the host sends outside blocks.
  Wake Idle(const TimePoint* deadline) {
    std::array<uint8_t, 4096> buffer;
    for (;;) {
      const Wake wake = Wait(POLLIN, deadline);
      if (wake != Wake::Ready) return wake;
      const Got got = ReadSome(buffer.data(), buffer.size());
      if (got.budgetSpent) return Wake::HangUp;
      if (got.closed) return Wake::HostClosed;
    }
  }

  bool PendingComplete() const {
    return pending.size() >= 2 &&
           pending.size() == 2u + (std::size_t{pending[0]} << 8) + pending[1];
  }

  // Reads one whole block into `pending`; reads no byte beyond it.
  Wake ReceiveBlock() {
    pending.clear();
    std::size_t need = 2;
    // A block's first bytes come only after the host had the last reply, so
    // the device waits before reading them; the rest of a block has mostly
    // come with them, so it reads first and waits only when nothing is there.
    bool waitFirst = true;
    while (pending.size() < need) {
      if (waitFirst) {
        const Wake wake = Wait(POLLIN, nullptr);
        if (wake != Wake::Ready) return wake;
      }
      const std::size_t have = pending.size();
      pending.resize(need);
      const Got got = ReadSome(pending.data() + have, need - have);
      pending.resize(have + got.n);
      if (have == 0 && got.n > 0) pendingStart = Clock::now();
      if (need == 2 && pending.size() == 2) need += (std::size_t{pending[0]} << 8) + pending[1];
      if (got.budgetSpent) return Wake::HangUp;
      if (got.closed) return Wake::HostClosed;
      waitFirst = got.n == 0;
    }
    return Wake::Ready;
  }

  // --- Sending -------------------------------------------------------------

  std::chrono::nanoseconds WireTime(std::size_t bytes) const {
    const long long baud = script.baud;
    return std::chrono::nanoseconds((static_cast<long long>(bytes) * 10'000'000'000LL + baud - 1) /
                                    baud);
  }

  // A byte sent after the line was idle starts now. Bytes that follow one
  // another start where the previous one ended, whenever the thread got to
  // send it, so that wake-up latencies do not add up.
  void LineIdleUntilNow() { wire = std::max(wire, Clock::now()); }

  // With pacing, waits until one more byte has crossed the line. `listening`:
  // keep reading what the host sends meanwhile (before the blocks begin).
  Wake PaceOneByte(bool listening) {
    if (script.baud <= 0) return Wake::Ready;
    wire += WireTime(1);
    const TimePoint until = wire;
    const Wake wake = listening ? Idle(&until) : Wait(0, &until);
    return wake == Wake::Deadline ? Wake::Ready : wake;
  }

  Wake WriteByte(uint8_t byte) {
    for (;;) {
      const ssize_t n = ::write(master, &byte, 1);
      if (n == 1) return Wake::Ready;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The host is not reading and its input queue is full.
        const Wake wake = Wait(POLLOUT, nullptr);
        if (wake != Wake::Ready) return wake;
        continue;
      }
      return Wake::HostClosed;
    }
  }

  Wake Send(uint8_t byte) {
    const Wake wake = PaceOneByte(true);
    return wake == Wake::Ready ? WriteByte(byte) : wake;
  }

  // --- Recording -----------------------------------------------------------

  void RecordPending(bool answered, uint8_t reply) {
    const bool ack = answered && reply == kAck;
    {
      std::lock_guard lock(mutex);
      blocks.push_back(
          ReceivedBlock{blockNumber, pending, answered ? reply : uint8_t{0}, answered});
      if (ack) accepted.insert(accepted.end(), pending.begin(), pending.end());
    }
    if (ack) {
      ++current.blocksAcknowledged;
      current.imageBytes += pending.size();
      ++blockNumber;
    }
    pending.clear();
  }

  // A block cut short by the end of the session is recorded as it is.
  void RecordUnfinishedBlock() {
    if (inBlocks && !pending.empty()) RecordPending(false, 0);
  }

  void EndSession(bool hungUp) {
    current.hungUp = hungUp;
    std::lock_guard lock(mutex);
    ended.push_back(current);
    changed.notify_all();
  }

  void CloseMaster() {
    std::lock_guard lock(mutex);
    CloseFd(master);
    changed.notify_all();
  }

  // --- Ending a session ----------------------------------------------------

  Outcome HangUpNow() {
    RecordUnfinishedBlock();
    CloseMaster();
    EndSession(true);
    return Outcome::HungUp;
  }

  Outcome HostClosed() {
    if (!stoppedReading) {
      // Whatever the host wrote before closing is still there to read.
      if (inBlocks && PendingComplete()) RecordPending(false, 0);
      std::array<uint8_t, 4096> buffer;
      for (;;) {
        const Got got = ReadSome(buffer.data(), buffer.size());
        for (std::size_t i = 0; inBlocks && i < got.n; ++i) {
          pending.push_back(buffer[i]);
          if (PendingComplete()) RecordPending(false, 0);
        }
        if (got.budgetSpent) return HangUpNow();
        if (got.closed || got.n == 0) break;
      }
    }
    RecordUnfinishedBlock();
    // Nothing of this session may reach the next one, either way.
    ::tcflush(master, TCIFLUSH);
    DiscardUnreadOutput();
    EndSession(false);
    return Outcome::HostClosed;
  }

  // Bytes the device sent and the host never read stay in the slave's queue
  // while the master is open, and the next opener would get them first; a
  // serial port drops them when it is closed. Flushing that queue takes the
  // slave itself, so it is opened for a moment here, between sessions.
  // It is opened for reading only: its close is then IN_CLOSE_NOWRITE, which
  // inotify never merges with a host's IN_CLOSE_WRITE.
  void DiscardUnreadOutput() {
    CountOpeners();  // an open of the host's still unread would merge with this one
    const int slave = ::open(portPath.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) return;  // e.g. EBUSY: a new host already holds it exclusively
    ::tcflush(slave, TCIFLUSH);
    ::close(slave);
  }

  Outcome Finish(Wake wake) {
    switch (wake) {
      case Wake::HostClosed:
        return HostClosed();
      case Wake::HangUp:
        return HangUpNow();
      default: {
        bool unplug = false;
        {
          std::lock_guard lock(mutex);
          unplug = unplugRequested;
        }
        return unplug ? HangUpNow() : Outcome::Stopped;
      }
    }
  }

  // --- The session ---------------------------------------------------------

  Outcome Serve() {
    // The host has the port open now. Closes counted before are over (the
    // previous host's, the device's own between sessions); the count of
    // openers runs on.
    hostLeft = false;
    current = {};
    sessionBytes = 0;
    wire = TimePoint{};
    inBlocks = false;
    stoppedReading = false;
    blockNumber = 0;
    naksSent.clear();
    pending.clear();

    if (script.hangupBeforeGreeting || script.hangupAfterBytes == 0) {
      // The host's open() shows here before it has locked and configured the
      // port; a hang-up in between makes the port fail to open instead of
      // losing a device the host is waiting for. Give it time to get there.
      const TimePoint until = Clock::now() + kSettleBeforeHangUp;
      if (const Wake wake = Idle(&until); wake != Wake::Deadline) return Finish(wake);
      return HangUpNow();
    }
    if (script.greetDelayMs > 0) {
      const TimePoint until = Clock::now() + std::chrono::milliseconds(script.greetDelayMs);
      if (const Wake wake = Idle(&until); wake != Wake::Deadline) return Finish(wake);
    }
    LineIdleUntilNow();
    for (std::size_t i = 0; i < script.noiseBytes; ++i) {
      if (const Wake wake = Send(kNoise[i % kNoise.size()]); wake != Wake::Ready) {
        return Finish(wake);
      }
    }
    // A device that never greets may still send (at the wrong speed, say).
    if (!script.greet) return Finish(Idle(nullptr));

    if (const Wake wake = PaceOneByte(true); wake != Wake::Ready) return Finish(wake);
    current.greeted = true;
    {
      std::lock_guard lock(mutex);
      ++greetedSessions;
    }
    if (const Wake wake = WriteByte(kGreeting); wake != Wake::Ready) return Finish(wake);

    const auto record = IdentityRecordOf(script);
    const auto count = static_cast<std::size_t>(std::clamp(script.identityBytes, 0, kIdentitySize));
    for (std::size_t i = 0;; ++i) {
      if (script.hangupInIdentityAfter >= 0 &&
          i == static_cast<std::size_t>(script.hangupInIdentityAfter)) {
        const TimePoint until = Clock::now() + kSettleBeforeHangUp;
        if (const Wake wake = Idle(&until); wake != Wake::Deadline) return Finish(wake);
        return HangUpNow();
      }
      if (i == count) break;
      if (script.identityChunkDelayMs > 0) {
        const TimePoint until =
            Clock::now() + std::chrono::milliseconds(script.identityChunkDelayMs);
        if (const Wake wake = Idle(&until); wake != Wake::Deadline) return Finish(wake);
        LineIdleUntilNow();
      }
      if (const Wake wake = Send(record[i]); wake != Wake::Ready) return Finish(wake);
    }
    // A short record is a device that was cut off mid-identity and then
    // carries on: it still takes blocks.

    inBlocks = true;
    return ServeBlocks();
  }

  Outcome ServeBlocks() {
    for (;;) {
      if (blockNumber == script.stopReadingAt) {
        stoppedReading = true;
        return Finish(Wait(0, nullptr));
      }
      if (const Wake wake = ReceiveBlock(); wake != Wake::Ready) return Finish(wake);

      if (script.baud > 0) {
        // The last byte arrives when the whole block has crossed the line.
        wire = std::max(wire, pendingStart) + WireTime(pending.size());
        const TimePoint until = wire;
        if (const Wake wake = Wait(0, &until); wake != Wake::Deadline) return Finish(wake);
      }
      if (blockNumber == script.hangupAtBlock) return HangUpNow();
      if (blockNumber == script.silentAt) {
        RecordPending(false, 0);
        continue;
      }

      uint8_t reply = kAck;
      const auto naks = script.naks.find(blockNumber);
      if (naks != script.naks.end() && naksSent[blockNumber] < naks->second) {
        reply = script.nakByte;
        ++naksSent[blockNumber];
      }
      if (script.replyDelayMs > 0) {
        const auto delay = std::chrono::milliseconds(script.replyDelayMs);
        const TimePoint until = script.baud > 0 ? (wire += delay) : Clock::now() + delay;
        if (const Wake wake = Wait(0, &until); wake != Wake::Deadline) return Finish(wake);
      }
      if (const Wake wake = PaceOneByte(false); wake != Wake::Ready) return Finish(wake);
      // Recorded before the reply goes out, so that a host that has the reply
      // also finds the block recorded.
      RecordPending(true, reply);
      if (const Wake wake = WriteByte(reply); wake != Wake::Ready) return Finish(wake);
    }
  }

  void Run() {
#ifdef __linux__
    // Paced sleeps end within a microsecond of their deadline, not 50 us late.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    for (;;) {
      if (WaitForOpen() != Wake::Ready) {
        std::unique_lock lock(mutex);
        if (unplugRequested) {
          lock.unlock();
          CloseMaster();
        }
        break;
      }
      if (Serve() != Outcome::HostClosed || !script.serveAgain) break;
    }
    std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
  }
};

DeviceSimulator::DeviceSimulator(Script script)
    : impl_(std::make_unique<Impl>(std::move(script))) {}

DeviceSimulator::~DeviceSimulator() {
  if (impl_->thread.joinable()) {
    impl_->Signal();
    impl_->thread.join();
  }
  CloseFd(impl_->master);
  CloseFd(impl_->wakeRead);
  CloseFd(impl_->wakeWrite);
  CloseFd(impl_->openWatch);
}

bool DeviceSimulator::Start(std::string* error) {
  Impl& d = *impl_;
  const auto fail = [&](std::string text) {
    CloseFd(d.master);
    CloseFd(d.wakeRead);
    CloseFd(d.wakeWrite);
    CloseFd(d.openWatch);
    if (error) *error = std::move(text);
    return false;
  };
  {
    std::lock_guard lock(d.mutex);
    if (d.started) {
      if (error) *error = "the simulator has been started already";
      return false;
    }
  }
  if (d.script.baud < 0) return fail("baud must not be negative");

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(SystemError("pipe2", errno));
  d.wakeRead = pipeFds[0];
  d.wakeWrite = pipeFds[1];

  d.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (d.master < 0) return fail(SystemError("posix_openpt", errno));
  if (::grantpt(d.master) != 0) return fail(SystemError("grantpt", errno));
  if (::unlockpt(d.master) != 0) return fail(SystemError("unlockpt", errno));
  char name[128];
  if (const int err = ::ptsname_r(d.master, name, sizeof name); err != 0) {
    return fail(SystemError("ptsname_r", err));
  }
  const int flags = ::fcntl(d.master, F_GETFL);
  if (flags < 0 || ::fcntl(d.master, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(SystemError("fcntl", errno));
  }

  // Raw mode on the slave now: it stays after this close, so bytes pass
  // unchanged even before the host sets the port up. This close also makes
  // the master report POLLHUP until the host opens the port.
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave < 0) return fail(SystemError(name, errno));
  termios tio{};
  bool ok = ::tcgetattr(slave, &tio) == 0;
  if (ok) {
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&tio, B38400);
    ::cfsetospeed(&tio, B38400);
    ok = ::tcsetattr(slave, TCSANOW, &tio) == 0;
  }
  const int err = errno;
  // Only a process that leads no group may start a session; one that leads
  // its session already keeps it.
  const bool controlling =
      !ok || !d.script.controllingTerminal ||
      ((::getsid(0) == ::getpid() || ::setsid() >= 0) && ::ioctl(slave, TIOCSCTTY, 0) == 0);
  const int controllingErr = errno;
  ::close(slave);
  if (!ok) return fail(SystemError("setting raw mode on the slave", err));
  if (!controlling) {
    return fail(SystemError("taking the port as controlling terminal", controllingErr));
  }

  // Watched from here on, after the device's own open above: no host knows
  // the port's name yet.
  d.openWatch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (d.openWatch < 0) return fail(SystemError("inotify_init1", errno));
  if (::inotify_add_watch(d.openWatch, name, IN_OPEN | IN_CLOSE) < 0) {
    return fail(SystemError("inotify_add_watch", errno));
  }

  {
    std::lock_guard lock(d.mutex);
    d.portPath = name;
    d.finished = false;
    d.started = true;
  }
  try {
    d.thread = std::thread([&d] { d.Run(); });
  } catch (const std::system_error& e) {
    std::lock_guard lock(d.mutex);
    d.finished = true;
    d.started = false;
    d.portPath.clear();
    return fail(std::string("starting the device thread: ") + e.what());
  }
  return true;
}

std::string DeviceSimulator::PortPath() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->portPath;
}

void DeviceSimulator::Unplug() {
  Impl& d = *impl_;
  std::unique_lock lock(d.mutex);
  if (d.master < 0) return;
  if (!d.finished) {
    // The device thread closes the master itself, so that it is never closed
    // under a poll that is still using it.
    d.unplugRequested = true;
    d.Signal();
    d.changed.wait(lock, [&d] { return d.master < 0 || d.finished; });
  }
  CloseFd(d.master);
}

std::vector<uint8_t> DeviceSimulator::Received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<uint8_t> DeviceSimulator::Accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::vector<ReceivedBlock> DeviceSimulator::Blocks() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->blocks;
}

int DeviceSimulator::Sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->greetedSessions;
}

std::vector<SessionSummary> DeviceSimulator::EndedSessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended;
}

bool DeviceSimulator::WaitForSessionsEnded(int n, int timeoutMs) const {
  const Impl& d = *impl_;
  std::unique_lock lock(d.mutex);
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  const auto enough = [&d, n] { return static_cast<int>(d.ended.size()) >= n; };
  d.changed.wait_until(lock, deadline, [&] { return enough() || d.finished; });
  return enough();
}

}  // namespace kestrava::sim
