// What both windows do with the ports, the image name, UPDATE, an update's
// course and closing, whatever draws them (MainFormSurface). The window calls
// it from its handlers, on its own thread.
//
// The update tells its model (UpdateModel) on the worker's thread; the window
// never hears from the worker. While an update runs the window looks at the
// model on a frame timer (kFrameMs) and shows what changed; the timer runs
// only while an update runs, and the last look after its end shows the
// outcome and enables UPDATE, after everything else.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "serial/PortList.h"
#include "serial/SystemConsole.h"
#include "update/UpdateModel.h"
#include "update/UpdateState.h"
#include "window/MainFormSurface.h"

namespace kestrava::window {

// Where the port list comes from: the source hands each port to `add`, in
// its own order. It may throw; the ports added until then stay listed.
using PortSink = std::function<void(const PortInfo&)>;
using PortSource = std::function<void(const PortSink& add)>;

// The system's serial ports (ForEachSerialPort), port by port.
PortSource SystemPorts();

// The names ("ttyS0") of the terminals that carry the kernel's console, asked
// each time the port list is built. It must not throw.
using ConsoleSource = std::function<std::vector<std::string>()>;

// The system's answer (KernelConsoleNames) from `files`: empty where there
// are no such files (Windows).
ConsoleSource SystemConsoles(ConsoleFiles files = {});

struct Point {
  int x = 0;
  int y = 0;
};

// Where a window of width x height is placed to be centred on a desktop of
// the given size: each coordinate halved with truncation, and never below 0.
Point CentredOrigin(int desktopWidth, int desktopHeight, int width, int height);

// Shows on `surface` what differs between the snapshot it shows and `now`:
// the log, the bar, the percentage, and UPDATE last.
void ShowChanges(const UpdateSnapshot& shown, const UpdateSnapshot& now, MainFormSurface& surface);

class MainFormLogic {
 public:
  // The least time between two looks at the model.
  static constexpr int kFrameMs = 16;

  // `state` is the program's one update state and `surface` the window; both
  // must outlive the logic.
  MainFormLogic(UpdateState& state, MainFormSurface& surface, PortSource ports,
                ConsoleSource consoles);
  // Cancels a running update and waits for it: nothing may reach the device,
  // and no worker may tell a model that is gone.
  ~MainFormLogic();
  MainFormLogic(const MainFormLogic&) = delete;
  MainFormLogic& operator=(const MainFormLogic&) = delete;

  // The time-outs of every update the window starts (tests shorten them).
  UpdateTimings timings;

  // The window is shown: the ports listed, the log empty, UPDATE focused.
  void FormShow();
  // The port list built anew from the sources (also when the list drops
  // down), the preferred port selected: the first that is not the system
  // console, else the first. Rethrows the source's exception after the ports
  // before it are listed.
  void RefreshPortList();
  // UPDATE: an update with the port and image name the window shows.
  void FWClick();
  // The window's answer to its frame timer: shows what changed in the model
  // since the last look (ShowChanges), and stops the timer once the update
  // has ended and its end is shown.
  void FrameTimerFired();
  // The user wants the window closed. While an update runs the surface asks
  // first; Yes cancels the update, waits for it and shows its end. True when
  // the window may close now. A close asked for while the question is open
  // is refused.
  bool CloseRequested();

  // From the start of an update until its Finished event (which may not have
  // been shown yet).
  bool UpdateRunning() const { return model_.Running(); }
  // The model the update tells; a window's tests read it.
  const UpdateModel& Model() const { return model_; }
  // What the window shows now: the last snapshot it took.
  const UpdateSnapshot& Shown() const { return shown_; }
  // How often the window looked at the model, and how often it found it
  // changed.
  int Looks() const { return looks_; }
  int Redraws() const { return redraws_; }

 private:
  void Shutdown();

  UpdateState& state_;
  MainFormSurface& surface_;
  PortSource ports_;
  ConsoleSource consoles_;
  UpdateModel model_;
  UpdateSnapshot shown_;
  bool timerRunning_ = false;
  bool asking_ = false;
  int looks_ = 0;
  int redraws_ = 0;
};

}  // namespace kestrava::window
