#include "cli/JsonView.h"

#include <nlohmann/json.hpp>

#include "cli/SafeText.h"

namespace kestrava::cli {

JsonView::JsonView(Output& output, std::string port, std::vector<int32_t> blockEnds,
                   DoneLatch* latch)
    : PortView(std::move(port), std::move(blockEnds), latch), output_(output) {}

void JsonView::OnLine(std::string_view line, bool error) {
  output_.Json({{"event", "log"}, {"port", port()}, {"text", BytesToUtf8(line)}, {"error", error}});
}

void JsonView::OnIdentity(const DeviceIdentity& identity) {
  output_.Json({{"event", "identity"},
                {"port", port()},
                {"version", BytesToUtf8(identity.version)},
                {"serial", BytesToUtf8(identity.serial)}});
}

}  // namespace kestrava::cli
