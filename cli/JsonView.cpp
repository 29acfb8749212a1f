#include "cli/JsonView.h"

#include <nlohmann/json.hpp>

#include "cli/SafeText.h"

namespace kestrava::cli {

JsonView::JsonView(Output& output, std::string port, DoneLatch* latch)
    : PortView(std::move(port), latch), output_(output) {}

void JsonView::OnLine(std::string_view line, bool error) {
  output_.Json({{"event", "log"}, {"port", port()}, {"text", BytesToUtf8(line)}, {"error", error}});
}

void JsonView::OnIdentity(const event::Connected& device) {
  output_.Json({{"event", "identity"},
                {"port", port()},
                {"version", BytesToUtf8(device.version)},
                {"serial", BytesToUtf8(device.serial)}});
}

}  // namespace kestrava::cli
