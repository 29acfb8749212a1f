// The records where the build has no SQLite (the Windows programs, cross-built
// with mingw-w64, for which Debian has none): update --records, the station
// and the records command refuse with the reason, before any port is opened.
#include "cli/AttemptRecords.h"
#include "cli/Commands.h"

namespace kestrava::cli {
namespace {

constexpr const char* kUnavailable =
    "records are not available in this build of kestrava-cli (it was built without SQLite, "
    "and without libpq: neither files nor postgresql:// URLs)";

}  // namespace

struct AttemptRecords::Store {};

AttemptRecords::AttemptRecords() = default;

AttemptRecords::~AttemptRecords() = default;

bool AttemptRecords::Open(const RecordsPlace&, const std::string&, const std::string&,
                          std::string* error) {
  *error = kUnavailable;
  return false;
}

bool AttemptRecords::IsOpen() const {
  return false;
}

std::string AttemptRecords::Start(const std::string&, std::string* error) {
  *error = kUnavailable;
  return "";
}

std::string AttemptRecords::Start(const std::string&, const std::string&, int, int64_t,
                                  std::string* error) {
  *error = kUnavailable;
  return "";
}

bool AttemptRecords::End(const std::string&, const event::Connected*, const nlohmann::ordered_json&,
                         std::string* error) {
  *error = kUnavailable;
  return false;
}

bool AttemptRecords::End(const std::string&, const records::AttemptEnd&, std::string* error) {
  *error = kUnavailable;
  return false;
}

std::optional<bool> AttemptRecords::HasImage(const std::string&, std::string* error) {
  *error = kUnavailable;
  return std::nullopt;
}

int64_t AttemptRecords::FinishSending(std::chrono::milliseconds) {
  return 0;
}

std::string HostName() {
  return "station";
}

int RunRecords(const RecordsOptions&, Output& output) {
  output.Error(std::string("kestrava-cli: ") + kUnavailable);
  output.Json(UsageErrorResult("records", kUnavailable));
  return kExitUsage;
}

}  // namespace kestrava::cli
