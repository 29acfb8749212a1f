#include "win/ExceptionBox.h"

#include <cwctype>
#include <vector>

#include "win/MainWindow.h"

namespace kestrava::win {

std::string ExceptionText(std::string_view message) {
  std::string text(message);
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  return text;
}

std::wstring ApplicationTitle(std::wstring_view executablePath) {
  const std::size_t slash = executablePath.find_last_of(L"\\/");
  std::wstring name(slash == std::wstring_view::npos ? executablePath
                                                     : executablePath.substr(slash + 1));
  if (const std::size_t dot = name.find(L'.'); dot != std::wstring::npos) name.resize(dot);
  if (name.size() > 1) CharLowerBuffW(name.data() + 1, static_cast<DWORD>(name.size() - 1));
  return name;
}

void ShowException(HWND owner, const std::exception_ptr& error) {
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  std::vector<wchar_t> path(32768);
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  const std::wstring caption = ApplicationTitle(std::wstring_view(path.data(), length));
  MessageBoxW(owner, Wide(ExceptionText(message)).c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace kestrava::win
