// kestrava: the window program. It takes no arguments beyond Qt's own.
//
// Exit codes: 0 when the window was closed (also in the middle of an update,
// which the window then cancels and waits for), 1 when the program could not
// start; the reason is shown in an error box first.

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
