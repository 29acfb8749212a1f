#include "ui/PlatformStart.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

namespace kestrava::ui {
namespace {

struct HeldMessage {
  QtMsgType type;
  std::string category;
  std::string file;
  std::string function;
  int line;
  QString text;
};

// Only the thread that makes the application object writes here, and only
// while the guard lives.
std::vector<HeldMessage>& Held() {
  static std::vector<HeldMessage> held;
  return held;
}

bool IsSet(const char* name) {
  return !qEnvironmentVariableIsEmpty(name);
}

// Qt's platform messages (category "qt.qpa...") name the cause; its fatal
// message only its consequence, with advice that does not fit here.
std::string Reason(const QString& fatal) {
  for (const HeldMessage& message : Held()) {
    if (!message.category.starts_with("qt.qpa")) continue;
    if (message.text.contains(QStringLiteral("could not connect to display")) &&
        !IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY")) {
      return "no display (DISPLAY and WAYLAND_DISPLAY are not set)";
    }
    return message.text.trimmed().toStdString();
  }
  const qsizetype end = fatal.indexOf(QLatin1Char('.'));
  return (end < 0 ? fatal : fatal.left(end)).trimmed().toStdString();
}

void HoldOrEnd(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "kestrava: cannot open the window: %s; kestrava-cli needs no display\n",
                 Reason(text).c_str());
    std::fflush(stderr);
    // Not exit(): Qt is half made; nothing of it may run its clean-up.
    std::_Exit(kNoWindowSystemExitCode);
  }
  Held().push_back({type, context.category ? context.category : "",
                    context.file ? context.file : "", context.function ? context.function : "",
                    context.line, text});
}

}  // namespace

PlatformStartGuard::PlatformStartGuard() : previous_(qInstallMessageHandler(HoldOrEnd)) {}

PlatformStartGuard::~PlatformStartGuard() {
  qInstallMessageHandler(previous_);
  for (const HeldMessage& message : Held()) {
    const QMessageLogContext context(message.file.c_str(), message.line, message.function.c_str(),
                                     message.category.c_str());
    if (previous_ != nullptr) {
      previous_(message.type, context, message.text);
    } else {
      std::fprintf(stderr, "%s\n", message.text.toLocal8Bit().constData());
    }
  }
  Held().clear();
}

}  // namespace kestrava::ui
