// The serial ports the system knows, for the port list of the window and the
// command line's "ports". Listing never opens a port: opening can disturb a
// port that another program is using.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrava {

// On Windows only `path` and `description` are filled: the port name, e.g.
// "COM3", and the name the device manager shows for it without the port
// name, e.g. "USB Serial Device", or where it has none the name of the
// device behind the port, e.g. "\Device\Serial0".
struct PortInfo {
  std::string path;         // full device path, e.g. "/dev/ttyUSB0" (Windows: "COM3")
  std::string description;  // one line for people, e.g. "CP2102 USB to UART (10c4:ea60)"; may be ""
  std::string manufacturer;  // the parts of the description, each may be ""
  std::string product;
  std::string vendorId;  // 4 hex digits
  std::string productId;
  std::string serialNumber;
};

// Hands each port to `add` in the order the system gives them: not sorted,
// duplicates kept. An entry that names no port is passed over and the list
// goes on (on Linux a device whose attributes cannot be read, on Windows a
// registry value that is not text, such as a DWORD a driver left there).
// Throws std::runtime_error only when the OS fails to give the list (on
// Windows the key cannot be read); the ports handed over before it stay with
// the caller.
void ForEachSerialPort(const std::function<void(const PortInfo&)>& add);

// ForEachSerialPort's ports, all at once; throws as it does.
std::vector<PortInfo> ListSerialPorts();

// The description built from a port's parts: the product, else the
// manufacturer, else "Serial port"; then "(vendor:product)" when both ids are
// known, then "serial <number>" when the serial number is known. Blanks
// around the parts are dropped.
std::string DescribePort(const PortInfo& info);

// `text` without the blanks (spaces, tabs, line ends) around it; the
// backends read the system's attributes with it.
std::string Trimmed(std::string_view text);

// True for a legacy "ttyS<n>" port that the kernel reserves without any UART
// behind it: its "type" attribute is "0". `uartType` may be null (no such
// attribute), which keeps the port.
bool IsUnbackedLegacyPort(std::string_view sysName, const char* uartType);

}  // namespace kestrava
