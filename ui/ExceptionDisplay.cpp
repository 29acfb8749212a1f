/*
 * Application::notify passes an exception that escapes an event handler to ShowException, which
 * builds the caption from the program's path and the text from the exception, then calls the
 * single display function held by CurrentDisplay.
 */
#include "ui/ExceptionDisplay.h"

#include <string_view>

#include <QMessageBox>

namespace kestrava::ui {
namespace {

void ShowInMessageBox(const QString& caption, const QString& text) {
  QMessageBox::critical(QApplication::activeWindow(), caption, text, QMessageBox::Ok);
}

ExceptionDisplay& CurrentDisplay() {
  // Built on the first call, so it is ready whatever the order of static initialisation.
  static ExceptionDisplay display = ShowInMessageBox;
  return display;
}

}  // namespace

QString ApplicationTitle(const QString& executablePath) {
  return QString::fromStdU16String(kestrava::ApplicationTitle<char16_t>(
      executablePath.toStdU16String(), [](std::u16string_view rest) {
        const auto length = static_cast<qsizetype>(rest.size());
        return QString::fromUtf16(rest.data(), length).toLower().toStdU16String();
      }));
}

void SetExceptionDisplay(ExceptionDisplay display) {
  // Calling an empty std::function would throw std::bad_function_call from inside the error path,
  // so the default takes its place.
  CurrentDisplay() = display ? std::move(display) : ExceptionDisplay(ShowInMessageBox);
}

void ShowException(const std::exception_ptr& error) {
  const QString caption = ApplicationTitle(QCoreApplication::applicationFilePath());
  // Copied: the display may replace itself while it runs.
  const ExceptionDisplay display = CurrentDisplay();
  display(caption, QString::fromLocal8Bit(ExceptionText(ExceptionMessage(error))));
}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ShowException(std::current_exception());
  }
  // Reached only after an exception: the event is reported as not handled.
  return false;
}

}  // namespace kestrava::ui
