/*
 * Words the list of programs that hold a port, as one warning or as a JSON array.
 */
#include "cli/PortHolders.h"

#include "cli/SafeText.h"

namespace kestrava::cli {

std::string AlsoOpenWarning(const std::vector<PortHolder>& holders) {
  if (holders.empty()) return "";
  return "Warning: the port is also open in " + HolderList(holders) +
         ", which may take the device's bytes";
}

nlohmann::ordered_json HoldersJson(const std::vector<PortHolder>& holders) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const PortHolder& h : holders) {
    list.push_back({{"pid", h.pid}, {"program", BytesToUtf8(h.command)}});
  }
  return list;
}

}  // namespace kestrava::cli
