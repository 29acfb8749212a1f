#include "station/Station.h"

#include <algorithm>

#include "serial/ComPort.h"
#include "serial/SlotDevice.h"
#include "station/SlotOrder.h"
#include "update/ResultMessages.h"
#include "update/UpdateCommand.h"

namespace kestrava::station {
namespace {

constexpr int kTickMs = 100;  // how often running slots are looked at
// A device pulled out ends its update by itself when its port hangs up; one
// whose port stays (the link went, the device did not) is stopped after this,
// and ends as disconnected all the same.
constexpr int kRemovedGraceMs = 3000;

// Failures worth another try of the same device. Not a disconnection: the
// device went, and when it is plugged in again that is a new attempt anyway.
bool IsRetryable(UpdateResult result) {
  return result == UpdateResult::NoDevice || result == UpdateResult::NotResponding ||
         result == UpdateResult::TooManyRetries;
}

}  // namespace

const char* SlotStateName(SlotState state) {
  switch (state) {
    case SlotState::Empty:
      return "empty";
    case SlotState::Present:
      return "present";
    case SlotState::Waiting:
      return "waiting";
    case SlotState::Flashing:
      return "flashing";
    case SlotState::Passed:
      return "PASS";
    case SlotState::Failed:
      return "FAIL";
    case SlotState::Skipped:
      return "SKIP";
  }
  return "empty";
}

// Each attempt's listener: the model every reader takes its snapshots from,
// the duplicate check the moment the device says who it is, and a wake-up of
// the station's thread for every event that is not a block's.
class Station::SlotListener final : public UpdateListener {
 public:
  SlotListener(Station& station, UpdateState& engine, std::string port)
      : station_(station), engine_(engine), port_(std::move(port)) {}

  void OnEvent(const UpdateEvent& event) override {
    // Before the model hears of the device: a slot that shows it flashing
    // already knows whether it was flashed before.
    if (const auto* connected = std::get_if<event::Connected>(&event)) {
      if (station_.WasFlashed(*connected)) {
        alreadyFlashed = true;
        if (station_.settings_.skipFlashed) {
          skipped = true;
          CancelUpdate(engine_);  // before any block goes out
        }
      }
    }
    const auto* finished = std::get_if<event::Finished>(&event);
    // A failure: another program on the line may be why. Looked for here,
    // on the slot's own worker and before the station hears of the end (a
    // look at every process's descriptors, too slow for the station's
    // thread). A busy port names its holders in its own reason.
    if (finished != nullptr && finished->workerRan && finished->result != UpdateResult::Succeeded &&
        finished->result != UpdateResult::Cancelled) {
      otherHolders = OtherPortHolders(ComPort::DevicePath(port_));
    }
    if (finished != nullptr && finished->result == UpdateResult::Cancelled && gone) {
      // Stopped because its slot's entry went: the device went away.
      event::Finished disconnected = *finished;
      disconnected.result = UpdateResult::Disconnected;
      model.OnEvent(disconnected);
    } else {
      model.OnEvent(event);
    }
    if (!std::holds_alternative<event::BlockSending>(event) &&
        !std::holds_alternative<event::BlockAcked>(event)) {
      station_.Wake();
    }
  }

  UpdateModel model;
  std::atomic<bool> alreadyFlashed{false};
  std::atomic<bool> skipped{false};
  std::atomic<bool> gone{false};  // cancelled because the slot's entry went
  // Written by the worker before its Finished reaches the model; read once
  // the worker has been joined.
  std::vector<PortHolder> otherHolders;

