// kestrava-bench-window-driver PORT IMAGE: the window program as
// ui/main.cpp builds it, which after a second at rest types PORT and IMAGE
// into the window, clicks UPDATE and quits once the window shows UPDATE
// enabled again. Prints its peak resident memory at rest ("rest_kib N"); the
// caller takes the peak of the whole run from the operating system. Exit code
// 0 only when the update succeeded.
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

#include "bench/BenchCommon.h"
#include "serial/ComPort.h"
#include "ui/ExceptionDisplay.h"
#include "ui/Unit1.h"
#include "update/UpdateCommand.h"
#include "update/UpdateState.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kestrava-bench-window-driver PORT IMAGE\n");
    return 2;
  }
  const QString port = QString::fromLocal8Bit(argv[1]);
  const QString image = QString::fromLocal8Bit(argv[2]);
  int qtArgc = 1;
  kestrava::ui::Application app(qtArgc, argv);
  kestrava::UpdateState updateState{std::make_unique<kestrava::ComPort>()};
  kestrava::ui::TMainForm MainForm(updateState);
  MainForm.show();

  bool clicked = false;
  QTimer::singleShot(1000, &MainForm, [&] {
    std::printf("rest_kib %ld\n", kestrava::bench::PeakResidentKiB());
    std::fflush(stdout);
    MainForm.COMPorts->setEditText(port);
    MainForm.Edit1->setText(image);
    clicked = true;
    MainForm.FW->click();
  });
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, &MainForm, [&] {
    if (clicked && !MainForm.Logic().UpdateRunning() && MainForm.FW->isEnabled()) app.quit();
  });
  watch.start(20);
  app.exec();
  kestrava::JoinWorker(updateState);
  return updateState.outcome.result == kestrava::UpdateResult::Succeeded ? 0 : 1;
}
