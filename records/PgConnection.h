// A connection to PostgreSQL (libpq) whose every wait ends by a deadline:
// a station's sender must never hang on a server that went away, and must
// stop when told. libpq is used without blocking (its socket is polled), so
// that a connect or a statement gives up at the deadline or at the cut-off
// another thread sets, whichever comes first. Every value goes in as a
// parameter. The error texts are libpq's and the server's: they may name
// parts of the URL, and go through ScrubSecrets before anyone sees them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"

struct pg_conn;
struct pg_result;

namespace kestrava::records {

// A parameter: text (sent as it is: valid UTF-8 without a 0 byte), bytes
// (bytea, sent in binary, any byte), or NULL.
struct PgValue {
  enum class Kind { Null, Text, Bytes };
  Kind kind = Kind::Null;
  std::string data;

  static PgValue Text(std::string text) { return {Kind::Text, std::move(text)}; }
  static PgValue Bytes(std::string bytes) { return {Kind::Bytes, std::move(bytes)}; }
  static PgValue Int(int64_t value) { return {Kind::Text, std::to_string(value)}; }
  static PgValue Null() { return {}; }
};

// Rows in libpq's text form; nullopt for NULL.
using PgRows = std::vector<std::vector<std::optional<std::string>>>;

class PgConnection {
 public:
  PgConnection() = default;
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Connects to `url` (client encoding UTF-8, TCP keep-alives on).
  bool Connect(const std::string& url, MonoTime deadline, std::string* error);
  bool IsOpen() const { return conn_ != nullptr; }
  void Close();

  // From any thread: every wait from now on ends at `when` at the latest.
  void CutOffAt(MonoTime when) { cutOff_ = when.time_since_epoch().count(); }

  // Whether the last call that failed failed because the server answered
  // with an error about what was sent (a constraint, a type, a permission:
  // the same rows would fail again), not because it could not be reached
  // or gave up (a lost connection, a shutdown, a deadlock, no answer in
  // time: worth trying again).
  bool refused() const { return refused_; }

  // One statement; its rows into `rows` when given.
  bool Exec(const std::string& sql, const std::vector<PgValue>& params, MonoTime deadline,
            PgRows* rows, std::string* error);
  // Statements without parameters, separated by ';' (a schema's migration).
  bool ExecScript(const std::string& sql, MonoTime deadline, std::string* error);
  bool Prepare(const std::string& name, const std::string& sql, MonoTime deadline,
               std::string* error);
  // The prepared statement `name` once for each set of parameters, sent
  // together without waiting for each reply (a pipeline). Up to the one sync
  // point at the end they are one implicit transaction: all or nothing.
  bool RunBatch(const std::string& name, const std::vector<std::vector<PgValue>>& batch,
                MonoTime deadline, std::string* error);

 private:
  bool Flush(MonoTime deadline, std::string* error);
  bool Wait(short events, MonoTime deadline, std::string* error);
  // The next result; nullptr at the end of one statement's results.
  bool Next(MonoTime deadline, pg_result** result, std::string* error);
  // Every result up to the end of one statement's; false on the first error.
  bool Results(MonoTime deadline, PgRows* rows, std::string* error);
  std::string ConnectionError() const;
  // The server's words for the error `result`; sets refused_ from its
  // SQLSTATE.
  std::string ResultError(const pg_result* result);

  pg_conn* conn_ = nullptr;
  bool refused_ = false;
  std::atomic<MonoClock::rep> cutOff_{MonoTime::max().time_since_epoch().count()};
};

}  // namespace kestrava::records
