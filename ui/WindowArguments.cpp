/*
 * Walks the arguments once and returns at the first one it refuses, so a result with an error has
 * no image file.
 */
#include "ui/WindowArguments.h"

namespace kestrava::ui {

WindowArguments ParseWindowArguments(const QStringList& arguments, const QDir& base) {
  WindowArguments parsed;
  QString given;
  bool optionsEnded = false;
  for (const QString& argument : arguments) {
    // Only the first "--" is dropped; a second one comes after the options have ended and is taken
    // as a file name.
    if (!optionsEnded && argument == QStringLiteral("--")) {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && argument.startsWith(QLatin1Char('-'))) {
      parsed.error = QStringLiteral("unknown option '%1'").arg(argument);
      return parsed;
    }
    if (!given.isEmpty()) {
      parsed.error =
          QStringLiteral("one image file at most ('%1' and '%2' were given)").arg(given, argument);
      return parsed;
    }
    given = argument;
  }
  if (!given.isEmpty()) parsed.imageFile = QDir::cleanPath(base.absoluteFilePath(given));
  return parsed;
}

}  // namespace kestrava::ui
