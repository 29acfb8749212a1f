#include "window/MainFormLogic.h"

#include <algorithm>

#include "update/UpdateCommand.h"

namespace kestrava::window {

PortSource SystemPorts() {
  // Port by port, so that the ports listed before a failure stay listed.
  return [](const PortSink& add) { ForEachSerialPort(add); };
}

ConsoleSource SystemConsoles(ConsoleFiles files) {
  return [files = std::move(files)] { return KernelConsoleNames(files); };
}

Point CentredOrigin(int desktopWidth, int desktopHeight, int width, int height) {
  return {std::max(0, (desktopWidth - width) / 2), std::max(0, (desktopHeight - height) / 2)};
}

void ShowChanges(const UpdateSnapshot& shown, const UpdateSnapshot& now, MainFormSurface& surface) {
  if (now.log != shown.log) surface.ShowLog(now.log);
  if (now.barMaximum != shown.barMaximum || now.barPosition != shown.barPosition) {
    surface.ShowProgress(now.barMaximum, now.barPosition);
  }
  if (now.percentText != shown.percentText) surface.ShowPercent(now.percentText);
  // Last: once UPDATE is on, everything else of the update is shown.
  if (now.running != shown.running) surface.EnableUpdate(!now.running);
}

MainFormLogic::MainFormLogic(UpdateState& state, MainFormSurface& surface, PortSource ports,
                             ConsoleSource consoles)
    : state_(state), surface_(surface), ports_(std::move(ports)), consoles_(std::move(consoles)) {}

MainFormLogic::~MainFormLogic() {
  // The surface may be half gone by now: only the engine is touched.
  CancelUpdate(state_);
  JoinWorker(state_);
}

void MainFormLogic::FormShow() {
  RefreshPortList();
  shown_.log.clear();
  surface_.ShowLog(shown_.log);
  surface_.FocusUpdate();
}

namespace {

// The first port that is not the system console; the console only when it is
// the one port there is; -1 for none.
int PreferredPort(const std::vector<PortChoice>& ports) {
  const auto first = std::find_if(ports.begin(), ports.end(),
                                  [](const PortChoice& port) { return !port.console; });
  if (first != ports.end()) return static_cast<int>(first - ports.begin());
  return ports.empty() ? -1 : 0;
}

}  // namespace

void MainFormLogic::RefreshPortList() {
  const std::vector<std::string> consoles = consoles_();
  std::vector<PortChoice> ports;
  try {
    ports_([&ports, &consoles](const PortInfo& port) {
      PortChoice choice{port.path, port.description, IsConsolePort(port.path, consoles)};
      if (choice.console) choice.tip += kSystemConsoleNote;
      ports.push_back(std::move(choice));
    });
  } catch (...) {
    surface_.ShowPorts(ports, PreferredPort(ports));
    throw;
  }
  surface_.ShowPorts(ports, PreferredPort(ports));
}

void MainFormLogic::FWClick() {
  UpdateSettings settings;
  settings.port = surface_.PortText();
  settings.imagePath = surface_.ImageText();
  settings.timings = timings;
  StartUpdate(state_, settings, model_);
  // A refusal has ended already and a start has disabled UPDATE: shown now,
  // as the frame timer shows it.
  FrameTimerFired();
}

bool MainFormLogic::CloseRequested() {
  if (UpdateRunning()) {
    if (asking_) return false;
    asking_ = true;
    const bool stop = surface_.AskStopUpdate();
    asking_ = false;
    if (!stop) return false;
  }
  Shutdown();
  return true;
}

void MainFormLogic::Shutdown() {
  CancelUpdate(state_);
  JoinWorker(state_);
  FrameTimerFired();  // the update's end, "Update cancelled!" among it
}

void MainFormLogic::FrameTimerFired() {
  ++looks_;
  if (model_.Changes() != shown_.changes) {
    ++redraws_;
    UpdateSnapshot now = model_.Snapshot();
    ShowChanges(shown_, now, surface_);
    shown_ = std::move(now);
  }
  if (shown_.running && !timerRunning_) {
    surface_.StartFrameTimer(kFrameMs);
    timerRunning_ = true;
  } else if (!shown_.running && timerRunning_) {
    surface_.StopFrameTimer();
    timerRunning_ = false;
  }
}

}  // namespace kestrava::window
