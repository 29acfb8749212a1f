// A device of the Ports class made by a test through SetupAPI, as a driver's
// installation makes one: a friendly name ("USB Serial Device (COM12)") and,
// in its device key, the port's name. Removed again at the end. Wine lets a
// program make it; on Windows that takes an administrator.
#pragma once

#include <windows.h>
// After windows.h:
#include <setupapi.h>

#include <string>

namespace kestrava::testing {

class PortsClassDevice {
 public:
  PortsClassDevice(const std::wstring& portName, const std::wstring& friendlyName)
      : error_(Make(portName, friendlyName)) {}
  ~PortsClassDevice() {
    if (registered_) SetupDiRemoveDevice(devices_, &device_);
    if (devices_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(devices_);
  }
  PortsClassDevice(const PortsClassDevice&) = delete;
  PortsClassDevice& operator=(const PortsClassDevice&) = delete;

  // "" when the device was made; else the call that failed and its error.
  const std::string& error() const { return error_; }

 private:
  static constexpr GUID kPortsClass = {
      0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

  static std::string Failed(const char* call, DWORD error = GetLastError()) {
    return std::string(call) + ": error " + std::to_string(error);
  }

  std::string Make(const std::wstring& portName, const std::wstring& friendlyName) {
    devices_ = SetupDiCreateDeviceInfoList(&kPortsClass, nullptr);
    if (devices_ == INVALID_HANDLE_VALUE) return Failed("SetupDiCreateDeviceInfoList");
    device_.cbSize = sizeof device_;
    if (!SetupDiCreateDeviceInfoW(devices_, L"PORTS", &kPortsClass, nullptr, nullptr,
                                  DICD_GENERATE_ID, &device_)) {
      return Failed("SetupDiCreateDeviceInfo");
    }
    if (!SetupDiRegisterDeviceInfo(devices_, &device_, 0, nullptr, nullptr, nullptr)) {
      return Failed("SetupDiRegisterDeviceInfo");
    }
    registered_ = true;
    if (!SetupDiSetDeviceRegistryPropertyW(
            devices_, &device_, SPDRP_FRIENDLYNAME,
            reinterpret_cast<const BYTE*>(friendlyName.c_str()),
            static_cast<DWORD>((friendlyName.size() + 1) * sizeof(wchar_t)))) {
      return Failed("SetupDiSetDeviceRegistryProperty");
    }
    const HKEY key = SetupDiCreateDevRegKeyW(devices_, &device_, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                             nullptr, nullptr);
    if (key == INVALID_HANDLE_VALUE) return Failed("SetupDiCreateDevRegKey");
    const LONG rc =
        RegSetValueExW(key, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(portName.c_str()),
                       static_cast<DWORD>((portName.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? "" : Failed("RegSetValueEx PortName", static_cast<DWORD>(rc));
  }

  HDEVINFO devices_ = INVALID_HANDLE_VALUE;
  SP_DEVINFO_DATA device_{};
  bool registered_ = false;
  const std::string error_;
};

}  // namespace kestrava::testing
