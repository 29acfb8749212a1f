// RecordFile on Win32: the name is UTF-8, opened as UTF-16; every write goes to the end of the
// file; LockFileEx on the whole file keeps the records of several programs apart.
#include <windows.h>

#include "base/Utf16.h"
#include "cli/RecordFile.h"
#include "serial/PortDiagnosis.h"

namespace kestrava::cli {
namespace {

HANDLE AsHandle(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

std::string LastErrorText() {
  return SystemErrorText(static_cast<int>(GetLastError()));
}

}  // namespace

RecordFile::~RecordFile() {
  if (handle_ != kClosed) CloseHandle(AsHandle(handle_));
}

bool RecordFile::Open(const std::string& path, std::string* error) {
  // FILE_WRITE_DATA too, only to cut a short write off again.
  const HANDLE h = CreateFileW(
      WideFromUtf8(path).c_str(), FILE_APPEND_DATA | FILE_WRITE_DATA | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = path + ": " + LastErrorText();
    return false;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    *error = path + ": not a regular file";
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(h);
  return true;
}

bool RecordFile::Append(const std::string& line, std::string* error) {
  const HANDLE h = AsHandle(handle_);
  const std::string record = line + "\n";
  OVERLAPPED whole{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    *error = "cannot lock the file: " + LastErrorText();
    return false;
  }
  bool done = false;
  LARGE_INTEGER before{};
  if (!GetFileSizeEx(h, &before)) {
    *error = LastErrorText();
  } else {
    DWORD written = 0;
    // With FILE_WRITE_DATA a plain write goes where the file pointer is;
    // this offset means "at the end of the file".
    OVERLAPPED atEnd{};
    atEnd.Offset = MAXDWORD;
    atEnd.OffsetHigh = MAXDWORD;
    const BOOL ok =
        WriteFile(h, record.data(), static_cast<DWORD>(record.size()), &written, &atEnd);
    done = ok && written == record.size();
    if (!done) {
      *error = !ok ? LastErrorText()
                   : "only " + std::to_string(written) + " of " + std::to_string(record.size()) +
                         " bytes could be written";
      FILE_END_OF_FILE_INFO end{};
      end.EndOfFile = before;
      if (written > 0 && !SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
        *error += "; the record's first " + std::to_string(written) +
                  " bytes remain at the end of the file: " + LastErrorText();
      }
    }
  }
  OVERLAPPED again{};
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &again);
  return done;
}

}  // namespace kestrava::cli
