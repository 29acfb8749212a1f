// A line of stations keeps its records in one PostgreSQL database too. Each
// station records into its own SQLite file first (RecordStore, with
// QueueForSending), always, and a LineSender sends what waits in that file's
// outbox to the database in the background, in batches of one transaction
// each. An attempt's id is its key there: a row sent twice (after a crash
// between the database's commit and the outbox's) changes nothing, a
// "running" row never overwrites an ended one, so every attempt arrives once
// and ends as it ended, in any order of failures and restarts.
//
// Built where libpq is; elsewhere (the Windows build) LineDatabasesSupported
// is false and the rest refuses with the reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "records/Attempts.h"

namespace kestrava::records {

// The schema this code writes into a line's database.
inline constexpr int kLineSchemaVersion = 2;

// After a failure to reach the database the sender tries again after
// kLineRetryFirstMs, then twice as long each time, at most
// kLineRetryMostMs. After a refusal it tries again only when new attempts
// wait (the same rows would be refused again), and not sooner than
// kLineRetryMostMs after the last try.
inline constexpr int kLineRetryFirstMs = 500;
inline constexpr int kLineRetryMostMs = 10000;

// Attempts per transaction.
inline constexpr int kLineBatch = 500;

// What a sender tells, on its own thread, once per change: the database
// could not be reached, it refused what was sent (an error about the rows
// themselves: a constraint, a permission), it takes them again, and at the
// end what is still waiting.
struct LineNotice {
  enum class Kind { Unreachable, Refused, Reachable, Unsent };
  Kind kind = Kind::Unreachable;
  std::string database;  // the URL, its password masked
  std::string reason;    // Unreachable, Refused: why, in the database's words; never the password
  int64_t waiting = 0;   // attempts waiting in the outbox then
};

class LineSender {
 public:
  virtual ~LineSender() = default;
  // New attempts wait in the outbox. Cheap; callable from any thread.
  virtual void Wake() = 0;
  // Sends what waits for at most `patience` more (one more try even while
  // it waits out a failure), then stops. Returns how many attempts are
  // still waiting, -1 when the outbox could not be read.
  virtual int64_t Stop(std::chrono::milliseconds patience) = 0;
};

// Whether this build can talk to PostgreSQL.
bool LineDatabasesSupported();

// Whether libpq takes `url`; false with a sentence for the user (the URL
// masked) in `error`.
bool CheckLineUrl(const std::string& url, std::string* error);

// Starts sending the outbox of the records file `localPath` (open and
// migrated already) to `url`. `tell` hears the notices. nullptr with the
// reason in `error` when this build cannot, or the file cannot be opened.
std::unique_ptr<LineSender> StartLineSender(const std::string& localPath, const std::string& url,
                                            std::function<void(const LineNotice&)> tell,
                                            std::string* error);

// The line's database for queries only: nullptr with the reason in `error`
// when it cannot be reached, holds no records or has a newer schema.
std::unique_ptr<AttemptQueries> OpenLineDatabase(const std::string& url, std::string* error);

}  // namespace kestrava::records
