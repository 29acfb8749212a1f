/*
 * Builds and shows the error box: the caption comes from the running program's own path, the text
 * from the exception, converted to UTF-16 for Windows.
 */
#include "win/ExceptionBox.h"

#include <vector>

#include "win/MainWindow.h"

namespace kestrava::win {

std::wstring ApplicationTitle(std::wstring_view executablePath) {
  return kestrava::ApplicationTitle<wchar_t>(executablePath, [](std::wstring_view rest) {
    std::wstring lowered(rest);
    if (!lowered.empty()) CharLowerBuffW(lowered.data(), static_cast<DWORD>(lowered.size()));
    return lowered;
  });
}

void ShowException(HWND owner, const std::exception_ptr& error) {
  std::vector<wchar_t> path(32768);
  // A failed call returns 0, and the caption is then worked out from an empty path.
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  const std::wstring caption = ApplicationTitle(std::wstring_view(path.data(), length));
  MessageBoxW(owner, Wide(ExceptionText(ExceptionMessage(error))).c_str(), caption.c_str(),
              MB_OK | MB_ICONERROR);
}

}  // namespace kestrava::win
