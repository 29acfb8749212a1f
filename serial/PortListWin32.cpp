// The port list from the registry: HKLM\HARDWARE\DEVICEMAP\SERIALCOMM has one
// value per serial port, named after the device ("\Device\Serial0") and
// holding the port name ("COM1"). Each port is described by the name the
// device manager shows for it ("USB Serial Device (COM3)", without the port
// name), which SetupAPI keeps with the port's device; a port without one is
// described by its device's name.
#include <windows.h>
// After windows.h:
#include <setupapi.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/Utf16.h"
#include "serial/PortList.h"

namespace kestrava {
namespace {

constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// The value's data as a port name: up to its first NUL, or all of it when it
// has no NUL; a value with no data at all is an empty name. A value that is
// not text (a DWORD or binary data a driver left there) names no port:
// nullopt.
std::optional<std::string> ValueText(DWORD type, const std::vector<BYTE>& data, DWORD size) {
  if (size == 0) return std::string();
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(data.data());
  std::string value(text, size);
  if (const auto nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
  return value;
}

// The Ports device class (devguid.h's GUID_DEVCLASS_PORTS), spelt out: the
// header defines it only where INITGUID was defined before it.
constexpr GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// A text value of the device's key, "" when it has none.
std::wstring DeviceKeyText(HKEY key, const wchar_t* name) {
  wchar_t text[256] = {};
  DWORD size = sizeof text - sizeof(wchar_t);  // room for the NUL a value may lack
  DWORD type = REG_NONE;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return {};
  }
  return text;
}

// "USB Serial Device" from "USB Serial Device (COM3)": the port's name is
// shown beside the description already.
std::wstring WithoutPortName(std::wstring name, const std::wstring& port) {
  const std::wstring suffix = L" (" + port + L")";
  if (name.size() > suffix.size() &&
      Upper(name.substr(name.size() - suffix.size())) == Upper(suffix)) {
    name.resize(name.size() - suffix.size());
  }
  return name;
}

// The device manager's name of each port that has one, by port name in
// capitals. Ports that SetupAPI cannot tell about get none.
std::map<std::wstring, std::string> FriendlyNames() {
  std::map<std::wstring, std::string> names;
  const HDEVINFO devices = SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (devices == INVALID_HANDLE_VALUE) return names;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(devices, i, &device); ++i) {
    const HKEY key =
        SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE) continue;
    const std::wstring port = DeviceKeyText(key, L"PortName");
    RegCloseKey(key);
    wchar_t name[512] = {};
    if (port.empty() ||
        !SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_FRIENDLYNAME, nullptr,
                                           reinterpret_cast<BYTE*>(name),
                                           sizeof name - sizeof(wchar_t), nullptr) ||
        name[0] == L'\0') {
      continue;
    }
    names[Upper(port)] = Utf8FromWide(WithoutPortName(name, port));
  }
  SetupDiDestroyDeviceInfoList(devices);
  return names;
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
  const std::map<std::wstring, std::string> friendly = FriendlyNames();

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
    ++index;
    std::optional<std::string> path = ValueText(type, data, dataSize);
    if (!path) continue;  // as the Linux list passes over a device it cannot read
    PortInfo port;
    port.description.assign(name.data(), nameSize);
    port.path = std::move(*path);
    if (const auto known = friendly.find(Upper(WideFromUtf8(port.path))); known != friendly.end()) {
      port.description = known->second;
    }
    add(port);
  }
}

}  // namespace kestrava