 private:
  Station& station_;
  UpdateState& engine_;
  const std::string port_;
};

struct Station::Slot {
  std::string name;
  std::string label;
  std::string path;
  std::string folder;
  bool present = false;  // the entry is in the folder
  SlotState state = SlotState::Empty;
  // The listener outlives the worker: the engine (declared after it) is
  // destroyed first, and its destructor waits for the worker.
  std::unique_ptr<SlotListener> listener;
  UpdateState engine{std::make_unique<ComPort>()};
  bool running = false;  // an attempt was started and has not been ended here
  Attempt attempt;
  uint64_t seen = 0;     // the model's changes last looked at
  MonoTime removedAt{};  // when the entry went while an attempt ran
  bool cancelledAsGone = false;
  bool pluggedAgain = false;       // re-plugged while the last attempt was still ending
  std::optional<uint64_t> device;  // what the entry led to when the attempt started
  std::string failure;
};

Station::Station(StationSettings settings, const FirmwareImage& image, StationView& view)
    : settings_(std::move(settings)), image_(image) {
  view_.Add(view);
  sinks_.push_back(&view_);
}

void Station::AddView(StationView& view) {
  view_.Add(view);
}

Station::~Station() {
  slots_.clear();  // each engine cancels and waits for its worker
}

bool Station::Watch(const std::string& folder, std::string* error) {
  return watcher_.Watch(folder, error);
}

void Station::RequestStop() {
  stopRequested_ = true;
  Wake();
}

void Station::Wake() {
  watcher_.Wake();
}

bool Station::WasFlashed(const event::Connected& device) {
  if (settings_.wasFlashed) return settings_.wasFlashed(device);
  std::lock_guard lock(flashedMutex_);
  return flashed_.contains(device.serial);
}

Totals Station::Run() {
  started_ = MonoNow();
  for (const SlotChange& change : watcher_.Existing()) HandleChange(change);
  for (;;) {
    if (stopRequested_ && !stopping_) {
      stopping_ = true;
      for (auto& slot : slots_) {
        if (slot->running) CancelUpdate(slot->engine);
      }
    }
    const bool anyRunning =
        std::any_of(slots_.begin(), slots_.end(), [](const auto& s) { return s->running; });
    if (stopping_ && !anyRunning) break;
    view_.Overview(Statuses(), CurrentTotals());

    watcher_.WaitForChange(anyRunning ? kTickMs : -1);
    for (const SlotChange& change : watcher_.Changes()) HandleChange(change);
    for (std::size_t i = 0; i < slots_.size(); ++i) Follow(*slots_[i]);
  }
  totals_.seconds = std::chrono::duration<double>(MonoNow() - started_).count();
  view_.Overview(Statuses(), CurrentTotals());
  return CurrentTotals();
}

void Station::HandleChange(const SlotChange& change) {
  switch (change.kind) {
    case SlotChange::Kind::FolderGone:
      for (auto& slot : slots_) {
        if (slot->folder == change.folder && slot->present) {
          HandleChange({SlotChange::Kind::Removed, slot->folder, slot->name, slot->path});
        }
      }
      view_.FolderChanged({change.folder, false, true, change.path});
      return;
    case SlotChange::Kind::FolderWaiting:
      view_.FolderChanged({change.folder, false, false, change.path});
      return;
    case SlotChange::Kind::FolderBack:
      view_.FolderChanged({change.folder, true, false, ""});
      return;
    case SlotChange::Kind::Arrived:
    case SlotChange::Kind::Removed:
      break;
  }
  auto found = std::find_if(slots_.begin(), slots_.end(),
                            [&](const auto& s) { return s->path == change.path; });
  if (change.kind == SlotChange::Kind::Removed) {
    if (found == slots_.end() || !(*found)->present) return;
    Slot& slot = **found;
    slot.present = false;
    slot.pluggedAgain = false;
    if (slot.running) {
      slot.removedAt = MonoNow();  // the attempt ends by itself: see Follow
    } else {
      Empty(slot);
    }
    return;
  }
  if (found == slots_.end()) {
    auto slot = std::make_unique<Slot>();
    slot->name = change.name;
    if (const auto label = settings_.labels.find(change.name); label != settings_.labels.end()) {
      slot->label = label->second;
    }
    slot->path = change.path;
    slot->folder = change.folder;
    const auto at = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) {
      if (s->name != slot->name) return SlotNameBefore(slot->name, s->name);
      return slot->path < s->path;  // one name in two watched folders
    });
    found = slots_.insert(at, std::move(slot));
  }
  Slot& slot = **found;
  if (slot.present) return;  // told twice (there at the start and created)
  slot.present = true;
  if (slot.running) {
    slot.pluggedAgain = true;  // a new attempt once the last one has ended
    // Re-made at once to another device (a board swapped within the grace
    // time): the attempt's device went away, whatever its port still does.
    if (SlotDeviceId(slot.path) != slot.device) CancelAsGone(slot);
    return;
  }
  Arrive(slot);
}

void Station::Arrive(Slot& slot) {
  slot.state = SlotState::Present;
  slot.failure.clear();
  view_.SlotAppeared(StatusOf(slot));
  if (!stopping_) StartAttempt(slot, 1);
}

void Station::StartAttempt(Slot& slot, int tryNumber) {
  slot.attempt = Attempt{};
  slot.attempt.number = ++attempts_;
  slot.attempt.slot = slot.name;
  slot.attempt.label = slot.label;
  slot.attempt.port = slot.path;
  slot.attempt.tryNumber = tryNumber;
  slot.attempt.startedAt = std::chrono::system_clock::now();
  slot.attempt.started = MonoNow();
  slot.listener = std::make_unique<SlotListener>(*this, slot.engine, slot.path);
  slot.running = true;
  slot.seen = 0;
  slot.cancelledAsGone = false;
  slot.device = SlotDeviceId(slot.path);
  for (AttemptSink* sink : sinks_) sink->AttemptStarted(slot.attempt);

  UpdateSettings settings;
  settings.port = slot.path;
  settings.imagePath = settings_.imagePath;
  settings.baud = settings_.baud;
  settings.timings = settings_.timings;
  // The entry is a link anyone who may write the folder can point anywhere.
  settings.refusePort = [](const std::string& port) { return SlotDeviceRefusal(port); };
  // A refusal (the port) has ended already; either way the model says what
  // the slot now shows.
  StartUpdate(slot.engine, settings, image_, *slot.listener);
  Follow(slot);
}

