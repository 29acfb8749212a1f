// The station's record of every update attempt, in one SQLite file: which
// device got which image, when, where and with what result. Several
// processes may record into one file at once; each attempt's row is written
// when it starts (state "running") and completed when it ends, so that an
// attempt cut short by a kill or a power loss is still there, and is marked
// "interrupted" when its station starts again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace kestrava::records {

// The schema this code writes; a file of a newer one is refused.
inline constexpr int kSchemaVersion = 2;

// How long a statement waits for another process's write to finish before
// the file counts as locked.
inline constexpr int kBusyTimeoutMs = 5000;

// What is known when an attempt starts.
struct AttemptStart {
  std::string station;
  std::string slot;
  std::string port;
  std::string lot;
  std::string imagePath;
  std::string imageSha256;  // of the image file, lower-case hex; "" when it was not read
  std::string sentSha256;   // of the bytes the device is sent; "" when none would be
  int64_t startedMs = 0;    // UTC, milliseconds since 1970; 0: now
};

// What is known when it ends. The device's fields stay empty when no device
// answered.
struct AttemptEnd {
  std::string result;  // the result's name as the JSON results give it, e.g. "succeeded"
  int exitCode = 0;
  std::string serial;    // as the device sent it, padding trimmed (any bytes)
  std::string version;   // the same
  std::string identity;  // the identity record's raw bytes; "" when none came
  int64_t bytes = 0;
  int64_t totalBytes = 0;
  int64_t blocks = 0;
  int64_t totalBlocks = 0;
  int64_t negativeReplies = 0;
  int64_t endedMs = 0;  // 0: now
};

// One row, as the queries give it back.
struct Attempt {
  std::string id;
  std::string station, slot, port, lot;
  std::string state;  // "running", "ended" or "interrupted"
  int64_t startedMs = 0;
  std::optional<int64_t> endedMs;
  std::string serial, version, identity;
  std::string imagePath, imageSha256, sentSha256;
  std::string result;  // "" while running; "interrupted" for an interrupted one
  std::optional<int64_t> exitCode;
  int64_t bytes = 0, totalBytes = 0, blocks = 0, totalBlocks = 0, negativeReplies = 0;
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

class RecordStore {
 public:
  RecordStore() = default;
  ~RecordStore();
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // Opens `path`, creating it (and its folder) when missing, and brings its
  // schema up to date. False with a sentence for the user in `error` when
  // the file is not a records database, cannot be written, stays locked by
  // another program for kBusyTimeoutMs, or was written by a newer version.
  // `readOnly`: for queries only; the file must exist then.
  bool Open(const std::string& path, std::string* error, bool readOnly = false);
  bool IsOpen() const { return db_ != nullptr; }
  const std::string& path() const { return path_; }

  // Marks the attempts of `station` that are still "running" but whose
  // process has gone (killed, or the machine restarted) "interrupted". An
  // attempt of a process that is still recording is left alone, whichever
  // station it belongs to. Returns how many were marked, or -1 on failure.
  int MarkInterrupted(const std::string& station, std::string* error);

  // Writes the attempt's row, state "running"; returns its new id, or ""
  // with the reason in `error`.
  std::string StartAttempt(const AttemptStart& start, std::string* error);

  // Completes the row `id` with the attempt's end: state "ended".
  bool EndAttempt(const std::string& id, const AttemptEnd& end, std::string* error);

  // Newest first.
  bool List(const AttemptFilter& filter, std::vector<Attempt>* out, std::string* error);

  // By station, lot and day, newest day first.
  bool Yield(const AttemptFilter& filter, std::vector<YieldRow>* out, std::string* error);

  // Whether the device `serial` was ever updated with the image whose file
  // SHA-256 is `imageSha256` (any case) successfully; `station` "" for any.
  // nullopt with the reason in `error` when the file could not be asked.
  std::optional<bool> HasImage(const std::string& serial, const std::string& imageSha256,
                               const std::string& station, std::string* error);

  // The schema version the file is at.
  int SchemaVersion() const { return version_; }

 private:
  bool Inspect(std::string* error);  // whose file, and which version
  bool Migrate(std::string* error);
  void Close();

  sqlite3* db_ = nullptr;
  std::string path_;
  int version_ = 0;
};

// Where the records are kept when no file is named:
// $XDG_DATA_HOME/kestrava/records.db, else ~/.local/share/kestrava/records.db;
// %LOCALAPPDATA%\Kestrava\records.db on Windows. "" when none of these is
// set.
std::string DefaultRecordsPath();

// The environment variables DefaultRecordsPath reads, for the user.
#ifdef _WIN32
inline constexpr char kDefaultRecordsFolderVariables[] = "LOCALAPPDATA";
#else
inline constexpr char kDefaultRecordsFolderVariables[] = "XDG_DATA_HOME or HOME";
#endif

// A new attempt id: 128 random bits as 32 lower-case hex digits.
std::string NewAttemptId();

// Milliseconds since 1970, UTC.
int64_t NowMs();

}  // namespace kestrava::records
