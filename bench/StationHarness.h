// Pieces of kestrava-bench-station: a station as a child process whose --json
// events are read as they come; simulated devices that arrive in a watched
// folder as links to their pseudo-terminals, as udev links USB adapters; and
// the moment each port is opened, which the device's side sees through
// inotify on the pseudo-terminal (IN_OPEN), so that the station needs no hook
// of its own to be timed.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/BenchCommon.h"
#include "sim/DeviceSimulator.h"

namespace kestrava::bench {

using json = nlohmann::json;

// Something the benchmark waits for, with the moment it was seen here.
struct Happening {
  enum class Kind {
    Event,   // a station event (one --json line)
    Opened,  // a watched port was opened
    Ended,   // the station's output ended
  };
  Kind kind = Kind::Event;
  Clock::time_point at{};
  json event;      // Event
  int watch = -1;  // Opened: the id OpenWatch::Watch gave
};

// Happenings from several threads, in the order they came.
class Inbox {
 public:
  void Put(Happening happening);
  // The next one; nullopt once `deadline` has passed with none.
  std::optional<Happening> Take(Clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Happening> queue_;
};

// Tells the inbox of every open of a watched path, whoever opens it.
class OpenWatch {
 public:
  explicit OpenWatch(Inbox& inbox);
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Before the path is made known to anyone who may open it; -1 on failure.
  int Watch(const std::string& path);
  void Forget(int watch);

 private:
  int fd_ = -1;
  int stopFd_ = -1;
  std::thread thread_;
};

// A program run as a child with its standard output read line by line as
// JSON into the inbox; standard error is the benchmark's. With `heldReport`
// the child gets a pipe as descriptor 3 on which it answers SIGUSR1 with the
// bytes it holds through operator new (bench/HeldReport.cpp).
class JsonChild {
 public:
  JsonChild(const std::vector<std::string>& args, Inbox& inbox, bool heldReport = false);
  ~JsonChild();  // kills a child still running
  JsonChild(const JsonChild&) = delete;
  JsonChild& operator=(const JsonChild&) = delete;

  bool started() const { return pid_ > 0; }
  // SIGINT, then its exit code (128 + the signal when one ended it).
  int Stop();

  // Of the running child: open descriptors, threads, resident KiB (VmRSS),
  // and the bytes it holds through new (-1 without heldReport).
  int Descriptors() const;
  int Threads() const;
  long ResidentKiB() const;
  long HeldBytes();

 private:
  pid_t pid_ = -1;
  int heldFd_ = -1;
  std::thread reader_;
};

// A simulated device in a slot: its own pseudo-terminal, linked into the
// folder when it arrives.
class SlotDevice {
 public:
  SlotDevice(const sim::Script& script, std::string link);
  ~SlotDevice();  // leaves, if it has not
  SlotDevice(const SlotDevice&) = delete;
  SlotDevice& operator=(const SlotDevice&) = delete;

  // Starts the device, has `watch` told of the port's opens, then makes the
  // link; false with `error` when one of them fails.
  bool Arrive(OpenWatch& watch, std::string* error);
  // As udev does it: the link goes, and the line hangs up.
  void Leave();

  sim::DeviceSimulator& device() { return device_; }
  int watch() const { return watch_; }
  Clock::time_point linkedAt() const { return linkedAt_; }

 private:
  sim::DeviceSimulator device_;
  std::string link_;
  OpenWatch* openWatch_ = nullptr;
  int watch_ = -1;
  bool linked_ = false;
  Clock::time_point linkedAt_{};
};

// What the station said of one slot so far.
struct SlotTally {
  int appeared = 0;
  int started = 0;
  int ended = 0;
  int emptied = 0;
  json lastEnded;                  // the last attempt_ended event
  Clock::time_point endedAt{};     // when it was seen here
  std::vector<std::string> story;  // "appeared", "started", a result, "emptied", ...
};

// Takes what comes to the inbox and keeps count, per slot and per watched
// port, for the benchmark to wait on.
class Follower {
 public:
  explicit Follower(Inbox& inbox) : inbox_(inbox) {}

  // Takes happenings until `done` holds: false when the station's output
  // ended or `seconds` passed first.
  bool Until(const std::function<bool()>& done, double seconds = 120);

  // When the port with this watch was first opened, once it was.
  std::optional<Clock::time_point> OpenedAt(int watch) const;
  SlotTally& Slot(const std::string& name) { return slots_[name]; }
  const std::map<std::string, SlotTally>& slots() const { return slots_; }
  // The last event of all (the totals, once the station has ended).
  const json& last() const { return last_; }
  // Its "event": "station_ready", "totals", ...; "" before the first.
  std::string lastKind() const { return last_.is_object() ? last_.value("event", "") : ""; }
  bool ended() const { return ended_; }

 private:
  void Take(const Happening& happening);

  Inbox& inbox_;
  bool ended_ = false;
  std::map<int, Clock::time_point> opened_;
  std::map<std::string, SlotTally> slots_;
  json last_;
};

// The SHA-256 of a file's bytes, as sha256sum gives it ("" when unreadable).
std::string FileSha256(const std::string& path);

// Milliseconds, for the figures.
double Ms(Clock::duration d);

// "median 1.23 ms, p90 2.34 ms, p99 3.45 ms, max 5.67 ms (N)"
std::string Distribution(const std::vector<double>& ms);

}  // namespace kestrava::bench
