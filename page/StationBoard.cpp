/*
 * Holds the station's state as a read-only picture behind a shared pointer and renders it as JSON.
 * A change copies the current picture, edits the copy, raises its counter and publishes it by
 * swapping the pointer, which wakes the threads in WaitForChange. Readers hold the lock just long
 * enough to copy the pointer. Copying and publishing are separate steps, so the calls that change
 * the picture must come from one thread, or one change would overwrite another.
 */
#include "page/StationBoard.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/JsonText.h"

namespace kestrava::page {
namespace {

using json = nlohmann::ordered_json;

// A JSON made this long ago is given again as it is, to every stream that
// asks for it after a change: its elapsed times are that much behind.
constexpr auto kCacheFor = std::chrono::milliseconds(100);

std::string UtcText(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      when.time_since_epoch() - std::chrono::seconds(seconds))
                      .count();
  std::tm utc{};
#ifdef _WIN32
  // The two calls take their arguments in opposite order. Both fill the local struct, unlike
  // gmtime with its shared buffer, so threads can format times at once.
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms));
  return text;
}

// Seconds to one decimal: 12.34 s becomes 123.4, rounds to 123 and gives 12.3.
double Tenths(MonoClock::duration duration) {
  return std::round(std::chrono::duration<double>(duration).count() * 10) / 10;
}

json OrNull(const std::string& text) {
  return text.empty() ? json(nullptr) : json(text);
}

json TileJson(const Tile& tile, MonoTime now) {
  std::string text = TileWord(tile.state);
  // Appended piece by piece: GCC 12's -O3 sees a false overlap in
  // " " + ... + " %" (-Wrestrict) and the Windows build makes it an error.
  if (tile.state == TileState::Flashing)
    text.append(" ").append(std::to_string(tile.percent)).append(" %");
  // A default MonoTime means "not set". Started without an end is a running attempt, timed up to
  // `now`; once ended, the elapsed time stands still. An empty slot has none, whatever its times
  // hold.
  const bool hasAttempt = tile.state != TileState::Empty && tile.started != MonoTime{};
  const bool running = hasAttempt && tile.ended == MonoTime{};
  json elapsed = nullptr;
  if (hasAttempt) elapsed = Tenths((running ? now : tile.ended) - tile.started);
  return {{"name", tile.name},
          {"label", OrNull(tile.label)},
          {"state", TileWord(tile.state)},
          {"text", text},
          {"percent", tile.state == TileState::Flashing ? json(tile.percent) : json(nullptr)},
          {"serial", OrNull(tile.serial)},
          {"version", OrNull(tile.version)},
          {"elapsed", elapsed},
          {"running", running},
          {"failure", tile.state == TileState::Failed ? json(tile.failure) : json(nullptr)},
          {"already_flashed", tile.alreadyFlashed}};
}

json AttemptJson(const AttemptLine& a) {
  return {{"number", a.number},
          {"slot", a.slot},
          {"label", OrNull(a.label)},
          {"try", a.tryNumber},
          {"state", TileWord(a.outcome)},
          {"result", a.result},
          {"reason", OrNull(a.reason)},
          {"serial", OrNull(a.serial)},
          {"version", OrNull(a.version)},
          {"seconds", std::round(a.seconds * 10) / 10},
          {"ended_at", UtcText(a.endedAt)},
          {"earlier_run", a.earlierRun}};
}

}  // namespace

