// The parts of the port list that are the same on every system.
#include <string>
#include <string_view>

#include "serial/PortList.h"

namespace kestrava {

// Blanks inside the text stay: " USB  UART\n" becomes "USB  UART". Text made only of blanks comes
// back empty, which DescribePort treats as missing.
std::string Trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

std::vector<PortInfo> ListSerialPorts() {
  std::vector<PortInfo> ports;
  ForEachSerialPort([&ports](const PortInfo& port) { ports.push_back(port); });
  return ports;
}

std::string DescribePort(const PortInfo& info) {
  const std::string product = Trimmed(info.product);
  const std::string manufacturer = Trimmed(info.manufacturer);
  const std::string vendorId = Trimmed(info.vendorId);
  const std::string productId = Trimmed(info.productId);
  const std::string serial = Trimmed(info.serialNumber);

  std::string text = !product.empty()        ? product
                     : !manufacturer.empty() ? manufacturer
                                             : std::string("Serial port");
  // The ids appear only as a pair. Product "USB UART", ids "12ab" and "34cd" and serial "7" give
  // "USB UART (12ab:34cd) serial 7".
  if (!vendorId.empty() && !productId.empty()) text += " (" + vendorId + ":" + productId + ")";
  if (!serial.empty()) text += " serial " + serial;
  return text;
}

// A null type means it is not known, and the port then does not count as unbacked. The null test
// must come before Trimmed, since a string_view cannot be made from a null pointer. Trimming lets
// "0\n" match.
bool IsUnbackedLegacyPort(std::string_view sysName, const char* uartType) {
  if (!sysName.starts_with("ttyS") || uartType == nullptr) return false;
  return Trimmed(uartType) == "0";
}

}  // namespace kestrava
