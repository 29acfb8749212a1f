// ImageFile on Win32: CreateFileW for reading (the path is UTF-8), then only a file on a disk is
// kept. Devices (NUL, CON, a COM port), pipes and folders are refused.
#include <windows.h>

#include "base/Utf16.h"
#include "image/ImageFile.h"

namespace kestrava {
namespace {

HANDLE AsHandle(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// 0 for a regular file on a disk, else the error to report.
DWORD RegularFileError(HANDLE h) {
  if (GetFileType(h) != FILE_TYPE_DISK) return ERROR_BAD_FILE_TYPE;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return GetLastError();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_DIRECTORY;
  return 0;
}

}  // namespace

ImageOpenResult ImageFile::Open(const std::string& path) {
  Close();
  systemError_ = 0;
  if (path.empty()) return ImageOpenResult::NameEmpty;
  // c_str() would end the name at the NUL and open some other file.
  if (path.find('\0') != std::string::npos) {
    systemError_ = ERROR_INVALID_NAME;
    return ImageOpenResult::CannotOpen;
  }
  // Shared as a C runtime's read-only open shares: an editor or a build tool
  // that holds the file open for writing (or to rename it) does not keep the
  // image out. Folders fail here already: opening one needs
  // FILE_FLAG_BACKUP_SEMANTICS.
  const HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    systemError_ = static_cast<int>(GetLastError());
    return ImageOpenResult::CannotOpen;
  }
  if (const DWORD error = RegularFileError(h); error != 0) {
    systemError_ = static_cast<int>(error);
    CloseHandle(h);
    return ImageOpenResult::CannotOpen;
  }
  handle_ = reinterpret_cast<intptr_t>(h);
  return ImageOpenResult::Opened;
}

int64_t ImageFile::ReadChunk(uint8_t* into, std::size_t max) {
  DWORD n = 0;
  if (!ReadFile(AsHandle(handle_), into, static_cast<DWORD>(max), &n, nullptr)) {
    systemError_ = static_cast<int>(GetLastError());
    return -1;
  }
  return n;
}

bool ImageFile::Rewind() {
  LARGE_INTEGER start{};
  if (SetFilePointerEx(AsHandle(handle_), start, nullptr, FILE_BEGIN)) return true;
  systemError_ = static_cast<int>(GetLastError());
  return false;
}

void ImageFile::Close() {
  if (IsOpen()) CloseHandle(AsHandle(handle_));
  handle_ = kClosed;
}

}  // namespace kestrava
