// kestrava: the window program. It takes no arguments beyond Qt's own.
//
// Exit codes: 0 when the window was closed (also in the middle of an update,
// which then ends at once), 1 when the program could not start; the reason
// is shown in an error box first.
#include <cstdlib>

#include "ui/ExceptionDisplay.h"
#include "ui/Unit1.h"
#include "update/UpdateCommand.h"
#include "update/UpdateState.h"

int main(int argc, char** argv) {
  kestrava::ui::Application app(argc, argv);
  try {
    kestrava::UpdateState updateState;  // the program's one update, made before the window
    kestrava::ui::TMainForm MainForm(updateState);
    MainForm.show();
    app.exec();
    if (MainForm.UpdateRunning()) {
      // The worker may be waiting on the device for a long time and cannot be
      // joined: leave now, without running destructors it still relies on.
      std::_Exit(0);
    }
    kestrava::JoinWorker(updateState);
    return 0;
  } catch (...) {
    kestrava::ui::ShowException(std::current_exception());
    return 1;
  }
}
