// Runs the window as a user would to choose an image: shows it, opens the
// folder button's dialog, types the path given as the one argument, confirms,
// and closes the window. Prints Edit1's text afterwards. The test runs it in
// a process of its own, to give it its own home folder.
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "serial/ComPort.h"
#include "ui/ExceptionDisplay.h"
#include "ui/Unit1.h"
#include "update/UpdateState.h"

int main(int argc, char** argv) {
  kestrava::ui::Application app(argc, argv);
  if (QCoreApplication::arguments().size() != 2) {
    std::fprintf(stderr, "usage: dialog_probe PATH\n");
    return 2;
  }
  const QString chosen = QCoreApplication::arguments().at(1);
  kestrava::UpdateState state{std::make_unique<kestrava::ComPort>()};
  auto form = std::make_unique<kestrava::ui::TMainForm>(
      state, [](const kestrava::ui::PortSink&) {}, [] { return std::vector<std::string>(); });
  form->show();
  if (!QTest::qWaitForWindowExposed(form.get())) return 3;

  bool typed = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    poll.stop();
    if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) {
      // Set, not typed: typing an existing name opens the completer's list,
      // which would take the Return.
      name->setText(chosen);
      QTest::keyClick(name, Qt::Key_Return);
      typed = true;
    }
    if (dialog->isVisible()) dialog->reject();
  });
  poll.start(10);
  QTimer::singleShot(30000, [&] {
    if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      dialog->reject();  // the test reports it: Edit1 stays empty
    }
  });
  QTest::mouseClick(form->SpeedButton1, Qt::LeftButton);
  std::printf("%s\n", form->Edit1->text().toLocal8Bit().constData());
  std::fflush(stdout);  // a sanitizer's report at exit ends the process without flushing
  form->close();
  form.reset();  // the dialog goes with its window
  return typed ? 0 : 4;
}
