/*
 * Runs libpq without letting a silent server hold the caller: the waits on the socket go through
 * Wait, which gives up at the call's deadline or at a cut-off that another thread may move. After
 * Connect, a statement is queued by one of libpq's send calls, Flush pushes it out, and Results
 * (or RunBatch's own loop) collects the replies through Next. Each operation first clears
 * refused_, and ResultError sets it from the server's error code, so it tells about the latest
 * call.
 */
#include "records/PgConnection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace kestrava::records {
namespace {

// How often a wait looks at the cut-off another thread may have moved.
constexpr int64_t kSliceMs = 100;

// libpq's pointers for one set of parameters; `values` must outlive them.
struct Params {
  // A null pointer is how libpq is told of a NULL. Format 0 is text, which libpq reads up to its 0
  // byte, ignoring the length; format 1 is binary, where the length counts and 0 bytes pass.
  explicit Params(const std::vector<PgValue>& values) {
    for (const PgValue& v : values) {
      pointers.push_back(v.kind == PgValue::Kind::Null ? nullptr : v.data.c_str());
      lengths.push_back(static_cast<int>(v.data.size()));
      formats.push_back(v.kind == PgValue::Kind::Bytes ? 1 : 0);
    }
  }
  int count() const { return static_cast<int>(pointers.size()); }
  std::vector<const char*> pointers;
  std::vector<int> lengths;
  std::vector<int> formats;
};

}  // namespace

PgConnection::~PgConnection() {
  Close();
}

void PgConnection::Close() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

std::string PgConnection::ConnectionError() const {
  return conn_ ? PQerrorMessage(conn_) : "no connection";
}

// Replaces any earlier connection. Nothing here sets refused_ again, so a rejected login counts as
// unreachable, not as refused.
bool PgConnection::Connect(const std::string& url, MonoTime deadline, std::string* error) {
  refused_ = false;
  Close();
  // Defaults first: what the URL says wins over them, except the encoding,
  // which the statements' text is in.
  const char* keys[] = {"keepalives_idle",           "keepalives_interval",
                        "keepalives_count",          "tcp_user_timeout",
                        "fallback_application_name", "dbname",
                        "client_encoding",           nullptr};
  const char* values[] = {"10", "5", "3", "30000", "kestrava", url.c_str(), "UTF8", nullptr};
  // The final 1 makes libpq expand the URL given as dbname. Later entries win over earlier ones,
  // so a connect option in the URL replaces the defaults before it, but not the client_encoding
  // after it.
  conn_ = PQconnectStartParams(keys, values, 1);
  if (!conn_) {
    *error = "out of memory";
    return false;
  }
  // The server's notices (NOTICE, WARNING) would go to standard error.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  // libpq asks that a new connection be treated as if the last poll had said "writing": wait until
  // the socket is writable, then call PQconnectPoll.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  for (;;) {
    if (PQstatus(conn_) == CONNECTION_BAD || status == PGRES_POLLING_FAILED) {
      *error = ConnectionError();
      Close();
      return false;
    }
    if (status == PGRES_POLLING_OK) break;
    if (!Wait(status == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline, error)) {
      Close();
      return false;
    }
    status = PQconnectPoll(conn_);
  }
  // From here on the send calls may leave data in libpq's buffer instead of blocking, which is why
  // each is followed by Flush.
  if (PQsetnonblocking(conn_, 1) != 0) {
    *error = ConnectionError();
    Close();
    return false;
  }
  return true;
}

