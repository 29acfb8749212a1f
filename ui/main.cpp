// kestrava: the window program. Besides Qt's own arguments it takes --help
// and --version, which print and exit without opening the window (so they
// work where there is no display, too), and at most one image file, which
// fills the file name when the window opens.
//
// Exit codes: 0 when the window was closed (also in the middle of an update,
// once the user has confirmed stopping it: the window then cancels the update
// and waits for it); 1 when the program could not start: no display to open
// the window on (said in one line on stderr), or an exception, shown in an
// error box first; 2 for a usage error (said in one line on stderr).
#include <cstring>
#include <iostream>
#include <optional>

#include <QLineEdit>
#include <QStringList>

#include "kestrava/Version.h"
#include "serial/ComPort.h"
#include "ui/ExceptionDisplay.h"
#include "ui/PlatformStart.h"
#include "ui/Unit1.h"
#include "ui/WindowArguments.h"
#include "update/UpdateCommand.h"
#include "update/UpdateState.h"

namespace {

constexpr int kUsageExitCode = 2;

constexpr const char* kUsage =
    "Usage: kestrava [--help | --version] [Qt options] [[--] IMAGE-FILE]\n"
    "Opens the Kestrava window: pick a serial port and a firmware image, press UPDATE.\n"
    "IMAGE-FILE fills the window's file name (so does a file dropped onto the window).\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "  --version      show the program's version and exit\n"
    "  --             what follows is a file name, also when it begins with \"-\"\n"
    "\n"
    "The same update from a shell: kestrava-cli --help.\n";

// True when the program's own flags were given and answered.
bool AnsweredOwnFlag(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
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

// The arguments Qt left (it takes its own out of argv as it starts).
QStringList ProgramArguments(int argc, char** argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(QString::fromLocal8Bit(argv[i]));
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  if (AnsweredOwnFlag(argc, argv)) return std::cout.flush() ? 0 : 1;
  std::optional<kestrava::ui::PlatformStartGuard> startGuard(std::in_place);
  kestrava::ui::Application app(argc, argv);
  startGuard.reset();
  const kestrava::ui::WindowArguments arguments =
      kestrava::ui::ParseWindowArguments(ProgramArguments(argc, argv));
  if (!arguments.error.isEmpty()) {
    std::cerr << "kestrava: " << arguments.error.toLocal8Bit().constData()
              << " (kestrava --help shows the usage)\n";
    return kUsageExitCode;
  }
  try {
    // The program's one update, made before the window.
    kestrava::UpdateState updateState{std::make_unique<kestrava::ComPort>()};
    kestrava::ui::TMainForm MainForm(updateState);
    MainForm.Edit1->setText(arguments.imageFile);
    MainForm.show();
    app.exec();
    // However the event loop ended, the window's end cancels a running update
    // and waits for it before the state goes.
    return 0;
  } catch (...) {
    kestrava::ui::ShowException(std::current_exception());
    return 1;
  }
}
