#include "records/RecordStore.h"

#include <sqlite3.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "base/Utf8Path.h"
#include "kestrava/Version.h"
#include "records/AttemptFields.h"
#include "records/Owner.h"
#include "records/Sql.h"

namespace kestrava::records {
namespace {

// Each migration takes the file from the version before it to its own. The
// first creates the schema; they are never changed once released, only
// added to.
constexpr const char* kMigrations[] = {
    // 1: the attempts, and the version of the schema.
    "CREATE TABLE schema_version (version INTEGER NOT NULL);"
    "INSERT INTO schema_version (version) VALUES (0);"
    "CREATE TABLE attempts ("
    "  id TEXT PRIMARY KEY NOT NULL,"
    "  station TEXT NOT NULL, slot TEXT NOT NULL, port TEXT NOT NULL, lot TEXT NOT NULL,"
    "  state TEXT NOT NULL CHECK (state IN ('running', 'ended', 'interrupted')),"
    "  started_ms INTEGER NOT NULL, ended_ms INTEGER,"
    "  serial TEXT, version TEXT, identity BLOB,"
    "  image_path TEXT NOT NULL, image_sha256 TEXT NOT NULL, sent_sha256 TEXT NOT NULL,"
    "  result TEXT, exit_code INTEGER,"
    "  bytes INTEGER NOT NULL DEFAULT 0, total_bytes INTEGER NOT NULL DEFAULT 0,"
    "  blocks INTEGER NOT NULL DEFAULT 0, total_blocks INTEGER NOT NULL DEFAULT 0,"
    "  negative_replies INTEGER NOT NULL DEFAULT 0,"
    "  program_version TEXT NOT NULL,"
    "  owner_pid INTEGER NOT NULL, owner_boot TEXT NOT NULL);",
    // 2: when the owner process started (a pid alone may belong to a newer
    // process), and the indexes the station's questions need.
    "ALTER TABLE attempts ADD COLUMN owner_started TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX attempts_by_serial ON attempts (serial, image_sha256);"
    "CREATE INDEX attempts_by_start ON attempts (started_ms);"
    "CREATE INDEX attempts_running ON attempts (station) WHERE state = 'running';"
    // --yield walks this one in its order: no sort, no table lookups.
    "CREATE INDEX attempts_for_yield ON attempts (station, lot, started_ms / 86400000, serial, "
    "  started_ms, result, state);",
    // 3: a station's retries and its duplicate check, and the outbox: the
    // attempts that wait to be sent to a line's database, in the order they
    // came (rowid).
    "ALTER TABLE attempts ADD COLUMN try_number INTEGER NOT NULL DEFAULT 1;"
    "ALTER TABLE attempts ADD COLUMN already_flashed INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE attempts ADD COLUMN skipped INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE outbox (attempt_id TEXT PRIMARY KEY NOT NULL, queued_ms INTEGER NOT NULL);",
};

// 4: what --yield sums up, per station, lot and UTC day, kept by the file's
// own triggers: every statement that changes an attempt (this program's,
// another process's, a person's own SQL) changes the summary with it, in its
// transaction. Built from the rows already there, in one pass over
// attempts_for_yield.
//
// A row's counts go into its station, lot and day (made when missing) and
// out of it before it moves, and a day left without attempts goes: the
// summary holds the groups that have attempts and nothing else. A device's
// contribution (once among the devices, and among the first-pass ones when
// its first attempt there passed) is taken out before a change that touches
// it and put back from its rows after, a look at a few entries of
// attempts_for_yield each. Of two attempts of a device that started in the
// same millisecond a failed one counts as the first: started_ms * 2 + passed
// orders them.
constexpr const char* kYieldSummary =
    "CREATE TABLE yield_summary ("
    "  station TEXT NOT NULL, lot TEXT NOT NULL, day INTEGER NOT NULL,"
    "  attempts INTEGER NOT NULL, passed INTEGER NOT NULL, failed INTEGER NOT NULL,"
    "  interrupted INTEGER NOT NULL, running INTEGER NOT NULL,"
    "  devices INTEGER NOT NULL DEFAULT 0, first_pass_devices INTEGER NOT NULL DEFAULT 0,"
    "  PRIMARY KEY (station, lot, day)) WITHOUT ROWID;"
    "INSERT INTO yield_summary"
    "  SELECT station, lot, day, sum(n), sum(passed), sum(failed), sum(interrupted),"
    "    sum(running), count(serial), sum(serial IS NOT NULL AND first_passed)"
    "  FROM (SELECT station, lot, started_ms / 86400000 AS day, serial, count(*) AS n,"
    "          min(started_ms * 2 + (result IS 'succeeded')) & 1 AS first_passed,"
    "          sum(result IS 'succeeded') AS passed,"
    "          sum(coalesce(state = 'ended' AND result <> 'succeeded', 0)) AS failed,"
    "          sum(state = 'interrupted') AS interrupted, sum(state = 'running') AS running"
    "        FROM attempts GROUP BY station, lot, started_ms / 86400000, serial)"
    "  GROUP BY station, lot, day;";
constexpr const char* kYieldTriggers =
    "CREATE TRIGGER yield_before_insert BEFORE INSERT ON attempts WHEN NEW.serial IS NOT NULL"
    "  BEGIN {device - NEW} END;"
    "CREATE TRIGGER yield_after_insert AFTER INSERT ON attempts"
    "  BEGIN {counts in NEW} {device + NEW} END;"
    // An update of the columns the summary does not read leaves it alone.
    "CREATE TRIGGER yield_before_update"
    "  BEFORE UPDATE OF station, lot, started_ms, state, result, serial ON attempts"
    "  WHEN OLD.serial IS NOT NULL OR NEW.serial IS NOT NULL"
    "  BEGIN {device - OLD} {device - NEW unless OLD's} END;"
    "CREATE TRIGGER yield_after_update"
    "  AFTER UPDATE OF station, lot, started_ms, state, result, serial ON attempts"
    "  BEGIN {counts in NEW} {counts out OLD} {device + OLD} {device + NEW unless OLD's} END;"
    "CREATE TRIGGER yield_before_delete BEFORE DELETE ON attempts WHEN OLD.serial IS NOT NULL"
    "  BEGIN {device - OLD} END;"
    "CREATE TRIGGER yield_after_delete AFTER DELETE ON attempts"
    "  BEGIN {counts out OLD} {device + OLD} END;";

// The pieces of kYieldSummary's triggers, named in braces there, with ROW
// for NEW or OLD and SIGN for + or -; a piece may name a later one. Released
// with it, so never changed either.
constexpr const char* kYieldPieces[][2] = {
    {"{device SIGN ROW}",
     "UPDATE yield_summary"
     "  SET devices = devices SIGN (SELECT count(*) > 0 {the device's rows ROW}),"
     "    first_pass_devices = first_pass_devices SIGN (SELECT"
     "      coalesce(min(started_ms * 2 + (result IS 'succeeded')) & 1, 0)"
     "      {the device's rows ROW})"
     "  WHERE station = ROW.station AND lot = ROW.lot AND day = ROW.started_ms / 86400000"
     "    AND ROW.serial IS NOT NULL;"},
    {"{device SIGN NEW unless OLD's}",
     "UPDATE yield_summary"
     "  SET devices = devices SIGN (SELECT count(*) > 0 {the device's rows NEW}),"
     "    first_pass_devices = first_pass_devices SIGN (SELECT"
     "      coalesce(min(started_ms * 2 + (result IS 'succeeded')) & 1, 0)"
     "      {the device's rows NEW})"
     "  WHERE station = NEW.station AND lot = NEW.lot AND day = NEW.started_ms / 86400000"
     "    AND NEW.serial IS NOT NULL"
     "    AND NOT (NEW.station IS OLD.station AND NEW.lot IS OLD.lot"
     "      AND NEW.started_ms / 86400000 IS OLD.started_ms / 86400000"
     "      AND NEW.serial IS OLD.serial);"},
    {"{counts in ROW}",
     "INSERT INTO yield_summary (station, lot, day, attempts, passed, failed, interrupted,"
     "    running)"
     "  VALUES (ROW.station, ROW.lot, ROW.started_ms / 86400000, 1, ROW.result IS 'succeeded',"
     "    coalesce(ROW.state = 'ended' AND ROW.result <> 'succeeded', 0),"
     "    ROW.state = 'interrupted', ROW.state = 'running')"
     "  ON CONFLICT DO UPDATE SET attempts = attempts + 1, passed = passed + excluded.passed,"
     "    failed = failed + excluded.failed, interrupted = interrupted + excluded.interrupted,"
     "    running = running + excluded.running;"},
    {"{counts out ROW}",
     "UPDATE yield_summary SET attempts = attempts - 1,"
     "    passed = passed - (ROW.result IS 'succeeded'),"
     "    failed = failed - coalesce(ROW.state = 'ended' AND ROW.result <> 'succeeded', 0),"
     "    interrupted = interrupted - (ROW.state = 'interrupted'),"
     "    running = running - (ROW.state = 'running')"
     "  WHERE station = ROW.station AND lot = ROW.lot AND day = ROW.started_ms / 86400000;"
     "DELETE FROM yield_summary"
     "  WHERE station = ROW.station AND lot = ROW.lot AND day = ROW.started_ms / 86400000"
     "    AND attempts = 0;"},
    // Through attempts_for_yield: its expression, as the index has it.
    {"{the device's rows ROW}",
     "FROM attempts WHERE station = ROW.station AND lot = ROW.lot"
     "  AND started_ms / 86400000 = ROW.started_ms / 86400000 AND serial = ROW.serial"},
};

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// 5: the device's serial number and version as the bytes they are (BLOB),
// as the identity already was: a tool reads them whatever the device sent
// (Python's sqlite3 refuses TEXT that is not UTF-8), and `attempts_readable`
// shows them as text only when every byte is printable ASCII, else as an SQL
// blob literal x'..', so that printing a query's answer cannot send a
// device's bytes to the reader's terminal as control sequences. The
// summary's triggers go while the rows change (a change of type changes no
// count, and with them each row would cost a look at its device's rows) and
// come back as they were; the two indexes on the serial number are built
// again after, in one sorted pass each, rather than kept up row by row.
constexpr const char* kDeviceBytes =
    "DROP TRIGGER IF EXISTS yield_before_insert; DROP TRIGGER IF EXISTS yield_after_insert;"
    "DROP TRIGGER IF EXISTS yield_before_update; DROP TRIGGER IF EXISTS yield_after_update;"
    "DROP TRIGGER IF EXISTS yield_before_delete; DROP TRIGGER IF EXISTS yield_after_delete;"
    "DROP INDEX attempts_by_serial; DROP INDEX attempts_for_yield;"
    "UPDATE attempts SET serial = CAST(serial AS BLOB), version = CAST(version AS BLOB)"
    "  WHERE typeof(serial) = 'text' OR typeof(version) = 'text';"
    "CREATE INDEX attempts_by_serial ON attempts (serial, image_sha256);"
    "CREATE INDEX attempts_for_yield ON attempts (station, lot, started_ms / 86400000, serial, "
    "  started_ms, result, state);";

// The view of version 5; version 6 adds the slot's label.
constexpr const char* kReadableView =
    "CREATE VIEW attempts_readable AS SELECT id, station, slot, port, lot, try_number, state,"
    "  strftime('%Y-%m-%dT%H:%M:%fZ', started_ms / 1000.0, 'unixepoch') AS started,"
    "  strftime('%Y-%m-%dT%H:%M:%fZ', ended_ms / 1000.0, 'unixepoch') AS ended,"
    "  {readable serial} AS serial, {readable version} AS version,"
    "  hex(identity) AS identity_hex, image_path, image_sha256, sent_sha256, result, exit_code,"
    "  bytes, total_bytes, blocks, total_blocks, negative_replies, already_flashed, skipped,"
    "  program_version FROM attempts;";

// Printable ASCII alone as text: a 0 byte would end the text early, and a
// byte beyond ASCII makes fewer characters than bytes.
constexpr const char* kReadable =
    "CASE WHEN COLUMN IS NULL THEN NULL"
    "  WHEN length(CAST(COLUMN AS TEXT)) = length(CAST(COLUMN AS BLOB))"
    "    AND CAST(COLUMN AS TEXT) NOT GLOB '*[^ -~]*' THEN CAST(COLUMN AS TEXT)"
    "  ELSE 'x''' || hex(COLUMN) || '''' END";

// 6: the label a station's job gives the slot ("A1"), "" for none.
constexpr const char* kLabels =
    "ALTER TABLE attempts ADD COLUMN label TEXT NOT NULL DEFAULT '';"
    "DROP VIEW attempts_readable;";

static_assert(std::size(kMigrations) + 3 == kSchemaVersion);

std::string YieldTriggers() {
  std::string sql = kYieldTriggers;
  for (const char* sign : {"+", "-"}) {
    for (const char* row : {"NEW", "OLD"}) {
      for (const auto& [name, piece] : kYieldPieces) {
        const auto fill = [&](std::string text) {
          return ReplaceAll(ReplaceAll(std::move(text), "SIGN", sign), "ROW", row);
        };
        sql = ReplaceAll(std::move(sql), fill(name), fill(piece));
      }
    }
  }
  return sql;
}

// The statements that bring a file from version `next` - 1 to `next`.
std::string Migration(int next) {
  if (next <= static_cast<int>(std::size(kMigrations))) return kMigrations[next - 1];
  if (next == 4) return kYieldSummary + YieldTriggers();
  std::string view = kReadableView;
  for (const char* column : {"serial", "version"}) {
    view = ReplaceAll(std::move(view), std::string("{readable ") + column + "}",
                      ReplaceAll(kReadable, "COLUMN", column));
  }
  if (next == 5) return kDeviceBytes + view + YieldTriggers();
  return kLabels + ReplaceAll(view, "slot, port,", "slot, label, port,");
}

// A new records file is made readable by its owner alone: it names the
// serial numbers of a customer's products (a line shares them through its
// own database). SQLite gives its write-ahead log and shared-memory files
// the database's own mode. A file that is there is left as it is.
void CreatePrivately(const std::string& path) {
#ifdef _WIN32
  (void)path;  // the folder's access list decides
#else
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);  // else it is there already, or the open says why it cannot be
#endif
}

// Whether the file can be written but its folder cannot: SQLite keeps its
// write-ahead log beside the file, so the records cannot be written either.
bool OnlyTheFolderIsReadOnly(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return false;
#else
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  return access(path.c_str(), W_OK) == 0 && access(folder.c_str(), W_OK) != 0;
#endif
}

std::string Describe(sqlite3* db, int rc, const std::string& path) {
  switch (rc & 0xFF) {
    case SQLITE_NOTADB:
      return path + " is not a records database (" + sqlite3_errstr(rc) + ")";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return path + " is locked by another program (waited " +
             std::to_string(kBusyTimeoutMs / 1000) + " s)";
    case SQLITE_READONLY:
      if (OnlyTheFolderIsReadOnly(path)) {
        return path +
               ": its folder cannot be written, and the records keep their "
               "write-ahead log beside the file: the records cannot be written";
      }
      return path + " is read-only: the records cannot be written";
    case SQLITE_CANTOPEN:
      return path + " cannot be opened (" + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) + ")";
    default:
      return path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
}

// Runs one or more statements without parameters.
int Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Switches the file to its write-ahead log. The switch needs the file to
// itself, and SQLite answers "busy" at once, without its busy handler, while
// another program holds it (several stations opening a new file together):
// asked again until kBusyTimeoutMs have passed.
int UseWriteAheadLog(sqlite3* db) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    Statement wal(db, "PRAGMA journal_mode = WAL");
    if (wal.Step()) return SQLITE_OK;
    const int code = wal.code() & 0xFF;
    if (code != SQLITE_BUSY && code != SQLITE_LOCKED) return wal.code();
    if (std::chrono::steady_clock::now() >= giveUp) return wal.code();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite3* db) : db_(db), rc_(Exec(db, "BEGIN IMMEDIATE")) {}
  ~WriteTransaction() {
    if (rc_ == SQLITE_OK && !done_) Exec(db_, "ROLLBACK");
  }
  int code() const { return rc_; }
  int Commit() {
    const int rc = Exec(db_, "COMMIT");
    done_ = rc == SQLITE_OK;
    return rc;
  }

 private:
  sqlite3* db_;
  int rc_;
  bool done_ = false;
};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// " WHERE ..." for the filter, parameters from 1 in the order Bind gives them.
std::string Where(const AttemptFilter& f) {
  std::string where;
  auto add = [&where](const char* condition) {
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
  };
  if (f.serial) add("serial = ?");
  if (!f.lot.empty()) add("lot = ?");
  if (!f.station.empty()) add("station = ?");
  if (!f.result.empty()) add("result = ?");
  if (f.sinceMs) add("started_ms >= ?");
  if (f.untilMs) add("started_ms < ?");
  return where;
}

