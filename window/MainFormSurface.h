// What a window draws for MainFormLogic: its widgets and its platform's calls,
// nothing more. Each window implements it on its own thread (the Qt window
// with Qt's widgets, the Win32 window with the system's controls); the logic
// calls it only on that thread. Texts are bytes as the engine has them; each
// window shows them in its platform's way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrava::window {

// One entry of the port box.
struct PortChoice {
  std::string path;      // the name an update opens, e.g. "/dev/ttyUSB0" or "COM3"
  std::string tip;       // for people: the device behind it; may be ""
  bool console = false;  // the system's console line: listed, never picked
};

class MainFormSurface {
 public:
  virtual ~MainFormSurface() = default;

  // --- The port box and the image name ----------------------------------
  // The box's list becomes `ports`, with the entry `selected` (-1: none)
  // chosen; with none chosen, the name typed in the box stays.
  virtual void ShowPorts(const std::vector<PortChoice>& ports, int selected) = 0;
  // What the box and the image name field say now.
  virtual std::string PortText() const = 0;
  virtual std::string ImageText() const = 0;

  // --- The update's course ------------------------------------------------
  // The whole log ("\r\n" line ends), scrolled to its end.
  virtual void ShowLog(const std::string& text) = 0;
  // The bar over 0..maximum image bytes.
  virtual void ShowProgress(int32_t maximum, int32_t position) = 0;
  virtual void ShowPercent(const std::string& text) = 0;
  // UPDATE on or off, with the platform's rules for where the focus goes.
  virtual void EnableUpdate(bool enabled) = 0;
  // Puts the keyboard's focus on UPDATE.
  virtual void FocusUpdate() = 0;

  // --- Time and questions ---------------------------------------------------
  // A timer that calls MainFormLogic::FrameTimerFired every `ms` until
  // stopped; starting it again while it runs changes nothing.
  virtual void StartFrameTimer(int ms) = 0;
  virtual void StopFrameTimer() = 0;
  // Asks whether to stop the running update; true for Yes. The window's
  // events (the frame timer's among them) go on while it asks.
  virtual bool AskStopUpdate() = 0;
};

}  // namespace kestrava::window
