// The station's record of every update attempt, in one SQLite file: which
// device got which image, when, where and with what result. Several
// processes may record into one file at once; each attempt's row is written
// when it starts (state "running") and completed when it ends, so that an
// attempt cut short by a kill or a power loss is still there, and is marked
// "interrupted" when its station starts again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/Attempts.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrava::records {

class Statement;

// The schema this code writes; a file of a newer one is refused.
inline constexpr int kSchemaVersion = 6;

// How long a statement waits for another process's write to finish before
// the file counts as locked.
inline constexpr int kBusyTimeoutMs = 5000;

// One thread at a time uses a store: each thread that records or asks opens
// its own.
class RecordStore final : public AttemptQueries {
 public:
  RecordStore() = default;
  ~RecordStore() override;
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

  // From now on every attempt this store writes (started, ended, marked
  // interrupted) also waits in the file's outbox until Sent() says it is in
  // the line's database: a station that records into PostgreSQL as well.
  // Each row and its place in the outbox are written in one transaction.
  void QueueForSending() { queueing_ = true; }

  // Marks the attempts of `station` that are still "running" but whose
  // process has gone (killed, or the machine restarted) "interrupted". An
  // attempt of a process that is still recording is left alone, whichever
  // station it belongs to. Returns how many were marked, or -1 on failure;
  // `marked` (may be null) gets each marked row as it now is, with the
  // device and the bytes its last write had.
  int MarkInterrupted(const std::string& station, std::string* error,
                      std::vector<Attempt>* marked = nullptr);

  // Writes the attempt's row, state "running"; returns its new id, or ""
  // with the reason in `error`. `id`: the row's id when it has one already
  // (a row written again into a file made anew).
  std::string StartAttempt(const AttemptStart& start, std::string* error,
                           const std::string& id = "");

  // Whether the file opened is still the one at its path: false once it was
  // deleted or replaced while open (the writes would go into a file no one
  // can find again). Always true on Windows, where an open file stays.
  bool StillAtItsPath() const;

  // Brings the running row `id` up to `soFar` (its device, once it came, and
  // its counts). A row that has ended or was marked interrupted meanwhile is
  // left as it is, and that is no failure.
  bool NoteProgress(const std::string& id, const AttemptSoFar& soFar, std::string* error);

  // Completes the row `id` with the attempt's end: state "ended".
  bool EndAttempt(const std::string& id, const AttemptEnd& end, std::string* error);

  bool ForEach(const AttemptFilter& filter, const std::function<void(const Attempt&)>& each,
               std::string* error) override;
  // From the summary the file keeps as attempts are written when the filter
  // allows it (no filter, station and lot, since and until at UTC midnights
  // after 1970-01-01), else from the attempts themselves: the same answer,
  // the second in a time that grows with the attempts it reads.
  bool Yield(const AttemptFilter& filter, std::vector<YieldRow>* out, std::string* error) override;
  // The same, always from the attempts.
  bool YieldFromAttempts(const AttemptFilter& filter, std::vector<YieldRow>* out,
                         std::string* error);
  // The same, from the summary; false with the reason when the filter asks
  // what it does not keep, or the file, of an older schema and only read,
  // has none.
  bool YieldFromSummary(const AttemptFilter& filter, std::vector<YieldRow>* out,
                        std::string* error);
  std::optional<bool> HasImage(const std::string& serial, const std::string& imageSha256,
                               const std::string& station, std::string* error) override;

  // The outbox: at most `limit` attempts waiting to be sent, as they are
  // now, the longest waiting first.
  bool Waiting(int limit, std::vector<Attempt>* out, std::string* error);
  // Takes `sent` out of the outbox, each only if its row is still as it was
  // sent (its state, device and bytes): one that ended or moved on meanwhile
  // waits on, to be sent again.
  bool Sent(const std::vector<Attempt>& sent, std::string* error);
  // How many attempts wait; -1 on failure.
  int64_t WaitingCount(std::string* error);

  // The schema version the file is at.
  int SchemaVersion() const { return version_; }

  // Whether the last call that failed found the file locked or busy for
  // longer than kBusyTimeoutMs (another program's transaction): a failure
  // that passes by itself, worth trying again, not a fault of the caller or
  // of the file.
  bool busy() const { return busy_; }

 private:
  bool Inspect(std::string* error);  // whose file, and which version
  bool Migrate(std::string* error);
  bool ReadYield(Statement& yield, std::vector<YieldRow>* out, std::string* error);
  // `sql` prepared once for this connection: every attempt's insert and
  // update compile the yield summary's triggers with them, which takes
  // longer than running them. Null when it cannot be prepared.
  sqlite3_stmt* Kept(const char* sql);
  bool Queue(const std::string& id);  // the attempt's place in the outbox
  // The sentence for the user for the SQLite result `rc`; remembers whether
  // it was the file being busy.
  std::string Failed(int rc);
  void Close();

  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> kept_;
  std::string path_;
  int version_ = 0;
  uint64_t device_ = 0, inode_ = 0;  // the file opened, to be told from another at its path
  bool queueing_ = false;
  bool busy_ = false;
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
