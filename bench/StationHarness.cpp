/*
 * Times a station process from outside: the threads of OpenWatch and JsonChild stamp what they see
 * and put it into a shared Inbox, and a Follower on the waiting thread turns that queue into
 * tallies. A SlotDevice's watch id is the key under which Follower keeps the port's first open.
 * Both threads hold a reference to the Inbox, so it must outlive them; an OpenWatch must likewise
 * outlive a SlotDevice that has not left. Follower has no lock and belongs to one thread.
 */
#include "bench/StationHarness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "image/Sha256.h"

extern char** environ;

namespace kestrava::bench {
namespace {

int CountEntries(const std::string& folder) {
  int count = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) count += e->d_name[0] != '.';
    closedir(d);
  }
  return count;
}

}  // namespace

void Inbox::Put(Happening happening) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(happening));
  }
  arrived_.notify_one();
}

std::optional<Happening> Inbox::Take(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before the first wait, so a happening already queued is returned even
  // when the deadline has passed.
  if (!arrived_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
    return std::nullopt;
  }
  Happening next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

OpenWatch::OpenWatch(Inbox& inbox)
    : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), stopFd_(eventfd(0, EFD_CLOEXEC)) {
  thread_ = std::thread([this, &inbox] {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // Taken before anything else: this is the moment the open is timed by.
      const Clock::time_point now = Clock::now();
      if (fds[1].revents != 0) return;
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      // One read can bring several records, each a header plus `len` bytes of name, and they share
      // one time. Records without IN_OPEN, such as the notice that a watch was removed, are passed
      // over.
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_OPEN) inbox.Put({Happening::Kind::Opened, now, {}, e->wd});
      }
    }
  });
}

OpenWatch::~OpenWatch() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(stopFd_, &one, sizeof one);
  // Joined before the descriptors are closed, so the thread cannot poll a number that has been
  // closed or given to another file.
  thread_.join();
  close(fd_);
  close(stopFd_);
}

int OpenWatch::Watch(const std::string& path) {
  return inotify_add_watch(fd_, path.c_str(), IN_OPEN);
}

void OpenWatch::Forget(int watch) {
  // The kernel drops the watch itself once the pseudo-terminal has gone.
  if (watch >= 0) inotify_rm_watch(fd_, watch);
}

JsonChild::JsonChild(const std::vector<std::string>& args, Inbox& inbox, bool heldReport) {
  int out[2] = {-1, -1};
  int held[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || (heldReport && pipe2(held, O_CLOEXEC) != 0)) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (heldReport) posix_spawn_file_actions_adddup2(&actions, held[1], 3);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go, or the reader would not see the end of the
  // output. After a failed spawn no writer is left, so the reader reports Ended straight away.
  close(out[1]);
  if (heldReport) {
    close(held[1]);
    heldFd_ = held[0];
  }
  reader_ = std::thread([&inbox, fd = out[0]] {
    std::FILE* in = fdopen(fd, "r");
    char* line = nullptr;
    std::size_t capacity = 0;
    while (in != nullptr && getline(&line, &capacity, in) >= 0) {
      const Clock::time_point now = Clock::now();
      json event = json::parse(line, nullptr, false);
      if (!event.is_discarded()) inbox.Put({Happening::Kind::Event, now, std::move(event), -1});
    }
    std::free(line);
    if (in != nullptr) std::fclose(in);
    inbox.Put({Happening::Kind::Ended, Clock::now(), {}, -1});
  });
}

JsonChild::~JsonChild() {
  // Killing comes before the join, since the reader ends only when the child's output does. Stop
  // sets pid_ to -1, so a child already reaped is not signalled again.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (heldFd_ >= 0) close(heldFd_);
}

int JsonChild::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGINT);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // The reader drains the pipe to its end, so the last events and Ended are in the inbox when Stop
  // returns.
  if (reader_.joinable()) reader_.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int JsonChild::Descriptors() const {
  return CountEntries("/proc/" + std::to_string(pid_) + "/fd");
}

int JsonChild::Threads() const {
  return CountEntries("/proc/" + std::to_string(pid_) + "/task");
}

