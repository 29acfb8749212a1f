// What the operator is told of a line's database: once when sending stops
// working, once when it works again, and at the end what is left to send;
// and of the attempts a start found cut short.
#include "cli/RecordsNotices.h"

#include "cli/SafeText.h"
#include "records/UtcTime.h"

namespace kestrava::cli {
namespace {

// A negative count stands for "unknown", not for none: the callers raise the Unsent notice for
// whatever count is not 0, so such a value does reach this text. Only 1 takes the singular; 0
// gives "0 attempts".
std::string Attempts(int64_t n) {
  if (n < 0) return "an unknown number of attempts (the file could not be read)";
  return std::to_string(n) + (n == 1 ? " attempt" : " attempts");
}

}  // namespace

std::string LineNoticeText(const records::LineNotice& notice, const std::string& path) {
  using Kind = records::LineNotice::Kind;
  // There is no default case, so a compiler that checks enum switches can point out a Kind added
  // without its sentence.
  switch (notice.kind) {
    case Kind::Unreachable:
      return "Records: cannot send to the line's database " + notice.database + " (" +
             notice.reason + "); recording goes on in " + path +
             ", and what waits there is sent when the database answers again.";
    case Kind::Refused:
      return "Records: the line's database " + notice.database +
             " refused the attempts sent to it (" + notice.reason + "); they wait in " + path +
             " and are sent again with the next attempt: fix the database (or what it was "
             "sent), nothing is lost.";
    // With 3 waiting this ends "answers again; sending the 3 attempts that waited."; with 0 it
    // stops after "again".
    case Kind::Reachable:
      return "Records: the line's database " + notice.database + " answers again" +
             (notice.waiting == 0 ? "."
                                  : "; sending the " + Attempts(notice.waiting) + " that waited.");
    // Noun, pronoun and verbs must agree: 1 gives "1 attempt ... it waits in ... and goes", 2
    // gives "2 attempts ... they wait in ... and go". An unknown count takes the plural.
    case Kind::Unsent:
      return "Records: " + Attempts(notice.waiting) + " not yet in the line's database " +
             notice.database + (notice.waiting == 1 ? "; it waits in " : "; they wait in ") + path +
             (notice.waiting == 1 ? " and goes" : " and go") +
             " with the next run that records there.";
  }
  // Reached only if kind holds none of the values above.
  return "";
}

nlohmann::ordered_json LineNoticeJson(const records::LineNotice& notice, const std::string& path) {
  using Kind = records::LineNotice::Kind;
  // The last arm takes whatever is left, so a new Kind would go out as "records_unsent" until it
  // has an arm of its own.
  const char* event = notice.kind == Kind::Unreachable ? "records_unreachable"
                      : notice.kind == Kind::Refused   ? "records_refused"
                      : notice.kind == Kind::Reachable ? "records_reachable"
                                                       : "records_unsent";
  nlohmann::ordered_json object = {{"event", event}, {"database", TextToUtf8(notice.database)}};
  // The other kinds leave the key out altogether; the Unsent notices made at the end of a run
  // carry an empty reason.
  if (notice.kind == Kind::Unreachable || notice.kind == Kind::Refused) {
    object["reason"] = TextToUtf8(notice.reason);
  }
  // The number goes out as it is, so a reader of the JSON sees a negative count where the text
  // says "unknown".
  object["waiting"] = notice.waiting;
  object["records"] = TextToUtf8(path);
  return object;
}

std::string InterruptedText(const records::Attempt& a) {
  // The identity, not the serial, decides whether a device had answered.
  const std::string device =
      a.identity.empty() ? "no device had answered" : "serial " + Printable(a.serial);
  return "an attempt cut short (the program was killed, or the machine stopped) was marked "
         "interrupted: slot " +
         Printable(a.slot) + ", " + device + ", " + std::to_string(a.bytes) + " of " +
         std::to_string(a.totalBytes) + " bytes acknowledged, started " +
         records::UtcText(a.startedMs);
}

nlohmann::ordered_json InterruptedJson(const records::Attempt& a) {
  using nlohmann::ordered_json;
  const bool device = !a.identity.empty();
  // The keys are the same for every attempt: without a device, serial and version are null (a
  // default-constructed ordered_json), not missing or "". Both arms spell out ordered_json because
  // a conditional needs one common type.
  return {{"event", "attempt_interrupted"},
          {"attempt_id", a.id},
          {"slot", TextToUtf8(a.slot)},
          {"port", TextToUtf8(a.port)},
          {"serial", device ? ordered_json(BytesToUtf8(a.serial)) : ordered_json()},
          {"version", device ? ordered_json(BytesToUtf8(a.version)) : ordered_json()},
          {"bytes", a.bytes},
          {"total_bytes", a.totalBytes},
          {"started", records::UtcText(a.startedMs)}};
}

}  // namespace kestrava::cli
