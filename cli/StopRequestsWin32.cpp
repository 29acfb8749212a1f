// Windows calls a console control handler on a thread of its own, so it may
// call onFirst directly. For Ctrl-C and Ctrl-Break the handler returns and
// the program goes on to end by itself. The console window closing, the user
// logging off and the system shutting down are different: Windows ends the
// process as soon as the handler returns (and after about 5 s at the latest),
// so the handler never returns: it holds the process while the updates are
// cancelled, told and recorded, and the process ends when the program
// returns from main, with the code of a SIGTERM (143).
#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "cli/StopRequests.h"

namespace kestrava::cli {
namespace {

std::atomic<int> gFirstSignal{0};
std::function<void()>* gOnFirst = nullptr;

constexpr int kSigInt = 2;
constexpr int kSigTerm = 15;

bool EndsTheProcessOnReturn(DWORD type) {
  return type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI OnControl(DWORD type) {
  const bool closing = EndsTheProcessOnReturn(type);
  const int signal = type == CTRL_C_EVENT ? kSigInt : kSigTerm;
  int expected = 0;
  if (gFirstSignal.compare_exchange_strong(expected, signal)) {
    if (gOnFirst) (*gOnFirst)();
  } else if (!closing) {
    std::_Exit(128 + expected);  // a second Ctrl-C or Ctrl-Break: at once
  }
  // The window closing after a Ctrl-C waits for the same end.
  if (closing) {
    for (;;) Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

struct StopRequests::Impl {
  std::function<void()> onFirst;
};

StopRequests::StopRequests(std::function<void()> onFirst) : impl_(std::make_unique<Impl>()) {
  impl_->onFirst = std::move(onFirst);
  gFirstSignal = 0;
  gOnFirst = &impl_->onFirst;
  SetConsoleCtrlHandler(OnControl, TRUE);
}

StopRequests::~StopRequests() {
  SetConsoleCtrlHandler(OnControl, FALSE);
  gOnFirst = nullptr;
}

int StopRequests::Signal() const {
  return gFirstSignal.load();
}

}  // namespace kestrava::cli
