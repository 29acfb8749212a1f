// The update as JSON lines: each log line and the device identity as events
// the moment they happen, all tagged with the port.
//   {"event":"log","port":"/dev/ttyUSB0","text":"Connected!","error":false}
//   {"event":"identity","port":"/dev/ttyUSB0","serial":"KV000001","version":"3.0.1",
//    "identity_hex":"4B56..."}  (see IdentityJson.h)
#pragma once

#include "cli/Output.h"
#include "cli/PortView.h"

namespace kestrava::cli {

class JsonView final : public PortView {
 public:
  JsonView(Output& output, std::string port, UpdateModel& model, DoneLatch* latch);

 protected:
  void OnLine(std::string_view line, bool error) override;
  void OnIdentity(const event::Connected& device) override;

 private:
  Output& output_;
};

}  // namespace kestrava::cli
