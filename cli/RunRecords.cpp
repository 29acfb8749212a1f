// kestrava-cli records: the attempts in the records file (or in a line's
// PostgreSQL database), listed, summed up as the yield, or asked whether a
// device has an image. The records are only read.
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/Commands.h"
#include "cli/IdentityJson.h"
#include "cli/SafeText.h"
#include "records/AttemptFields.h"
#include "records/Line.h"
#include "records/LineUrl.h"
#include "records/RecordStore.h"
#include "records/UtcTime.h"

namespace kestrava::cli {
namespace {

using json = nlohmann::ordered_json;

// Two upper-case digits per byte, high half first: the byte 0x4F gives "4F". The loop variable is
// unsigned because a plain char of 0x80 or more could be negative and index before the table.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (const unsigned char byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

// A field as RFC 4180 wants it: in quotes, with a quote inside doubled, so
// that commas, quotes and line breaks in it stay inside the field. A field
// that a spreadsheet would take for a formula (it begins with =, +, -, @, a
// tab or a carriage return: a device's serial "=1000+7", a lot
// "=HYPERLINK(...)") gets a ' before it, which spreadsheets show as text;
// --json keeps the bytes as they are.
std::string CsvField(const std::string& text) {
  static constexpr std::string_view kFormulaStarts = "=+-@\t\r";
  std::string field = "\"";
  if (!text.empty() && kFormulaStarts.find(text.front()) != std::string_view::npos) field += '\'';
  for (const char c : text) {
    if (c == '"') field += '"';
    field += c;
  }
  return field + "\"";
}

// Fields are quoted whatever they hold, so an empty one is written as "" and the number of columns
// stays the same in each row. The line end is CR LF on every platform, which relies on RunRecords
// having called WriteOutputAsIs first.
void CsvLine(std::ostream& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out << ',';
    out << CsvField(fields[i]);
  }
  out << "\r\n";
}

// A field of the row as JSON gives it: names as UTF-8 (TextToUtf8), the
// device's bytes each as one character (BytesToUtf8), the identity as hex,
// times as UTC text; null for what the row does not have.
json FieldJson(const records::Attempt& a, const records::AttemptField& field) {
  using records::FieldKind;
  using records::FieldOf;
  switch (field.kind) {
    case FieldKind::Text:
      return TextToUtf8(FieldOf<std::string>(a, field));
    case FieldKind::OptionalText: {
      const std::string& text = FieldOf<std::string>(a, field);
      return text.empty() ? json() : json(TextToUtf8(text));
    }
    case FieldKind::DeviceText:
      return records::Answered(a) ? json(BytesToUtf8(FieldOf<std::string>(a, field))) : json();
    case FieldKind::DeviceBlob:
      return records::Answered(a) ? json(Hex(FieldOf<std::string>(a, field))) : json();
    case FieldKind::Int:
      return FieldOf<int64_t>(a, field);
    case FieldKind::Time:
      return records::UtcText(FieldOf<int64_t>(a, field));
    case FieldKind::OptionalInt: {
      const std::optional<int64_t>& number = FieldOf<std::optional<int64_t>>(a, field);
      return number ? json(*number) : json();
    }
    case FieldKind::OptionalTime: {
      const std::optional<int64_t>& time = FieldOf<std::optional<int64_t>>(a, field);
      return time ? json(records::UtcText(*time)) : json();
    }
    case FieldKind::Bool:
      return FieldOf<bool>(a, field);
  }
  return json();
}

json AttemptJson(const records::Attempt& a) {
  json object = json::object();
  for (const records::AttemptField& field : records::kAttemptFields) {
    object[field.key] = FieldJson(a, field);
  }
  return object;
}

std::vector<std::string> CsvColumns() {
  std::vector<std::string> columns;
  for (const records::AttemptField& field : records::kAttemptFields) columns.push_back(field.key);
  return columns;
}

// A field of the row in CSV: JSON's text, with "" for null, 1 and 0 for
// true and false.
std::string FieldCsv(const records::Attempt& a, const records::AttemptField& field) {
  const json value = FieldJson(a, field);
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::vector<std::string> AttemptCsv(const records::Attempt& a) {
  std::vector<std::string> fields;
  for (const records::AttemptField& field : records::kAttemptFields) {
    fields.push_back(FieldCsv(a, field));
  }
  return fields;
}

// First-pass yield in percent, with one decimal; "-" without devices.
std::string Percent(int64_t part, int64_t whole) {
  // Checked first, since the division below would otherwise be by zero. For the rest, 47 of 50
  // gives "94.0" and 2 of 3 gives "66.7"; the percent sign is left to the caller, because the CSV
  // column goes without it.
  if (whole == 0) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f",
                100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

// For requests that cannot be carried out as given, including records that do not open. The
// message goes out both as an error line and as a JSON result.
int Usage(Output& output, const std::string& message) {
  output.Error("kestrava-cli: " + message);
  output.Json(UsageErrorResult("records", message));
  return kExitUsage;
}

// A query that failed: 4 when the file was busy (try again), else 1.
int Failed(Output& output, const std::string& message, bool busy) {
  output.Error("kestrava-cli: " + message);
  return busy ? kExitRecordsBusy : kExitUpdateFailed;
}

// Whether the records file, if that is what was asked, was busy.
bool Busy(const records::RecordStore* file) {
  return file && file->busy();
}

// One attempt of the list, as it is read.
void PrintAttempt(const records::Attempt& a, bool csv, Output& output) {
  if (csv) {
    CsvLine(std::cout, AttemptCsv(a));
    return;
  }
  if (output.options().json) {
    output.Json(AttemptJson(a));
    return;
  }
  const std::string result = a.result.empty() ? a.state : a.result;
  const std::string serial = a.identity.empty() ? "-" : Printable(a.serial);
  output.Line(records::UtcText(a.startedMs) + "  " + Printable(a.station) + "  " +
                  Printable(a.slot) + "  lot " + (a.lot.empty() ? "-" : Printable(a.lot)) +
                  "  serial " + serial + "  " + result + "  " + std::to_string(a.bytes) + "/" +
                  std::to_string(a.totalBytes) + " bytes",
              true);
}

// Writes one row per YieldRow in the order the store gave them. The CSV header is written even
// without rows, so a reader still finds the columns; the text heading appears only above actual
// rows.
void PrintYield(const std::vector<records::YieldRow>& rows, bool csv, Output& output) {
  const std::vector<std::string> columns = {"day",     "station", "lot",
                                            "passed",  "failed",  "interrupted",
                                            "running", "devices", "first_pass_yield_percent"};
  if (csv) CsvLine(std::cout, columns);
  if (!csv && !rows.empty()) {
    output.Line("day         station  lot  passed  failed  interrupted  running  first-pass yield",
                true);
  }
  for (const records::YieldRow& y : rows) {
    // The same text serves the CSV and the text line. The JSON has the unrounded fraction instead:
    // 47 of 50 devices is "94.0" here and 0.94 there, and no devices is "-" here and null there.
    const std::string percent = Percent(y.firstPassDevices, y.devices);
    if (csv) {
      CsvLine(std::cout, {y.day, TextToUtf8(y.station), TextToUtf8(y.lot), std::to_string(y.passed),
                          std::to_string(y.failed), std::to_string(y.interrupted),
                          std::to_string(y.running), std::to_string(y.devices), percent});
      continue;
    }
    output.Json({{"day", y.day},
                 {"station", TextToUtf8(y.station)},
                 {"lot", TextToUtf8(y.lot)},
                 {"passed", y.passed},
                 {"failed", y.failed},
                 {"interrupted", y.interrupted},
                 {"running", y.running},
                 {"devices", y.devices},
                 {"first_pass_devices", y.firstPassDevices},
                 {"first_pass_yield", y.devices ? json(static_cast<double>(y.firstPassDevices) /
                                                       static_cast<double>(y.devices))
                                                : json()}});
    output.Line(y.day + "  " + Printable(y.station) + "  " +
                    (y.lot.empty() ? "-" : Printable(y.lot)) + "  " + std::to_string(y.passed) +
                    "  " + std::to_string(y.failed) + "  " + std::to_string(y.interrupted) + "  " +
                    std::to_string(y.running) + "  " + percent + (percent == "-" ? "" : "%"),
                true);
  }
}

}  // namespace

int RunRecords(const RecordsOptions& options, Output& output) {
  records::AttemptFilter filter;
  filter.serial = options.serial;
  filter.lot = options.lot;
  filter.station = options.station;
  filter.result = options.result;
  for (const auto& [text, bound, name] : {std::tuple{options.since, &filter.sinceMs, "--since"},
                                          std::tuple{options.until, &filter.untilMs, "--until"}}) {
    if (text.empty()) continue;
    *bound = records::ParseUtc(text);
    if (!*bound) {
      return Usage(output, std::string(name) + ": not a UTC date or time: " + text +
                               " (e.g. 2026-12-16 or 2026-12-16T08:30:00Z)");
    }
  }
  if (options.csv && output.options().json) return Usage(output, "--csv and --json: pick one");
  if (options.csv) WriteOutputAsIs();  // its CR LF as they are
  if (!options.imageSha256.empty() && !options.serial) {
    return Usage(output, "--image-sha256 needs --serial: the device to ask about");
  }
  std::unique_ptr<records::AttemptQueries> opened;
  std::unique_ptr<records::RecordStore> file;
  const records::RecordStore* local = nullptr;  // the file, where it is one
  std::string error;
  if (records::IsLineUrl(options.path)) {
    opened = records::OpenLineDatabase(options.path, &error);
  } else {
    const std::string path = options.path.empty() ? records::DefaultRecordsPath() : options.path;
    if (path.empty()) {
      return Usage(output, std::string("no records file: set ") +
                               records::kDefaultRecordsFolderVariables + ", or name one");
    }
    file = std::make_unique<records::RecordStore>();
    if (!file->Open(path, &error, true))
      return RefuseRecords(output, "records", error, file->busy());
    local = file.get();
    opened = std::move(file);
  }
  if (!opened) return Usage(output, error);
  records::AttemptQueries& store = *opened;

  if (!options.imageSha256.empty()) {
    const std::optional<bool> has =
        store.HasImage(*options.serial, options.imageSha256, options.station, &error);
    if (!has) {  // not "no": the answer is unknown
      output.Error("kestrava-cli: " + error);
      return Busy(local) ? kExitRecordsBusy : kExitUsage;
    }
    output.Json({{"serial", BytesToUtf8(*options.serial)},
                 {"sha256", options.imageSha256},
                 {"has_image", *has}});
    output.Line(Printable(*options.serial) + (*has ? " has " : " does not have ") +
                options.imageSha256);
    return *has ? kExitOk : kExitUpdateFailed;
  }
  if (options.yield) {
    std::vector<records::YieldRow> rows;
    if (!store.Yield(filter, &rows, &error)) return Failed(output, error, Busy(local));
    PrintYield(rows, options.csv, output);
    return kExitOk;
  }
  // Printed as they are read: a line's millions of attempts in the memory
  // of one, the first line at once.
  output.BufferLines();
  if (options.csv) {
    CsvLine(std::cout, CsvColumns());
    std::cout.flush();
  }
  const bool listed = store.ForEach(
      filter, [&](const records::Attempt& a) { PrintAttempt(a, options.csv, output); }, &error);
  output.Flush();
  std::cout.flush();
  if (!listed) return Failed(output, error, Busy(local));
  return kExitOk;
}

}  // namespace kestrava::cli
