// The standard exception display: an exception that escapes a handler of the
// window is shown in a modal error box, and the program goes on running.
#pragma once

#include <exception>
#include <functional>

#include <QApplication>
#include <QString>

#include "update/ExceptionMessage.h"

namespace kestrava::ui {

// The box's caption (update/ExceptionMessage.h), lower-cased as Qt does.
QString ApplicationTitle(const QString& executablePath);

// Where exceptions are shown: (caption, text). The default is a modal
// critical message box with an OK button; tests put their own here.
using ExceptionDisplay = std::function<void(const QString& caption, const QString& text)>;
void SetExceptionDisplay(ExceptionDisplay display);  // an empty one restores the default

// Shows `error` (text "" for an exception not derived from std::exception).
void ShowException(const std::exception_ptr& error);

// Runs `handler`; an exception from it is shown and goes no further.
template <typename Handler>
void Guarded(Handler&& handler) {
  try {
    handler();
  } catch (...) {
    ShowException(std::current_exception());
  }
}

// The program's application object: it shows an exception that an event
// handler let escape instead of letting it end the program.
class Application : public QApplication {
 public:
  Application(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace kestrava::ui