const char* TileWord(TileState state) {
  switch (state) {
    case TileState::Empty:
      return "EMPTY";
    case TileState::Waiting:
      return "WAITING";
    case TileState::Flashing:
      return "FLASHING";
    case TileState::Passed:
      return "PASS";
    case TileState::Failed:
      return "FAIL";
    case TileState::Skipped:
      return "SKIP";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new state lacks its word.
  return "EMPTY";
}

StationBoard::StationBoard(Job job)
    : job_(std::move(job)), runId_(UtcText(std::chrono::system_clock::now())) {
  // An empty picture is in place from the start, so Current never returns null and its callers
  // need no check.
  auto first = std::make_shared<Picture>();
  first->runStarted = MonoNow();
  picture_ = std::move(first);
}

std::shared_ptr<const StationBoard::Picture> StationBoard::Current() const {
  std::lock_guard lock(mutex_);
  return picture_;
}

// The counter in `next` must already be raised: a woken waiter compares it with the one it saw and
// would go on sleeping if they were equal.
void StationBoard::Publish(std::shared_ptr<const Picture> next) {
  {
    std::lock_guard lock(mutex_);
    picture_.swap(next);
  }
  changed_.notify_all();
  // The picture replaced is freed here, outside the lock (or by the last
  // reader still holding it).
}

void StationBoard::SetSlots(std::vector<Tile> tiles, int passed, int failed, int inProgress,
                            double secondsRunning) {
  // Kept as a starting point instead of a duration, so StateJson can work out the running time at
  // any later moment without a new picture.
  const MonoTime runStarted = MonoNow() - std::chrono::duration_cast<MonoClock::duration>(
                                              std::chrono::duration<double>(secondsRunning));
  const std::shared_ptr<const Picture> now = Current();  // only this thread replaces it
  if (tiles == now->tiles && passed == now->passed && failed == now->failed &&
      inProgress == now->inProgress) {
    return;  // the time went on, which readers work out themselves
  }
  auto next = std::make_shared<Picture>(*now);
  next->tiles = std::move(tiles);
  next->passed = passed;
  next->failed = failed;
  next->inProgress = inProgress;
  next->runStarted = runStarted;
  ++next->changes;
  Publish(std::move(next));
}

void StationBoard::SetWaitedFolders(std::vector<WaitedFolder> folders) {
  const std::shared_ptr<const Picture> now = Current();
  if (folders == now->waited) return;
  auto next = std::make_shared<Picture>(*now);
  next->waited = std::move(folders);
  ++next->changes;
  Publish(std::move(next));
}

void StationBoard::AddAttempt(AttemptLine attempt) {
  auto next = std::make_shared<Picture>(*Current());
  const bool passed = attempt.outcome == TileState::Passed;
  // try_emplace inserts only a serial not seen before, so a device counts once, by its first
  // attempt here. If A fails and then passes, and B passes, devices is 2 and passedFirstTry 1, a
  // yield of 0.5. Attempts of an earlier run, or without a serial, are listed but not counted.
  if (!attempt.earlierRun && !attempt.serial.empty() &&
      firstTry_.try_emplace(attempt.serial, passed).second) {
    ++next->devices;
    if (passed) ++next->passedFirstTry;
  }
  next->attempts.push_front(std::move(attempt));
  // Newest first, so the oldest line drops off the back. One removal is enough, as each call adds
  // one line; the device counts keep what the dropped line added.
  if (next->attempts.size() > kAttemptsKept) next->attempts.pop_back();
  ++next->changes;
  Publish(std::move(next));
}

void StationBoard::Close() {
  {
    // Set under the mutex that WaitForChange tests it with, so a waiter cannot check the flag,
    // miss the notification and then sleep. The change counter stays as it is, so a woken caller
    // has to ask Closed.
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

uint64_t StationBoard::Changes() const {
  return Current()->changes;
}

bool StationBoard::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

uint64_t StationBoard::WaitForChange(uint64_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so a change made since `seen` returns at once. A
  // result equal to `seen` means the limit ran out or the board was closed.
  changed_.wait_for(lock, limit, [&] { return closed_ || picture_->changes != seen; });
  return picture_->changes;
}

std::string StationBoard::StateJson() const {
  const std::shared_ptr<const Picture> picture = Current();
  const Picture& p = *picture;
  const MonoTime now = MonoNow();
  // Held while the JSON is built, so streams woken by the same change wait for one build and share
  // its text. The picture's own mutex is already released, so publishing is not held up.
  std::lock_guard cacheLock(cacheMutex_);
  // Both tests are needed: the counter makes a change visible at once, and the age lets elapsed
  // times and the hourly rate move on while nothing changes.
  if (!cached_.empty() && cachedChanges_ == p.changes && now - cachedAt_ < kCacheFor) {
    return cached_;
  }
  json slots = json::array();
  for (const Tile& tile : p.tiles) slots.push_back(TileJson(tile, now));
  json attempts = json::array();
  for (const AttemptLine& a : p.attempts) attempts.push_back(AttemptJson(a));
  json waited = json::array();
  for (const WaitedFolder& w : p.waited) {
    waited.push_back({{"folder", w.folder}, {"waiting_on", w.waitingOn}, {"went", w.went}});
  }
  // 30 passed in half an hour gives 60 per hour; the test for hours above 0 below avoids dividing
  // by zero right at the start.
  const double hours = std::chrono::duration<double>(now - p.runStarted).count() / 3600;
  json state = {
      {"changes", p.changes},
      {"run", runId_},
      {"job",
       {{"image", job_.image},
        {"sha256_prefix", job_.sha256.substr(0, 12)},
        {"lot", OrNull(job_.lot)},
        {"station", OrNull(job_.station)}}},
      {"totals",
       {{"passed", p.passed},
        {"failed", p.failed},
        {"in_progress", p.inProgress},
        {"per_hour", hours > 0 ? std::round(p.passed / hours) : 0.0},
        {"first_pass_yield",
         p.devices > 0 ? json(static_cast<double>(p.passedFirstTry) / p.devices) : json(nullptr)},
        {"devices", p.devices}}},
      {"slots", std::move(slots)},
      {"waiting_for_folders", std::move(waited)},
      {"attempts", std::move(attempts)}};
  // Text that is not UTF-8 cannot come from the station's own adapter;
  // replaced rather than thrown, should it come all the same.
  cached_ = EscapeInvisibleControls(state.dump(-1, ' ', false, json::error_handler_t::replace));
  // The counter of the picture rendered, not the latest one: if another was published meanwhile,
  // the next call sees a mismatch and builds anew.
  cachedChanges_ = p.changes;
  cachedAt_ = now;
  return cached_;
}

}  // namespace kestrava::page
