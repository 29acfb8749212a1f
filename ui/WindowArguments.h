// The window program's own arguments: what is left once Qt has taken its own
// (-platform, -style, ...). At most one image file, which fills the file name
// when the window opens (a desktop passes the file opened with Kestrava so);
// "--" lets a name that begins with "-" through.
#pragma once

#include <QDir>
#include <QString>
#include <QStringList>

namespace kestrava::ui {

struct WindowArguments {
  QString imageFile;  // made absolute against the base folder; empty when none was given
  QString error;      // a usage error, said in one line; empty when there is none
};

// `arguments` without the program's name; relative names are taken from `base`.
WindowArguments ParseWindowArguments(const QStringList& arguments,
                                     const QDir& base = QDir::current());

}  // namespace kestrava::ui