void Station::CancelAsGone(Slot& slot) {
  if (slot.cancelledAsGone) return;
  slot.cancelledAsGone = true;
  slot.listener->gone = true;  // the attempt ends "disconnected", not "cancelled"
  CancelUpdate(slot.engine);
}

void Station::Follow(Slot& slot) {
  if (!slot.running) return;
  const UpdateSnapshot snapshot = slot.listener->model.Snapshot();
  if (!snapshot.running && snapshot.result != UpdateResult::None) {
    slot.attempt.update = snapshot;
    EndAttempt(slot);
    return;
  }
  if (!slot.present && MonoNow() - slot.removedAt > std::chrono::milliseconds(kRemovedGraceMs)) {
    CancelAsGone(slot);
  }
  const bool changed = snapshot.changes != slot.seen;
  if (changed) {
    slot.seen = snapshot.changes;
    slot.attempt.update = snapshot;
  }
  for (AttemptSink* sink : sinks_) sink->AttemptRunning(slot.attempt);
  if (!changed) return;
  const SlotState now = snapshot.device ? SlotState::Flashing : SlotState::Waiting;
  if (now != slot.state) {
    slot.state = now;
    view_.SlotChanged(StatusOf(slot));
  } else if (now == SlotState::Flashing) {
    view_.SlotProgress(StatusOf(slot));
  }
}

void Station::EndAttempt(Slot& slot) {
  JoinWorker(slot.engine);
  // A quick update may have ended between two looks: the device was there
  // and said who it was, and the slot says so before it says how it ended.
  if (slot.attempt.update.device && slot.state != SlotState::Flashing) {
    slot.state = SlotState::Flashing;
    view_.SlotChanged(StatusOf(slot));
  }
  slot.running = false;
  Attempt& attempt = slot.attempt;
  attempt.ended = MonoNow();
  attempt.alreadyFlashed = slot.listener->alreadyFlashed;
  attempt.skipped = slot.listener->skipped;
  const UpdateResult result = attempt.update.result;
  if (result == UpdateResult::PortUnavailable) {
    const std::string& refusal = slot.engine.outcome.portRefusal;
    attempt.portTrouble =
        refusal.empty()
            ? DiagnosePort(slot.path, slot.engine.outcome.portError)
            : PortDiagnosis{refusal,
                            "a slot's entry must lead to a serial line: a USB serial adapter, "
                            "an ACM device, a UART, or a pseudo-terminal that is no one's "
                            "terminal; point the link elsewhere"};
  }
  attempt.otherHolders = std::move(slot.listener->otherHolders);
  slot.listener.reset();
  for (AttemptSink* sink : sinks_) sink->AttemptEnded(attempt);

  if (attempt.Passed()) {
    std::lock_guard lock(flashedMutex_);
    flashed_.insert(attempt.update.device->serial);
  }
  const bool again = slot.present && !slot.pluggedAgain && !stopping_ && IsRetryable(result) &&
                     attempt.tryNumber <= settings_.retries;
  if (again) {
    StartAttempt(slot, attempt.tryNumber + 1);  // the slot says "waiting" again
    return;
  }
  if (attempt.Passed()) {
    slot.state = SlotState::Passed;
    ++totals_.passed;
  } else if (attempt.skipped) {
    slot.state = SlotState::Skipped;
    ++totals_.skipped;
  } else {
    slot.state = SlotState::Failed;
    slot.failure = ResultText(result);
    if (attempt.portTrouble) slot.failure += " (" + attempt.portTrouble->reason + ")";
    if (!attempt.otherHolders.empty()) {
      slot.failure += " (the port was also open in " + HolderList(attempt.otherHolders) + ")";
    }
    ++totals_.failed;
    if (result == UpdateResult::Cancelled) ++totals_.cancelled;
  }
  view_.SlotChanged(StatusOf(slot));
  if (!slot.present) {
    Empty(slot);
  } else if (slot.pluggedAgain) {
    slot.pluggedAgain = false;
    Arrive(slot);
  }
}

void Station::Empty(Slot& slot) {
  slot.state = SlotState::Empty;
  view_.SlotEmptied(StatusOf(slot));
}

SlotStatus Station::StatusOf(const Slot& slot) const {
  SlotStatus status;
  status.name = slot.name;
  status.label = slot.label;
  status.path = slot.path;
  status.state = slot.state;
  status.update = slot.attempt.update;
  status.since = slot.attempt.started;
  status.endedAt = slot.attempt.ended;
  status.alreadyFlashed =
      slot.listener ? slot.listener->alreadyFlashed.load() : slot.attempt.alreadyFlashed;
  status.failure = slot.failure;
  return status;
}

std::vector<SlotStatus> Station::Statuses() const {
  std::vector<SlotStatus> all;
  all.reserve(slots_.size());
  for (const auto& slot : slots_) all.push_back(StatusOf(*slot));
  return all;
}

Totals Station::CurrentTotals() const {
  Totals totals = totals_;
  totals.inProgress = static_cast<int>(
      std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s->running; }));
  totals.seconds = std::chrono::duration<double>(MonoNow() - started_).count();
  return totals;
}

}  // namespace kestrava::station
