// Windows calls a console control handler on a thread of its own, so it may
// call onFirst directly. CTRL_CLOSE_EVENT gives the process a few seconds
// before it is ended, enough for the updates to be cancelled and told.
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

BOOL WINAPI OnControl(DWORD type) {
  const int signal = type == CTRL_C_EVENT ? kSigInt : kSigTerm;
  int expected = 0;
  if (!gFirstSignal.compare_exchange_strong(expected, signal)) std::_Exit(128 + expected);
  if (gOnFirst) (*gOnFirst)();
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