// Whether the summary holds the answer: it knows each station, lot and UTC
// day whole. A day d holds started_ms from d * kDayMs on, and, since the
// division rounds towards 0, day 0 holds the last day before 1970 too: a
// bound at a later midnight splits no day.
constexpr int64_t kDayMs = 86400000;

bool SummaryAnswers(const AttemptFilter& f) {
  auto atMidnight = [](const std::optional<int64_t>& t) {
    return !t || (*t > 0 && *t % kDayMs == 0);
  };
  return !f.serial && f.result.empty() && atMidnight(f.sinceMs) && atMidnight(f.untilMs);
}

// A device's serial number as a query compares it: bytes from version 5 on,
// text in an older file that is only read.
void BindSerial(Statement& s, int i, const std::string& serial, int fileSchema) {
  if (fileSchema >= 5) {
    s.Blob(i, serial);
  } else {
    s.Text(i, serial);
  }
}

void Bind(const AttemptFilter& f, Statement& s, int fileSchema) {
  int i = 0;
  if (f.serial) BindSerial(s, ++i, *f.serial, fileSchema);
  if (!f.lot.empty()) s.Text(++i, f.lot);
  if (!f.station.empty()) s.Text(++i, f.station);
  if (!f.result.empty()) s.Text(++i, f.result);
  if (f.sinceMs) s.Int(++i, *f.sinceMs);
  if (f.untilMs) s.Int(++i, *f.untilMs);
}

