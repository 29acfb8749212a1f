/*
 * Turns the log lines and the identity that PortView delivers into JSON objects and hands each to
 * the Output.
 */
#include "cli/JsonView.h"

#include <nlohmann/json.hpp>

#include "cli/IdentityJson.h"
#include "cli/SafeText.h"

namespace kestrava::cli {

JsonView::JsonView(Output& output, std::string port, UpdateModel& model, DoneLatch* latch)
    : PortView(std::move(port), model, latch), output_(output) {}

void JsonView::OnLine(std::string_view line, bool error) {
  // The line holds raw device bytes, which need not be the valid UTF-8 that JSON requires.
  output_.Json({{"event", "log"}, {"port", port()}, {"text", BytesToUtf8(line)}, {"error", error}});
}

void JsonView::OnIdentity(const event::Connected& device) {
  nlohmann::ordered_json object = {{"event", "identity"}, {"port", port()}};
  AddIdentity(&device, object);
  output_.Json(object);
}

}  // namespace kestrava::cli
