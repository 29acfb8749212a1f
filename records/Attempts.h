// An update attempt as the records keep it, in a station's SQLite file and in
// a line's PostgreSQL database alike, and the questions both answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrava::records {

// What is known when an attempt starts.
struct AttemptStart {
  std::string station;
  std::string slot;
  std::string label;  // the job's short label for the slot ("A1"), "" for none
  std::string port;
  std::string lot;
  int tryNumber = 1;  // 2.. for a station's retries of a failed device
  std::string imagePath;
  std::string imageSha256;  // of the image file, lower-case hex; "" when it was not read
  std::string sentSha256;   // of the bytes the device is sent; "" when none would be
  int64_t startedMs = 0;    // UTC, milliseconds since 1970; 0: now
};

// What is known of an attempt while it runs: who the device said it is
// (empty until it greeted) and how far its image has come. Written as it
// changes, so that an attempt cut short by a kill or a power loss still
// names its device and the bytes it had acknowledged.
struct AttemptSoFar {
  std::string serial;    // as the device sent it, padding trimmed (any bytes)
  std::string version;   // the same
  std::string identity;  // the identity record's raw bytes; "" when none came
  int64_t bytes = 0;
  int64_t totalBytes = 0;
  int64_t blocks = 0;
  int64_t totalBlocks = 0;
  int64_t negativeReplies = 0;
};

// What is known when it ends. The device's fields stay empty when no device
// answered.
struct AttemptEnd : AttemptSoFar {
  std::string result;  // the result's name as the JSON results give it, e.g. "succeeded"
  int exitCode = 0;
  bool alreadyFlashed = false;  // the records knew the device with this image already
  bool skipped = false;         // ... and the station left it alone (result "cancelled")
  int64_t endedMs = 0;          // 0: now
};

// One row, as the queries give it back.
struct Attempt {
  std::string id;
  std::string station, slot, port, lot;
  std::string label;
  int64_t tryNumber = 1;
  std::string state;  // "running", "ended" or "interrupted"
  int64_t startedMs = 0;
  std::optional<int64_t> endedMs;
  std::string serial, version, identity;
  std::string imagePath, imageSha256, sentSha256;
  std::string result;  // "" while running; "interrupted" for an interrupted one
  std::optional<int64_t> exitCode;
  int64_t bytes = 0, totalBytes = 0, blocks = 0, totalBlocks = 0, negativeReplies = 0;
  bool alreadyFlashed = false, skipped = false;
  std::string programVersion;
};

// The list's filters; an empty or absent one lets every row through.
struct AttemptFilter {
  std::optional<std::string> serial;
  std::string lot, station, result;
  std::optional<int64_t> sinceMs;  // started at or after
  std::optional<int64_t> untilMs;  // started before
};

// Attempts of one station, lot and UTC day.
struct YieldRow {
  std::string station, lot, day;  // day: "2026-12-16"
  int64_t passed = 0, failed = 0, interrupted = 0, running = 0;
  int64_t devices = 0;           // different serial numbers that answered
  int64_t firstPassDevices = 0;  // of them, those whose first attempt there passed
};

// What `kestrava-cli records` asks, of a station's file or of a line's
// database. Each answers false (nullopt) with a sentence for the user in
// `error` when the records could not be read.
class AttemptQueries {
 public:
  virtual ~AttemptQueries() = default;

  // Newest first, each row handed to `each` as it is read: what a query
  // holds stays the same whatever the number of rows. On a failure after
  // some rows, those rows have been handed over already.
  virtual bool ForEach(const AttemptFilter& filter, const std::function<void(const Attempt&)>& each,
                       std::string* error) = 0;

  // ForEach's rows, all at once (for a few).
  bool List(const AttemptFilter& filter, std::vector<Attempt>* out, std::string* error) {
    return ForEach(
        filter, [out](const Attempt& a) { out->push_back(a); }, error);
  }

  // By station, lot and day, newest day first.
  virtual bool Yield(const AttemptFilter& filter, std::vector<YieldRow>* out,
                     std::string* error) = 0;

  // Whether the device `serial` was ever updated with the image whose file
  // SHA-256 is `imageSha256` (any case) successfully; `station` "" for any.
  virtual std::optional<bool> HasImage(const std::string& serial, const std::string& imageSha256,
                                       const std::string& station, std::string* error) = 0;
};

}  // namespace kestrava::records