// True once the socket has an event, errors and hang-ups included: the libpq call that follows
// finds out which.
bool PgConnection::Wait(short events, MonoTime deadline, std::string* error) {
  for (;;) {
    const MonoTime cutOff{MonoClock::duration(cutOff_.load())};
    const int64_t left = MillisUntil(std::min(deadline, cutOff));
    if (left == 0) {
      *error = "no answer in time";
      return false;
    }
    pollfd fd{PQsocket(conn_), events, 0};
    if (fd.fd < 0) {
      *error = ConnectionError();
      return false;
    }
    // With 250 ms left the waits are 100, 100 and 50 ms, and a cut-off moved meanwhile is noticed
    // at the next turn. A timeout or EINTR just goes round again.
    const int n = poll(&fd, 1, static_cast<int>(std::min(left, kSliceMs)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      *error = "poll failed";
      return false;
    }
  }
}

bool PgConnection::Flush(MonoTime deadline, std::string* error) {
  for (;;) {
    const int rc = PQflush(conn_);
    if (rc == 0) return true;
    if (rc < 0 || !Wait(POLLIN | POLLOUT, deadline, error)) {
      if (rc < 0) *error = ConnectionError();
      return false;
    }
    // The server may be waiting for its replies to be read before it reads on.
    if (PQconsumeInput(conn_) == 0) {
      *error = ConnectionError();
      return false;
    }
  }
}

// Gives one result, or true with a nullptr at the end of a statement's results. PQgetResult would
// block while libpq is busy, so input is read first until it is not.
bool PgConnection::Next(MonoTime deadline, pg_result** result, std::string* error) {
  while (PQisBusy(conn_)) {
    if (!Wait(POLLIN, deadline, error)) return false;
    if (PQconsumeInput(conn_) == 0) {
      *error = ConnectionError();
      return false;
    }
  }
  *result = PQgetResult(conn_);
  // A lost connection can also yield a nullptr, which must not pass for a normal end.
  if (!*result && PQstatus(conn_) == CONNECTION_BAD) {
    *error = ConnectionError();
    return false;
  }
  return true;
}

std::string PgConnection::ResultError(const pg_result* result) {
  // The classes that pass by themselves: the connection (08), the server
  // short of resources (53) or stopped by its operator (57), a transaction
  // rolled back for a deadlock or serialization (40). Everything else is
  // about the statement or its rows.
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  // For example 23505 (a duplicate key) gives "23", a refusal; 40P01 (a deadlock) gives "40",
  // worth another try. Without a code, nothing counts as refused.
  const std::string kind = state ? std::string(state).substr(0, 2) : "";
  refused_ = !kind.empty() && kind != "08" && kind != "53" && kind != "57" && kind != "40";
  return PQresultErrorMessage(result);
}

// Reads on to the nullptr even after an error, since libpq takes no new command before that. The
// first error is the one kept; rows are appended to what `rows` already holds.
bool PgConnection::Results(MonoTime deadline, PgRows* rows, std::string* error) {
  bool ok = true;
  for (;;) {
    PGresult* result = nullptr;
    if (!Next(deadline, &result, error)) return false;
    if (!result) return ok;
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK && rows) {
      for (int r = 0; r < PQntuples(result); ++r) {
        auto& row = rows->emplace_back();
        for (int c = 0; c < PQnfields(result); ++c) {
          if (PQgetisnull(result, r, c)) {
            // A NULL takes its place too, so that column numbers hold.
            row.emplace_back();
          } else {
            row.emplace_back(std::string(PQgetvalue(result, r, c),
                                         static_cast<std::size_t>(PQgetlength(result, r, c))));
          }
        }
      }
    } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && ok) {
      *error = ResultError(result);
      ok = false;
    }
    PQclear(result);
  }
}

// Takes a single statement, as libpq allows no more with parameters. Their types are left to the
// server, and values come back as text.
bool PgConnection::Exec(const std::string& sql, const std::vector<PgValue>& params,
                        MonoTime deadline, PgRows* rows, std::string* error) {
  refused_ = false;
  if (!conn_) {
    *error = "no connection";
    return false;
  }
  const Params p(params);
  if (!PQsendQueryParams(conn_, sql.c_str(), p.count(), nullptr, p.pointers.data(),
                         p.lengths.data(), p.formats.data(), 0)) {
    *error = ConnectionError();
    return false;
  }
  return Flush(deadline, error) && Results(deadline, rows, error);
}

// Without parameters, one string may hold several statements; the rows they return are dropped.
bool PgConnection::ExecScript(const std::string& sql, MonoTime deadline, std::string* error) {
  refused_ = false;
  if (!conn_ || !PQsendQuery(conn_, sql.c_str())) {
    *error = ConnectionError();
    return false;
  }
  return Flush(deadline, error) && Results(deadline, nullptr, error);
}

// The name lives as long as the server's session, so it must be prepared again after each Connect.
bool PgConnection::Prepare(const std::string& name, const std::string& sql, MonoTime deadline,
                           std::string* error) {
  refused_ = false;
  if (!conn_ || !PQsendPrepare(conn_, name.c_str(), sql.c_str(), 0, nullptr)) {
    *error = ConnectionError();
    return false;
  }
  return Flush(deadline, error) && Results(deadline, nullptr, error);
}

// Sends all rows before reading any reply, sparing a round trip for each. The statement must have
// been prepared under `name` on this connection.
bool PgConnection::RunBatch(const std::string& name, const std::vector<std::vector<PgValue>>& batch,
                            MonoTime deadline, std::string* error) {
  refused_ = false;
  if (!conn_ || !PQenterPipelineMode(conn_)) {
    *error = ConnectionError();
    return false;
  }
  for (const auto& values : batch) {
    // May go at the end of each turn: libpq copies the values into its own buffer.
    const Params p(values);
    if (!PQsendQueryPrepared(conn_, name.c_str(), p.count(), p.pointers.data(), p.lengths.data(),
                             p.formats.data(), 0)) {
      *error = ConnectionError();
      return false;
    }
  }
  // The only sync point: when a statement fails, the server skips the rest up to here.
  if (!PQpipelineSync(conn_)) {
    *error = ConnectionError();
    return false;
  }
  if (!Flush(deadline, error)) return false;
  // Each statement's results end with a nullptr; the sync point's own
  // result comes last. After a failure the rest come as "aborted".
  bool ok = true;
  std::size_t ends = 0;
  for (;;) {
    PGresult* result = nullptr;
    if (!Next(deadline, &result, error)) return false;
    if (!result) {
      // Three rows give three ends and then the sync result; a fourth end means the replies are
      // out of step, and stops the loop.
      if (++ends > batch.size()) {
        *error = "the server's replies to a batch did not end";
        return false;
      }
      continue;
    }
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_PIPELINE_SYNC) {
      PQclear(result);
      break;
    }
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && ok) {
      *error = ResultError(result);
      ok = false;
    }
    PQclear(result);
  }
  if (!PQexitPipelineMode(conn_) && ok) {
    *error = ConnectionError();
    ok = false;
  }
  return ok;
}

}  // namespace kestrava::records
