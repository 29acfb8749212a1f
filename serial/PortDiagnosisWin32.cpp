// Port trouble in words on Windows. Windows does not tell which program holds
// a port, and it says "access denied" for a port that is in use.
#include <windows.h>

#include <cctype>
#include <string>

#include "base/Utf16.h"
#include "serial/ComPort.h"

#include "serial/PortDiagnosis.h"

namespace kestrava {

std::vector<PortHolder> PortHolders(const std::string&) {
  return {};
}

std::vector<PortHolder> OtherPortHolders(const std::string&) {
  return {};
}

std::string RealPortPath(const std::string& portName) {
  // Port names are not case-sensitive: "com3", "COM3" and "\\.\COM3" are one port.
  std::string path = ComPort::DevicePath(portName);
  for (char& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return path;
}

// In UTF-8, as every text inside the programs: the system's words in the
// user's language may hold letters beyond ASCII.
std::string SystemErrorText(int systemError) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(systemError), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text = Utf8FromWide(std::wstring_view(buffer != nullptr ? buffer : L"", n));
  LocalFree(buffer);
  // The system's texts end in ".\r\n"; the caller puts them in a line of its own.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error";
  return text + " (error " + std::to_string(systemError) + ")";
}

PortDiagnosis DiagnosePort(const std::string& portName, int systemError) {
  return DiagnosePort(portName, systemError, {});
}

PortDiagnosis DiagnosePort(const std::string& portName, int systemError,
                           const std::vector<PortHolder>&) {
  const std::string name = portName.empty() ? "(no port name)" : portName;
  switch (systemError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return {name + ": no such port",
              "check the name and the cable; \"kestrava-cli ports\" lists the serial ports"};
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return {name + ": busy, held by another program (Windows does not tell which)",
              "close the program that uses the port and try again"};
    case ERROR_NOT_READY:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
      return {name + ": no device behind it (unplugged?)", "plug the device in again"};
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_HANDLE:
    case ERROR_NOT_SUPPORTED:
      return {name + ": not a serial port", "\"kestrava-cli ports\" lists the serial ports"};
    default:
      break;
  }
  return {name + ": " + (systemError != 0 ? SystemErrorText(systemError) : "could not be opened"),
          ""};
}

}  // namespace kestrava