long JsonChild::ResidentKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long JsonChild::HeldBytes() {
  if (heldFd_ < 0 || pid_ <= 0) return -1;
  // The signal ends a program that has no handler for it, so heldReport belongs only with a child
  // that has HeldReport.cpp built in.
  kill(pid_, SIGUSR1);
  std::string text;
  for (;;) {
    pollfd ready{heldFd_, POLLIN, 0};
    if (poll(&ready, 1, 5000) <= 0) return -1;
    char c = 0;
    if (read(heldFd_, &c, 1) != 1) return -1;
    if (c == '\n') break;
    text += c;
  }
  return std::strtol(text.c_str(), nullptr, 10);
}

SlotDevice::SlotDevice(const sim::Script& script, std::string link)
    : device_(script), link_(std::move(link)) {}

SlotDevice::~SlotDevice() {
  Leave();
}

bool SlotDevice::Arrive(OpenWatch& watch, std::string* error) {
  if (!device_.Start(error)) return false;
  openWatch_ = &watch;
  // The port is watched before the link exists, so an open that follows the link is not missed.
  watch_ = watch.Watch(device_.PortPath());
  if (watch_ < 0) {
    *error = "cannot watch " + device_.PortPath() + ": " + std::strerror(errno);
    return false;
  }
  // Taken before the link is made, so that an open through it cannot seem to come earlier; the
  // symlink call itself is part of the measured delay.
  linkedAt_ = Clock::now();
  if (symlink(device_.PortPath().c_str(), link_.c_str()) != 0) {
    *error = "cannot create " + link_ + ": " + std::strerror(errno);
    return false;
  }
  linked_ = true;
  return true;
}

void SlotDevice::Leave() {
  // The flag keeps a second call, such as the destructor's after an explicit Leave, from removing
  // a link of the same name that another device has made since.
  if (linked_) unlink(link_.c_str());
  linked_ = false;
  device_.Unplug();
  if (openWatch_ != nullptr) openWatch_->Forget(watch_);
  openWatch_ = nullptr;
}

bool Follower::Until(const std::function<bool()>& done, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  // `done` is tried before anything is taken, so a condition already met returns true even after
  // the output has ended. The deadline covers the whole wait and is not renewed by each happening.
  while (!done()) {
    if (ended_) return false;
    const std::optional<Happening> next = inbox_.Take(deadline);
    if (!next) return false;
    Take(*next);
  }
  return true;
}

std::optional<Clock::time_point> Follower::OpenedAt(int watch) const {
  const auto found = opened_.find(watch);
  if (found == opened_.end()) return std::nullopt;
  return found->second;
}

void Follower::Take(const Happening& happening) {
  switch (happening.kind) {
    case Happening::Kind::Ended:
      ended_ = true;
      return;
    case Happening::Kind::Opened:
      // try_emplace keeps the first open; later ones of the same port do not move the time.
      opened_.try_emplace(happening.watch, happening.at);
      return;
    case Happening::Kind::Event:
      break;
  }
  const json& e = happening.event;
  // Stored before the slot check, so that events without a slot, such as the totals, are kept too.
  last_ = e;
  if (!e.contains("slot")) return;
  SlotTally& slot = slots_[e["slot"].get<std::string>()];
  const std::string kind = e.value("event", "");
  if (kind == "slot_appeared") {
    ++slot.appeared;
    slot.story.push_back("appeared");
  } else if (kind == "attempt_started") {
    ++slot.started;
    slot.story.push_back("started");
  } else if (kind == "attempt_ended") {
    ++slot.ended;
    slot.lastEnded = e;
    slot.endedAt = happening.at;
    slot.story.push_back(e.value("result", "?"));
  } else if (kind == "slot_emptied") {
    ++slot.emptied;
    slot.story.push_back("emptied");
  }
}

std::string FileSha256(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "";
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  Sha256 sha;
  sha.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return sha.HexDigest();
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// With 100 samples p99 is the second largest (0.99 * 99 = 98.01, index 98), and with none the
// figures are all 0.
std::string Distribution(const std::vector<double>& ms) {
  return Format("median %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms (%zu)", Median(ms),
                Percentile(ms, 0.9), Percentile(ms, 0.99), Max(ms), ms.size());
}

}  // namespace kestrava::bench