// The eight parameters from `first` on: serial, version, identity (all
// three null until the device said who it is), bytes, total_bytes, blocks,
// total_blocks, negative_replies.
void BindSoFar(Statement& s, int first, const AttemptSoFar& soFar) {
  if (soFar.identity.empty()) {
    for (int i = 0; i < 3; ++i) s.Null(first + i);
  } else {
    s.Blob(first, soFar.serial);
    s.Blob(first + 1, soFar.version);
    s.Blob(first + 2, soFar.identity);
  }
  s.Int(first + 3, soFar.bytes);
  s.Int(first + 4, soFar.totalBytes);
  s.Int(first + 5, soFar.blocks);
  s.Int(first + 6, soFar.totalBlocks);
  s.Int(first + 7, soFar.negativeReplies);
}

// A row of AttemptColumnList's columns. A file of an older schema, only
// read, has no columns of the newer ones: their defaults stand in.
Attempt ReadAttempt(const Statement& row) {
  Attempt a;
  int c = 0;
  for (const AttemptField& field : kAttemptFields) {
    switch (field.kind) {
      case FieldKind::Text:
      case FieldKind::OptionalText:
      case FieldKind::DeviceText:
      case FieldKind::DeviceBlob:
        FieldOf<std::string>(a, field) = row.ColumnText(c);
        break;
      case FieldKind::Int:
      case FieldKind::Time:
        FieldOf<int64_t>(a, field) = row.ColumnInt(c);
        break;
      case FieldKind::OptionalInt:
      case FieldKind::OptionalTime:
        FieldOf<std::optional<int64_t>>(a, field) = row.ColumnOptionalInt(c);
        break;
      case FieldKind::Bool:
        FieldOf<bool>(a, field) = row.ColumnInt(c) != 0;
        break;
    }
    ++c;
  }
  return a;
}

}  // namespace

