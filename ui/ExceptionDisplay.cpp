#include "ui/ExceptionDisplay.h"

#include <QFileInfo>
#include <QMessageBox>

namespace kestrava::ui {
namespace {

void ShowInMessageBox(const QString& caption, const QString& text) {
  QMessageBox::critical(QApplication::activeWindow(), caption, text, QMessageBox::Ok);
}

ExceptionDisplay& CurrentDisplay() {
  static ExceptionDisplay display = ShowInMessageBox;
  return display;
}

}  // namespace

std::string ExceptionText(std::string_view message) {
  std::string text(message);
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  return text;
}

QString ApplicationTitle(const QString& executablePath) {
  QString name = QFileInfo(executablePath).fileName();
  if (const qsizetype dot = name.indexOf(u'.'); dot >= 0) name.truncate(dot);
  if (name.isEmpty()) return name;
  return name.left(1) + name.mid(1).toLower();
}

void SetExceptionDisplay(ExceptionDisplay display) {
  CurrentDisplay() = display ? std::move(display) : ExceptionDisplay(ShowInMessageBox);
}

void ShowException(const std::exception_ptr& error) {
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  const QString caption = ApplicationTitle(QCoreApplication::applicationFilePath());
  // Copied: the display may replace itself while it runs.
  const ExceptionDisplay display = CurrentDisplay();
  display(caption, QString::fromLocal8Bit(ExceptionText(message)));
}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ShowException(std::current_exception());
  }
  return false;
}

}  // namespace kestrava::ui
