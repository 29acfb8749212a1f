// The registry key that lists the serial ports, filled by a test: what it
// held before is put aside and put back afterwards. Wine lets a program
// write it; on Windows that takes an administrator. HKLM\HARDWARE lives in
// memory only, and so must every key made under it (REG_OPTION_VOLATILE).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace kestrava::testing {

class SerialCommKey {
 public:
  static constexpr char kPath[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

  SerialCommKey() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    existed_ = true;
    for (DWORD i = 0;; ++i) {
      char name[16384];
      DWORD nameSize = sizeof name;
      BYTE data[4096];
      DWORD dataSize = sizeof data;
      Value v;
      if (RegEnumValueA(key, i, name, &nameSize, nullptr, &v.type, data, &dataSize) !=
          ERROR_SUCCESS) {
        break;
      }
      v.name.assign(name, nameSize);
      v.data.assign(data, data + dataSize);
      saved_.push_back(v);
    }
    RegCloseKey(key);
  }

  ~SerialCommKey() {
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kPath);
    if (!existed_) return;
    for (const Value& v : saved_) Set(v.name, v.type, v.data);
  }

  SerialCommKey(const SerialCommKey&) = delete;
  SerialCommKey& operator=(const SerialCommKey&) = delete;

  // Starts the key afresh, empty; false when the registry refuses.
  bool Clear() {
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kPath);
    HKEY key = nullptr;
    const LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kPath, 0, nullptr, REG_OPTION_VOLATILE,
                                    KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  // No key at all.
  bool Remove() {
    const LONG rc = RegDeleteKeyA(HKEY_LOCAL_MACHINE, kPath);
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
  }

  static bool Set(const std::string& name, DWORD type, const std::vector<BYTE>& data) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kPath, 0, nullptr, REG_OPTION_VOLATILE, KEY_WRITE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    const LONG rc =
        RegSetValueExA(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
  }

  // A REG_SZ value holding `text` and its terminating NUL.
  static bool SetText(const std::string& name, const std::string& text, DWORD type = REG_SZ) {
    std::vector<BYTE> data(text.begin(), text.end());
    data.push_back(0);
    return Set(name, type, data);
  }

 private:
  struct Value {
    std::string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
  };
  bool existed_ = false;
  std::vector<Value> saved_;
};

}  // namespace kestrava::testing