RecordStore::~RecordStore() {
  Close();
}

void RecordStore::Close() {
  for (const auto& [sql, statement] : kept_) sqlite3_finalize(statement);
  kept_.clear();
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

sqlite3_stmt* RecordStore::Kept(const char* sql) {
  if (const auto it = kept_.find(sql); it != kept_.end()) return it->second;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
      SQLITE_OK) {
    return nullptr;
  }
  kept_.emplace(sql, statement);
  return statement;
}

std::string RecordStore::Failed(int rc) {
  busy_ = (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
  return Describe(db_, rc, path_);
}

// An attempt's place in the outbox; one that waits already keeps its place.
bool RecordStore::Queue(const std::string& id) {
  Statement queue(db_, Kept("INSERT OR IGNORE INTO outbox (attempt_id, queued_ms) VALUES (?, ?)"));
  queue.Text(1, id);
  queue.Int(2, NowMs());
  return queue.Run();
}

bool RecordStore::Open(const std::string& path, std::string* error, bool readOnly) {
  Close();
  path_ = path;
  std::error_code ec;
  if (readOnly) {
    if (!std::filesystem::exists(PathFromUtf8(path), ec)) {
      *error = "there are no records at " + path;
      return false;
    }
  } else {
    if (const auto folder = PathFromUtf8(path).parent_path(); !folder.empty()) {
      std::filesystem::create_directories(folder, ec);  // a failure shows in the open
    }
    CreatePrivately(path);
  }
  const int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // SQLite takes the name in UTF-8 on every system.
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    *error = Failed(rc);
    Close();
    return false;
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (!readOnly && sqlite3_db_readonly(db_, "main") == 1) {
    *error = Failed(SQLITE_READONLY);
    Close();
    return false;
  }
  // The file is looked at before anything is written to it: another
  // program's database, or one of a newer schema, is left exactly as it is.
  if (!Inspect(error)) {
    Close();
    return false;
  }
  if (!readOnly) {
    // Readers never wait for writers, and a write is one append to the log.
    if (const int walCode = UseWriteAheadLog(db_); walCode != SQLITE_OK) {
      *error = Failed(walCode);
      Close();
      return false;
    }
    Exec(db_, "PRAGMA synchronous = NORMAL");  // durable at each checkpoint, never corrupt
  }
  if (!Migrate(error)) {
    Close();
    return false;
  }
#ifndef _WIN32
  struct stat opened {};
  if (stat(path.c_str(), &opened) == 0) {
    device_ = static_cast<uint64_t>(opened.st_dev);
    inode_ = static_cast<uint64_t>(opened.st_ino);
  }
#endif
  return true;
}

bool RecordStore::Inspect(std::string* error) {
  Statement tables(db_,
                   "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                   "name = 'schema_version'), (SELECT count(*) FROM sqlite_master)");
  if (!tables.Step()) {
    *error = Failed(tables.code());
    return false;
  }
  const bool ours = tables.ColumnInt(0) == 1;
  const bool empty = tables.ColumnInt(1) == 0;
  if (!ours && !empty) {
    *error = path_ + " is not a records database (it holds another program's tables)";
    return false;
  }
  version_ = 0;
  if (ours) {
    Statement version(db_, "SELECT max(version) FROM schema_version");
    if (!version.Step()) {
      *error = Failed(version.code());
      return false;
    }
    version_ = static_cast<int>(version.ColumnInt(0));
  }
  if (version_ > kSchemaVersion) {
    *error = path_ + " was written by a newer Kestrava (records schema version " +
             std::to_string(version_) + "; this one knows up to " + std::to_string(kSchemaVersion) +
             "): update this program";
    return false;
  }
  return true;
}

bool RecordStore::Migrate(std::string* error) {
  if (sqlite3_db_readonly(db_, "main") == 1) {
    if (version_ == 0) {
      *error = "there are no records at " + path_;
      return false;
    }
    return true;  // an older schema reads as it is
  }
  if (version_ == kSchemaVersion) return true;
  // The write lock is held from the look to the last migration, so that two
  // processes never both migrate: the second looks again and finds it done.
  WriteTransaction write(db_);
  if (write.code() != SQLITE_OK) {
    *error = Failed(write.code());
    return false;
  }
  if (!Inspect(error)) return false;
  if (version_ == kSchemaVersion) return true;
  for (int next = version_ + 1; next <= kSchemaVersion; ++next) {
    if (Exec(db_, Migration(next).c_str()) != SQLITE_OK) {
      *error = "cannot bring " + path_ + " to records schema version " + std::to_string(next) +
               ": " + sqlite3_errmsg(db_);
      return false;
    }
  }
  Statement set(db_, "UPDATE schema_version SET version = ?");
  set.Int(1, kSchemaVersion);
  if (!set.Run()) {
    *error = Failed(set.code());
    return false;
  }
  if (const int rc = write.Commit(); rc != SQLITE_OK) {
    *error = Failed(rc);
    return false;
  }
  version_ = kSchemaVersion;
  return true;
}

int RecordStore::MarkInterrupted(const std::string& station, std::string* error,
                                 std::vector<Attempt>* marked) {
  WriteTransaction write(db_);
  if (write.code() != SQLITE_OK) {
    *error = Failed(write.code());
    return -1;
  }
  Statement running(db_,
                    "SELECT id, owner_pid, owner_boot, owner_started FROM attempts "
                    "WHERE station = ? AND state = 'running'");
  running.Text(1, station);
  std::vector<std::string> gone;
  while (running.Step()) {
    Owner owner;
    owner.pid = running.ColumnInt(1);
    owner.boot = running.ColumnText(2);
    owner.started = running.ColumnText(3);
    if (!IsAlive(owner)) gone.push_back(running.ColumnText(0));
  }
  if (!running.ok()) {
    *error = Failed(running.code());
    return -1;
  }
  for (const std::string& id : gone) {
    Statement mark(db_, Kept("UPDATE attempts SET state = 'interrupted', result = 'interrupted', "
                             "ended_ms = ? WHERE id = ? AND state = 'running'"));
    mark.Int(1, NowMs());
    mark.Text(2, id);
    if (!mark.Run() || (queueing_ && !Queue(id))) {
      *error = Failed(sqlite3_extended_errcode(db_));
      return -1;
    }
    if (!marked) continue;
    Statement row(db_, "SELECT " + AttemptColumnList(version_) + " FROM attempts WHERE id = ?");
    row.Text(1, id);
    if (!row.Step()) {
      *error = Failed(row.code());
      return -1;
    }
    marked->push_back(ReadAttempt(row));
  }
  if (const int rc = write.Commit(); rc != SQLITE_OK) {
    *error = Failed(rc);
    return -1;
  }
  return static_cast<int>(gone.size());
}

std::string RecordStore::StartAttempt(const AttemptStart& start, std::string* error,
                                      const std::string& given) {
  const std::string id = given.empty() ? NewAttemptId() : given;
  const Owner owner = CurrentOwner();
  // Without an outbox the insert is a transaction by itself.
  std::optional<WriteTransaction> write;
  if (queueing_ && write.emplace(db_).code() != SQLITE_OK) {
    *error = Failed(write->code());
    return "";
  }
  Statement insert(db_, Kept("INSERT INTO attempts (id, station, slot, port, lot, try_number, "
                             "state, started_ms, image_path, image_sha256, sent_sha256, "
                             "program_version, owner_pid, owner_boot, owner_started, label) "
                             "VALUES (?, ?, ?, ?, ?, ?, 'running', ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  insert.Text(1, id);
  insert.Text(2, start.station);
  insert.Text(3, start.slot);
  insert.Text(4, start.port);
  insert.Text(5, start.lot);
  insert.Int(6, start.tryNumber);
  insert.Int(7, start.startedMs != 0 ? start.startedMs : NowMs());
  insert.Text(8, start.imagePath);
  insert.Text(9, Lower(start.imageSha256));
  insert.Text(10, Lower(start.sentSha256));
  insert.Text(11, KESTRAVA_VERSION);
  insert.Int(12, owner.pid);
  insert.Text(13, owner.boot);
  insert.Text(14, owner.started);
  insert.Text(15, start.label);
  if (!insert.Run() || (write && !Queue(id))) {
    *error = Failed(sqlite3_extended_errcode(db_));
    return "";
  }
  if (write) {
    if (const int rc = write->Commit(); rc != SQLITE_OK) {
      *error = Failed(rc);
      return "";
    }
  }
  return id;
}

bool RecordStore::NoteProgress(const std::string& id, const AttemptSoFar& soFar,
                               std::string* error) {
  std::optional<WriteTransaction> write;
  if (queueing_ && write.emplace(db_).code() != SQLITE_OK) {
    *error = Failed(write->code());
    return false;
  }
  // The device's fields only once it said who it is: a row never loses them.
  Statement update(db_, Kept("UPDATE attempts SET serial = coalesce(?, serial), "
                             "version = coalesce(?, version), identity = coalesce(?, identity), "
                             "bytes = ?, total_bytes = ?, blocks = ?, total_blocks = ?, "
                             "negative_replies = ? WHERE id = ? AND state = 'running'"));
  BindSoFar(update, 1, soFar);
  update.Text(9, id);
  if (!update.Run()) {
    *error = Failed(update.code());
    return false;
  }
  const bool changed = sqlite3_changes(db_) == 1;
  if (write) {
    if (changed && !Queue(id)) {
      *error = Failed(sqlite3_extended_errcode(db_));
      return false;
    }
    if (const int rc = write->Commit(); rc != SQLITE_OK) {
      *error = Failed(rc);
      return false;
    }
  }
  return true;
}

bool RecordStore::EndAttempt(const std::string& id, const AttemptEnd& end, std::string* error) {
  std::optional<WriteTransaction> write;
  if (queueing_ && write.emplace(db_).code() != SQLITE_OK) {
    *error = Failed(write->code());
    return false;
  }
  Statement update(db_, Kept("UPDATE attempts SET state = 'ended', ended_ms = ?, result = ?, "
                             "exit_code = ?, serial = ?, version = ?, identity = ?, bytes = ?, "
                             "total_bytes = ?, blocks = ?, total_blocks = ?, negative_replies = ?, "
                             "already_flashed = ?, skipped = ? WHERE id = ?"));
  update.Int(1, end.endedMs != 0 ? end.endedMs : NowMs());
  update.Text(2, end.result);
  update.Int(3, end.exitCode);
  BindSoFar(update, 4, end);
  update.Int(12, end.alreadyFlashed ? 1 : 0);
  update.Int(13, end.skipped ? 1 : 0);
  update.Text(14, id);
  if (!update.Run()) {
    *error = Failed(update.code());
    return false;
  }
  if (sqlite3_changes(db_) != 1) {
    *error = "attempt " + id + " is not in " + path_;
    return false;
  }
  if (write) {
    if (!Queue(id)) {
      *error = Failed(sqlite3_extended_errcode(db_));
      return false;
    }
    if (const int rc = write->Commit(); rc != SQLITE_OK) {
      *error = Failed(rc);
      return false;
    }
  }
  return true;
}

bool RecordStore::StillAtItsPath() const {
#ifdef _WIN32
  return true;
#else
  struct stat now {};
  if (stat(path_.c_str(), &now) != 0) return false;
  return static_cast<uint64_t>(now.st_dev) == device_ &&
         static_cast<uint64_t>(now.st_ino) == inode_;
#endif
}

bool RecordStore::ForEach(const AttemptFilter& filter,
                          const std::function<void(const Attempt&)>& each, std::string* error) {
  Statement list(db_, "SELECT " + AttemptColumnList(version_) + " FROM attempts" + Where(filter) +
                          " ORDER BY started_ms DESC, rowid DESC");
  Bind(filter, list, version_);
  while (list.Step()) each(ReadAttempt(list));
  if (!list.ok() || list.code() != SQLITE_DONE) {
    *error = Failed(list.code());
    return false;
  }
  return true;
}

bool RecordStore::Yield(const AttemptFilter& filter, std::vector<YieldRow>* out,
                        std::string* error) {
  return SummaryAnswers(filter) && version_ >= 4 ? YieldFromSummary(filter, out, error)
                                                 : YieldFromAttempts(filter, out, error);
}

bool RecordStore::YieldFromAttempts(const AttemptFilter& filter, std::vector<YieldRow>* out,
                                    std::string* error) {
  // Per device (serial number) in each station, lot and UTC day first, in
  // the order of attempts_for_yield; whether its first attempt passed is
  // the lowest bit of the least started_ms * 2 + passed, as in the summary.
  // Attempts where no device answered are no device's: their serial is
  // null.
  Statement yield(
      db_,
      "SELECT station, lot, strftime('%Y-%m-%d', day * 86400, 'unixepoch'), sum(passed), "
      "  sum(failed), sum(interrupted), sum(running), count(serial), "
      "  sum(serial IS NOT NULL AND first_passed) "
      "FROM (SELECT station, lot, started_ms / 86400000 AS day, serial, "
      "        min(started_ms * 2 + (result IS 'succeeded')) & 1 AS first_passed, "
      "        sum(result = 'succeeded') AS passed, "
      "        sum(state = 'ended' AND result <> 'succeeded') AS failed, "
      "        sum(state = 'interrupted') AS interrupted, sum(state = 'running') AS running "
      "      FROM attempts" +
          Where(filter) +
          "      GROUP BY station, lot, started_ms / 86400000, serial) "
          "GROUP BY station, lot, day ORDER BY day DESC, station, lot");
  Bind(filter, yield, version_);
  return ReadYield(yield, out, error);
}

bool RecordStore::YieldFromSummary(const AttemptFilter& filter, std::vector<YieldRow>* out,
                                   std::string* error) {
  if (!SummaryAnswers(filter)) {
    *error = "the yield summary is kept per station, lot and UTC day only";
    return false;
  }
  if (version_ < 4) {
    *error = path_ + " has no yield summary yet (records schema version " +
             std::to_string(version_) + "; a program that records into it adds one)";
    return false;
  }
  std::string where;
  auto add = [&where](const char* condition) {
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
  };
  if (!filter.lot.empty()) add("lot = ?");
  if (!filter.station.empty()) add("station = ?");
  if (filter.sinceMs) add("day >= ?");
  if (filter.untilMs) add("day < ?");
  Statement yield(db_,
                  "SELECT station, lot, strftime('%Y-%m-%d', day * 86400, 'unixepoch'), passed, "
                  "  failed, interrupted, running, devices, first_pass_devices "
                  "FROM yield_summary" +
                      where + " ORDER BY day DESC, station, lot");
  int i = 0;
  if (!filter.lot.empty()) yield.Text(++i, filter.lot);
  if (!filter.station.empty()) yield.Text(++i, filter.station);
  if (filter.sinceMs) yield.Int(++i, *filter.sinceMs / kDayMs);
  if (filter.untilMs) yield.Int(++i, *filter.untilMs / kDayMs);
  return ReadYield(yield, out, error);
}

bool RecordStore::ReadYield(Statement& yield, std::vector<YieldRow>* out, std::string* error) {
  while (yield.Step()) {
    YieldRow& y = out->emplace_back();
    y.station = yield.ColumnText(0);
    y.lot = yield.ColumnText(1);
    y.day = yield.ColumnText(2);
    y.passed = yield.ColumnInt(3);
    y.failed = yield.ColumnInt(4);
    y.interrupted = yield.ColumnInt(5);
    y.running = yield.ColumnInt(6);
    y.devices = yield.ColumnInt(7);
    y.firstPassDevices = yield.ColumnInt(8);
  }
  if (!yield.ok() || yield.code() != SQLITE_DONE) {
    *error = Failed(yield.code());
    return false;
  }
  return true;
}

std::optional<bool> RecordStore::HasImage(const std::string& serial, const std::string& imageSha256,
                                          const std::string& station, std::string* error) {
  Statement has(db_,
                "SELECT EXISTS (SELECT 1 FROM attempts WHERE serial = ? AND image_sha256 = ? "
                "AND result = 'succeeded' AND (? = '' OR station = ?))");
  BindSerial(has, 1, serial, version_);
  has.Text(2, Lower(imageSha256));
  has.Text(3, station);
  has.Text(4, station);
  if (!has.Step()) {
    *error = Failed(has.code());
    return std::nullopt;
  }
  return has.ColumnInt(0) != 0;
}

bool RecordStore::Waiting(int limit, std::vector<Attempt>* out, std::string* error) {
  Statement waiting(db_, "SELECT " + AttemptColumnList(version_) +
                             " FROM outbox JOIN attempts ON attempts.id = outbox.attempt_id "
                             "ORDER BY outbox.rowid LIMIT ?");
  waiting.Int(1, limit);
  while (waiting.Step()) out->push_back(ReadAttempt(waiting));
  if (!waiting.ok() || waiting.code() != SQLITE_DONE) {
    *error = Failed(waiting.code());
    return false;
  }
  return true;
}

bool RecordStore::Sent(const std::vector<Attempt>& sent, std::string* error) {
  WriteTransaction write(db_);
  if (write.code() != SQLITE_OK) {
    *error = Failed(write.code());
    return false;
  }
  for (const Attempt& a : sent) {
    Statement done(db_, Kept("DELETE FROM outbox WHERE attempt_id = ? AND EXISTS (SELECT 1 "
                             "FROM attempts WHERE id = ? AND state = ? AND bytes = ? "
                             "AND identity IS ?)"));
    done.Text(1, a.id);
    done.Text(2, a.id);
    done.Text(3, a.state);
    done.Int(4, a.bytes);
    if (a.identity.empty()) {
      done.Null(5);
    } else {
      done.Blob(5, a.identity);
    }
    if (!done.Run()) {
      *error = Failed(done.code());
      return false;
    }
  }
  if (const int rc = write.Commit(); rc != SQLITE_OK) {
    *error = Failed(rc);
    return false;
  }
  return true;
}

int64_t RecordStore::WaitingCount(std::string* error) {
  Statement count(db_, "SELECT count(*) FROM outbox");
  if (!count.Step()) {
    *error = Failed(count.code());
    return -1;
  }
  return count.ColumnInt(0);
}

std::string DefaultRecordsPath() {
#ifdef _WIN32
  // In UTF-16: the narrow getenv gives the folder in the ANSI code page.
  if (const wchar_t* local = _wgetenv(L"LOCALAPPDATA"); local && *local) {
    return Utf8FromPath(std::filesystem::path(local) / L"Kestrava" / L"records.db");
  }
  return "";
#else
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    return (std::filesystem::path(data) / "kestrava" / "records.db").string();
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return (std::filesystem::path(home) / ".local" / "share" / "kestrava" / "records.db").string();
  }
  return "";
#endif
}

std::string NewAttemptId() {
  std::random_device random;  // the system's own source of random bytes
  std::string id;
  for (int i = 0; i < 4; ++i) {
    char eight[9];
    std::snprintf(eight, sizeof eight, "%08x", static_cast<unsigned>(random()));
    id += eight;
  }
  return id;
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace kestrava::records
