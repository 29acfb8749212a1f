// The port list from the registry: HKLM\HARDWARE\DEVICEMAP\SERIALCOMM has one
// value per serial port, named after the device ("\Device\Serial0") and
// holding the port name ("COM1").
#include <windows.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "serial/PortList.h"

namespace kestrava {
namespace {

constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// The value's data as text: up to its first NUL, or all of it when it has no
// NUL. A value with no data at all is an empty text.
std::string ValueText(const std::string& name, DWORD type, const std::vector<BYTE>& data,
                      DWORD size) {
  if (size == 0) return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    throw std::runtime_error("Invalid data type for '" + name + "'");
  }
  const auto* text = reinterpret_cast<const char*>(data.data());
  std::string value(text, size);
  if (const auto nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
  return value;
}

}  // namespace

void ForEachSerialPort(const std::function<void(const PortInfo&)>& add) {
  HKEY opened = nullptr;
  // No such key: no serial port has ever been set up on this machine.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_READ, &opened) != ERROR_SUCCESS) {
    return;
  }
  const KeyPtr key(opened);

  DWORD maxName = 0;
  DWORD maxData = 0;
  const auto measure = [&]() {
    const LONG rc = RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, &maxName, &maxData, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
      throw std::runtime_error("Cannot read the serial port list (error " + std::to_string(rc) +
                               ")");
    }
  };
  measure();
  std::vector<char> name(maxName + 1);
  std::vector<BYTE> data(maxData + 1);

  for (DWORD index = 0;;) {
    DWORD nameSize = static_cast<DWORD>(name.size());
    DWORD dataSize = static_cast<DWORD>(data.size());
    DWORD type = REG_NONE;
    const LONG rc = RegEnumValueA(key.get(), index, name.data(), &nameSize, nullptr, &type,
                                  data.data(), &dataSize);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) {
      // A port was added since the sizes were taken: take them again.
      measure();
      name.resize(std::max<std::size_t>(name.size(), maxName + 1) + 1);
      data.resize(std::max<std::size_t>(data.size(), std::max<DWORD>(maxData, dataSize)) + 1);
      continue;
    }
    if (rc != ERROR_SUCCESS) {
      throw std::runtime_error("Cannot read the serial port list (error " + std::to_string(rc) +
                               ")");
    }
    PortInfo port;
    port.description.assign(name.data(), nameSize);
    port.path = ValueText(port.description, type, data, dataSize);
    add(port);
    ++index;
  }
}

}  // namespace kestrava
