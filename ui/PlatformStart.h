// Qt's start on a machine where it finds no window system to open the window
// on (no display, an X server it cannot reach, a platform plugin that cannot
// start). Qt itself would list its plugins, advise reinstalling the program
// and abort; the program says instead in one line what is wrong and exits 1.
#pragma once

#include <QtGlobal>

namespace kestrava::ui {

inline constexpr int kNoWindowSystemExitCode = 1;

// While it lives, Qt's messages are held back; a fatal one ends the process
// with one line on stderr ("kestrava: cannot open the window: ...") and exit
// code kNoWindowSystemExitCode. When it ends, the messages held back go to
// the handler that was there before, in their order. Made just before the
// application object, ended just after it.
class PlatformStartGuard {
 public:
  PlatformStartGuard();
  ~PlatformStartGuard();
  PlatformStartGuard(const PlatformStartGuard&) = delete;
  PlatformStartGuard& operator=(const PlatformStartGuard&) = delete;

 private:
  QtMessageHandler previous_;
};

}  // namespace kestrava::ui
