// kestrava: the window program. Besides Qt's own arguments it takes only
// --help and --version, which print and exit without opening the window (so
// they work where there is no display, too).
//
// Exit codes: 0 when the window was closed (also in the middle of an update,
// which the window then cancels and waits for), 1 when the program could not
// start; the reason is shown in an error box first.
#include <cstring>
#include <iostream>

#include "kestrava/Version.h"
#include "ui/ExceptionDisplay.h"
#include "ui/Unit1.h"
#include "update/UpdateCommand.h"
#include "update/UpdateState.h"

namespace {

constexpr const char* kUsage =
    "Usage: kestrava [--help | --version] [Qt options]\n"
    "Opens the Kestrava window: pick a serial port and a firmware image, press UPDATE.\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "  --version      show the program's version and exit\n"
    "\n"
    "The same update from a shell: kestrava-cli --help.\n";

// True when the program's own flags were given and answered.
bool AnsweredOwnFlag(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << kUsage;
      return true;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << "kestrava " KESTRAVA_VERSION "\n";
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (AnsweredOwnFlag(argc, argv)) return std::cout.flush() ? 0 : 1;
  kestrava::ui::Application app(argc, argv);
  try {
    kestrava::UpdateState updateState;  // the program's one update, made before the window
    kestrava::ui::TMainForm MainForm(updateState);
    MainForm.show();
    app.exec();
    // Closing the window cancelled and joined a running update; an event loop
    // ended another way must not leave the worker talking to the device.
    kestrava::CancelUpdate(updateState);
    kestrava::JoinWorker(updateState);
    return 0;
  } catch (...) {
    kestrava::ui::ShowException(std::current_exception());
    return 1;
  }
}
