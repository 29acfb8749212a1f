// SlotWatcher on Windows: the slots are the registry's serial ports, one per
// value of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM (a device's name, holding its
// COM port's), each slot named after its COM port. The registry signals an
// event when the list may have changed; the list is then read again and
// compared with the last one. The whole of DEVICEMAP is watched, so that
// SERIALCOMM coming into being (a machine's first serial port) or going is
// heard of too.
#include <windows.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "serial/PortList.h"
#include "station/SlotWatcher.h"

namespace kestrava::station {
namespace {

constexpr char kDeviceMap[] = "HARDWARE\\DEVICEMAP";
constexpr DWORD kNotifyFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

// COM port -> its device's name; the ports as the registry lists them now.
// A value that is not text ends the list there (PortList.h): the ports
// before it are kept.
std::map<std::string, std::string> SerialPorts() {
  std::map<std::string, std::string> ports;
  try {
    ForEachSerialPort([&ports](const PortInfo& port) {
      if (!port.path.empty()) ports.emplace(port.path, port.description);
    });
  } catch (const std::runtime_error&) {
  }
  return ports;
}

}  // namespace

const char kSystemSlots[] = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

struct SlotWatcher::System {
  HKEY deviceMap = nullptr;                                       // null until Watch
  HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // the registry's
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  bool signalled = false;  // `changed` fired since the list was last read
  std::map<std::string, std::string> ports;

  // Asks for the next change to be signalled; one signal per request.
  bool Arm() {
    return RegNotifyChangeKeyValue(deviceMap, TRUE, kNotifyFilter, changed, TRUE) == ERROR_SUCCESS;
  }
};

SlotWatcher::SlotWatcher() : system_(std::make_unique<System>()) {}

SlotWatcher::~SlotWatcher() {
  if (system_->deviceMap) RegCloseKey(system_->deviceMap);
  if (system_->changed) CloseHandle(system_->changed);
  if (system_->wake) CloseHandle(system_->wake);
}

bool SlotWatcher::Watch(const std::string& folder, std::string* error) {
  if (folder != kSystemSlots) {
    *error = folder + ": on Windows the slots are the registry's serial ports, not a folder";
    return false;
  }
  if (system_->deviceMap) return true;  // watched already
  if (!system_->changed || !system_->wake) {
    *error =
        "cannot watch the serial ports: no event (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  const LONG rc =
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDeviceMap, 0, KEY_NOTIFY | KEY_READ, &system_->deviceMap);
  if (rc != ERROR_SUCCESS) {
    system_->deviceMap = nullptr;
    *error = std::string("cannot watch the serial ports: HKLM\\") + kDeviceMap +
             " cannot be opened (error " + std::to_string(rc) + ")";
    return false;
  }
  // Armed before the list is read: a change after the reading is heard.
  if (!system_->Arm()) {
    *error = "cannot watch the serial ports: the registry refuses to say when they change";
    RegCloseKey(system_->deviceMap);
    system_->deviceMap = nullptr;
    return false;
  }
  system_->ports = SerialPorts();
  return true;
}

std::optional<std::string> WatchRefusal(const std::string&) {
  return std::nullopt;
}

std::vector<SlotChange> SlotWatcher::Existing() const {
  std::vector<SlotChange> found;
  if (!system_->deviceMap) return found;
  for (const auto& [port, device] : system_->ports) {
    found.push_back({SlotChange::Kind::Arrived, kSystemSlots, port, port});
  }
  return found;  // the map keeps them in name order
}

void SlotWatcher::WaitForChange(int timeoutMs) {
  const HANDLE events[2] = {system_->changed, system_->wake};
  const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  // Both signalled: the registry's comes first, the wake-up stays for the
  // next wait.
  if (WaitForMultipleObjects(2, events, FALSE, timeout) == WAIT_OBJECT_0) {
    system_->signalled = true;
  }
}

void SlotWatcher::Wake() {
  SetEvent(system_->wake);
}

std::vector<SlotChange> SlotWatcher::Changes() {
  std::vector<SlotChange> changes;
  if (!system_->deviceMap || !system_->signalled) return changes;
  system_->signalled = false;
  system_->Arm();  // before the reading, as in Watch
  std::map<std::string, std::string> now = SerialPorts();
  // A port now of another device (an adapter unplugged and another given
  // its number between two readings) is a removal and an arrival.
  const auto same = [](const auto& ports, const std::string& port, const std::string& device) {
    const auto found = ports.find(port);
    return found != ports.end() && found->second == device;
  };
  for (const auto& [port, device] : system_->ports) {
    if (!same(now, port, device)) {
      changes.push_back({SlotChange::Kind::Removed, kSystemSlots, port, port});
    }
  }
  for (const auto& [port, device] : now) {
    if (!same(system_->ports, port, device)) {
      changes.push_back({SlotChange::Kind::Arrived, kSystemSlots, port, port});
    }
  }
  system_->ports = std::move(now);
  return changes;
}

}  // namespace kestrava::station
