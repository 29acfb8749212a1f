// The parts of a port's diagnosis that every system shares.
#include "serial/PortDiagnosis.h"

namespace kestrava {

std::string HolderList(const std::vector<PortHolder>& holders) {
  std::string text;
  for (const PortHolder& h : holders) {
    if (!text.empty()) text += ", ";
    text += "pid " + std::to_string(h.pid) + " (" + h.command + ")";
  }
  return text;
}

}  // namespace kestrava
