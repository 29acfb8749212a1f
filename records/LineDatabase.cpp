/*
 * Writes batches of attempts into a line's PostgreSQL database and answers the records queries
 * from it, over one connection, pg_. Open comes first: it connects, checks the schema and, with
 * `create`, also migrates it and prepares the upsert that Send runs by name, so Send needs an Open
 * with `create`. On the way in UpsertValues turns an Attempt into parameters, on the way out
 * ReadAttempt turns a row back; both walk kAttemptFields, as do the SQL texts, so that positions
 * agree. Database errors pass through Fail or ScrubSecrets before a caller sees them.
 */
#include "records/LineDatabase.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "records/AttemptFields.h"
#include "records/Line.h"
#include "records/LineUrl.h"

namespace kestrava::records {
namespace {

// Each migration takes the database from the version before it to its own;
// never changed once released, only added to.
constexpr const char* kMigrations[] = {
    // 1: the attempts, and the version of the schema. started_at and
    // ended_at are for people's own queries; the programs use the ms.
    "CREATE TABLE schema_version (version integer NOT NULL);"
    "INSERT INTO schema_version (version) VALUES (0);"
    "CREATE TABLE attempts ("
    "  id text PRIMARY KEY,"
    "  station text NOT NULL, slot text NOT NULL, port text NOT NULL, lot text NOT NULL,"
    "  try_number integer NOT NULL,"
    "  state text NOT NULL CHECK (state IN ('running', 'ended', 'interrupted')),"
    "  started_ms bigint NOT NULL, ended_ms bigint,"
    "  started_at timestamptz GENERATED ALWAYS AS (to_timestamp(started_ms / 1000.0)) STORED,"
    "  ended_at timestamptz GENERATED ALWAYS AS (to_timestamp(ended_ms / 1000.0)) STORED,"
    "  serial bytea, version bytea, identity bytea,"
    "  image_path text NOT NULL, image_sha256 text NOT NULL, sent_sha256 text NOT NULL,"
    "  result text, exit_code integer,"
    "  bytes bigint NOT NULL, total_bytes bigint NOT NULL,"
    "  blocks bigint NOT NULL, total_blocks bigint NOT NULL,"
    "  negative_replies bigint NOT NULL,"
    "  already_flashed boolean NOT NULL, skipped boolean NOT NULL,"
    "  program_version text NOT NULL,"
    "  received timestamptz NOT NULL DEFAULT now());"
    "CREATE INDEX attempts_by_serial ON attempts (serial, image_sha256);"
    "CREATE INDEX attempts_by_start ON attempts (started_ms);"
    "CREATE INDEX attempts_by_station ON attempts (station, lot, started_ms);",
    // 2: the label a station's job gives the slot ("A1"), "" for none.
    "ALTER TABLE attempts ADD COLUMN label text NOT NULL DEFAULT '';",
};
// Migrate indexes kMigrations by version up to kLineSchemaVersion, so a migration added without
// raising the constant, or the reverse, must not compile.
static_assert(std::size(kMigrations) == kLineSchemaVersion);

// Taken for the look at the schema and its migration: one process at a time.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(4919131751478322762)";

// Open prepares the upsert under this name and Send runs it by the same one. PostgreSQL keeps a
// prepared statement per connection, so a new connection has to prepare it again.
constexpr const char* kUpsertName = "kestrava_upsert";
// A row sent again (the outbox's delete was lost) or late (a "running" one
// after its end) changes nothing: only a running row is completed. Every
// field of the row, in the table's order, then when it was received.
std::string Upsert() {
  std::string values, updates;
  int n = 0;
  // Placeholders count from $1 in table order, the order in which UpsertValues binds. The id gets
  // a placeholder but no update, being the key the conflict was found on.
  for (const AttemptField& field : kAttemptFields) {
    values += (n == 0 ? "$" : ", $");
    values += std::to_string(++n);
    if (std::string(field.column) == "id") continue;
    updates += std::string(field.column) + " = EXCLUDED." + field.column + ", ";
  }
  // `updates` ends in a comma, which "received = now()" completes. In the WHERE, attempts.state is
  // the stored row's state and not the incoming one's: an ended row stays as it is, while a
  // running one takes over every other field of the new row.
  return "INSERT INTO attempts (" + AttemptColumnList() + ") VALUES (" + values +
         ") ON CONFLICT (id) DO UPDATE SET " + updates +
         "received = now() WHERE attempts.state = 'running'";
}

constexpr int64_t kQueryMs = 30000;  // a query of `records`, or a batch

// Taking each character as unsigned char matters: std::tolower is undefined for the negative
// values a plain char can give for bytes from 0x80 up.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// PostgreSQL writes a boolean as "t" or "f" in its text form; null counts as false.
bool True(const std::optional<std::string>& field) {
  return field && *field == "t";
}

// Null reads as 0, which Migrate relies on when max(version) finds no row. Text that is not a
// number makes std::stoll throw.
int64_t Number(const std::optional<std::string>& field) {
  return field ? std::stoll(*field) : 0;
}

// Decodes the text form of a bytea, e.g. \x4142 to "AB". The length is passed on because the bytes
// may include zeros, and the buffer is libpq's, to be released with PQfreemem. Null and a failed
// decode both give "".
std::string Bytes(const std::optional<std::string>& field) {
  if (!field) return "";
  std::size_t length = 0;
  unsigned char* bytes =
      PQunescapeBytea(reinterpret_cast<const unsigned char*>(field->c_str()), &length);
  if (!bytes) return "";
  std::string out(reinterpret_cast<const char*>(bytes), length);
  PQfreemem(bytes);
  return out;
}

// Reads by position, so the row must come from a SELECT of AttemptColumnList(). A null device
// field becomes "", which leaves Answered false for a row whose identity is null; the optional
// numbers keep null apart from 0.
Attempt ReadAttempt(const std::vector<std::optional<std::string>>& row) {
  Attempt a;
  std::size_t c = 0;
  for (const AttemptField& field : kAttemptFields) {
    const std::optional<std::string>& value = row.at(c++);
    switch (field.kind) {
      case FieldKind::Text:
      case FieldKind::OptionalText:
        FieldOf<std::string>(a, field) = value.value_or("");
        break;
      case FieldKind::DeviceText:
      case FieldKind::DeviceBlob:
        FieldOf<std::string>(a, field) = Bytes(value);
        break;
      case FieldKind::Int:
      case FieldKind::Time:
        FieldOf<int64_t>(a, field) = Number(value);
        break;
      case FieldKind::OptionalInt:
      case FieldKind::OptionalTime:
        FieldOf<std::optional<int64_t>>(a, field) =
            value ? std::optional<int64_t>(std::stoll(*value)) : std::nullopt;
        break;
      case FieldKind::Bool:
        FieldOf<bool>(a, field) = True(value);
        break;
    }
  }
  return a;
}

// The mirror of ReadAttempt: one value for each field, in table order, to fit the placeholders of
// Upsert.
std::vector<PgValue> UpsertValues(const Attempt& a) {
  std::vector<PgValue> values;
  values.reserve(kAttemptFields.size());
  for (const AttemptField& field : kAttemptFields) {
    switch (field.kind) {
      case FieldKind::Text:
        values.push_back(PgValue::Text(PgText(FieldOf<std::string>(a, field))));
        break;
      case FieldKind::OptionalText: {
        const std::string& text = FieldOf<std::string>(a, field);
        values.push_back(text.empty() ? PgValue::Null() : PgValue::Text(PgText(text)));
        break;
      }
      // Answered looks at the identity alone, so a device that greeted with an empty serial is
      // stored with empty bytes, not null, and Yield still counts it as a device. These bytes go
      // in as they came, without PgText, since a bytea takes any value.
      case FieldKind::DeviceText:
      case FieldKind::DeviceBlob:
        values.push_back(Answered(a) ? PgValue::Bytes(FieldOf<std::string>(a, field))
                                     : PgValue::Null());
        break;
      case FieldKind::Int:
      case FieldKind::Time:
        values.push_back(PgValue::Int(FieldOf<int64_t>(a, field)));
        break;
      case FieldKind::OptionalInt:
      case FieldKind::OptionalTime: {
        const std::optional<int64_t>& number = FieldOf<std::optional<int64_t>>(a, field);
        values.push_back(number ? PgValue::Int(*number) : PgValue::Null());
        break;
      }
      case FieldKind::Bool:
        values.push_back(PgValue::Text(FieldOf<bool>(a, field) ? "true" : "false"));
        break;
    }
  }
  return values;
}

// " WHERE ..." for the filter, its parameters appended to `params`.
std::string Where(const AttemptFilter& f, std::vector<PgValue>& params) {
  std::string where;
  auto add = [&](const std::string& condition, PgValue value) {
    // The value is pushed first, so that params.size() is its placeholder's number. A lot and a
    // sinceMs give " WHERE lot = $1 AND started_ms >= $2".
    params.push_back(std::move(value));
    where += where.empty() ? " WHERE " : " AND ";
    where += condition + " $" + std::to_string(params.size());
  };
  // Tested for presence, not for being empty: a filter on the serial "" looks for devices that
  // sent an empty one.
  if (f.serial) add("serial =", PgValue::Bytes(*f.serial));
  if (!f.lot.empty()) add("lot =", PgValue::Text(PgText(f.lot)));
  if (!f.station.empty()) add("station =", PgValue::Text(PgText(f.station)));
  if (!f.result.empty()) add("result =", PgValue::Text(PgText(f.result)));
  if (f.sinceMs) add("started_ms >=", PgValue::Int(*f.sinceMs));
  if (f.untilMs) add("started_ms <", PgValue::Int(*f.untilMs));
  return where;
}

// Rows of the list fetched at once.
constexpr std::size_t kListPage = 1000;

// Counted from the moment of the call, so ForEach asks again for each page.
MonoTime QueryDeadline() {
  return AfterMillis(MonoNow(), kQueryMs);
}

}  // namespace

// Makes text that PostgreSQL accepts as UTF-8: each byte that starts no well-formed sequence
// becomes U+FFFD, and so does a zero byte, which a text column cannot hold. Well-formed input
// comes back unchanged.
std::string PgText(const std::string& text) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = byte(i);
    // Stays 0 for a byte that cannot lead a sequence: zero, a stray continuation byte, 0xC0, 0xC1
    // and 0xF5 upwards.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;  // the second byte's range
    if (c >= 0x01 && c <= 0x7F) {
      length = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // no overlong forms
      if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    // The length is checked before the loop reads further, so a sequence cut off at the end of the
    // text is refused without reading past it.
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const unsigned char next = byte(i + k);
      valid = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
    }
    if (valid) {
      out.append(text, i, length);
      i += length;
    } else {
      out += kReplacement;
      // Only one byte is skipped, so that a good character after a broken sequence survives: E2 82
      // 41 gives two replacements and then "A".
      ++i;
    }
  }
  return out;
}

// Returns false so that a caller can return its result directly. `error` is written without a
// check and must not be null.
bool LineDatabase::Fail(const std::string& raw, std::string* error) const {
  *error = ScrubSecrets(raw, url_);
  return false;
}

bool LineDatabase::Open(bool create, MonoTime deadline, std::string* error) {
  std::string raw;
  if (!pg_.Connect(url_, deadline, &raw)) return Fail(raw, error);
  if (!Migrate(create, deadline, error)) {
    // Migrate can fail inside its transaction; closing the connection rolls that back and frees
    // the schema lock.
    pg_.Close();
    return false;
  }
  if (create && !pg_.Prepare(kUpsertName, Upsert(), deadline, &raw)) {
    pg_.Close();
    return Fail(raw, error);
  }
  return true;
}

bool LineDatabase::Migrate(bool create, MonoTime deadline, std::string* error) {
  std::string raw;
  // The lock lasts as long as its transaction, hence BEGIN first. A second writer waits here until
  // the first has committed, then finds the schema already up to date. A reader changes nothing
  // and takes no lock.
  if (create && (!pg_.Exec("BEGIN", {}, deadline, nullptr, &raw) ||
                 !pg_.Exec(kSchemaLock, {}, deadline, nullptr, &raw))) {
    return Fail(raw, error);
  }
  PgRows tables;
  // to_regclass gives null for a missing table where a plain SELECT from it would fail and abort
  // the transaction.
  if (!pg_.Exec("SELECT to_regclass('schema_version') IS NOT NULL, "
                "to_regclass('attempts') IS NOT NULL",
                {}, deadline, &tables, &raw)) {
    return Fail(raw, error);
  }
  const bool ours = True(tables.at(0).at(0));
  const bool attempts = True(tables.at(0).at(1));
  if (!ours && attempts) {
    *error = "it holds a table \"attempts\" that is not Kestrava's (no schema_version beside it)";
    return false;
  }
  // 0 stands for a database without our tables, for which the loop below runs every migration.
  int version = 0;
  if (ours) {
    PgRows rows;
    if (!pg_.Exec("SELECT max(version) FROM schema_version", {}, deadline, &rows, &raw)) {
      return Fail(raw, error);
    }
    version = static_cast<int>(Number(rows.at(0).at(0)));
  }
  if (version > kLineSchemaVersion) {
    *error = "it was written by a newer Kestrava (records schema version " +
             std::to_string(version) + "; this one knows up to " +
             std::to_string(kLineSchemaVersion) + "): update this program";
    return false;
  }
  if (!create) {
    if (version > 0) return true;
    *error = "it holds no records yet";
    return false;
  }
  // From version 1 only kMigrations[1] runs. PostgreSQL's DDL is transactional, so a failure at
  // any step leaves the database at the version it had.
  for (int next = version + 1; next <= kLineSchemaVersion; ++next) {
    if (!pg_.ExecScript(kMigrations[next - 1], deadline, &raw)) {
      *error = "cannot bring it to records schema version " + std::to_string(next) + ": " +
               ScrubSecrets(raw, url_);
      return false;
    }
  }
  // Needs no WHERE, as migration 1 puts a single row there. COMMIT makes the new schema visible
  // and releases the lock.
  if (!pg_.Exec("UPDATE schema_version SET version = $1", {PgValue::Int(kLineSchemaVersion)},
                deadline, nullptr, &raw) ||
      !pg_.Exec("COMMIT", {}, deadline, nullptr, &raw)) {
    return Fail(raw, error);
  }
  return true;
}

// After a failure the same batch can be sent again, even if its commit did go through: the upsert
// leaves ended rows alone.
bool LineDatabase::Send(const std::vector<Attempt>& batch, MonoTime deadline, std::string* error) {
  std::vector<std::vector<PgValue>> rows;
  rows.reserve(batch.size());
  for (const Attempt& a : batch) rows.push_back(UpsertValues(a));
  std::string raw;
  if (!pg_.RunBatch(kUpsertName, rows, deadline, &raw)) return Fail(raw, error);
  return true;
}

bool LineDatabase::ForEach(const AttemptFilter& filter,
                           const std::function<void(const Attempt&)>& each, std::string* error) {
  // A page at a time, each after the last row of the one before (in the
  // list's order, which is the rows' key): no query holds more than a page,
  // whatever the line has recorded, and each has its own deadline.
  std::optional<std::pair<int64_t, std::string>> after;
  for (;;) {
    std::vector<PgValue> params;
    std::string where = Where(filter, params);
    if (after) {
      // These follow the filter's parameters: with a lot as $1 they are $2 and $3. The pair
      // compares by started_ms, then id, just as ORDER BY sorts, so attempts of the same
      // millisecond are neither repeated nor skipped across pages.
      params.push_back(PgValue::Int(after->first));
      params.push_back(PgValue::Text(after->second));
      where += (where.empty() ? " WHERE " : " AND ") + std::string("(started_ms, id) < ($") +
               std::to_string(params.size() - 1) + ", $" + std::to_string(params.size()) + ")";
    }
    const std::string sql = "SELECT " + AttemptColumnList() + " FROM attempts" + where +
                            " ORDER BY started_ms DESC, id DESC LIMIT " + std::to_string(kListPage);
    PgRows rows;
    std::string raw;
    if (!pg_.Exec(sql, params, QueryDeadline(), &rows, &raw)) return Fail(raw, error);
    for (const auto& row : rows) {
      const Attempt attempt = ReadAttempt(row);
      // Replaces the previous value, so the page's last row is what remains.
      after.emplace(attempt.startedMs, attempt.id);
      each(attempt);
    }
    // A full page may be the last one: 2000 rows take three queries, the third of them empty.
    if (rows.size() < kListPage) return true;
  }
}

bool LineDatabase::Yield(const AttemptFilter& filter, std::vector<YieldRow>* out,
                         std::string* error) {
  // As in a station's file: per device (serial number) in each station,
  // lot and UTC day first, its first attempt's result beside its counts; of
  // two that started in the same millisecond the failed one is the first
  // (false sorts before true).
  std::vector<PgValue> params;
  // A device that fails and later passes on the same day adds 1 to failed, 1 to passed, 1 to
  // devices and 0 to firstPassDevices. Attempts without a serial share one group per station, lot
  // and day: they count as passed or failed, but count(serial) and the last filter leave them out
  // of the devices. Dividing by 86400000 cuts to whole UTC days, so 172800005 ms is day 2, shown
  // as 1970-01-03.
  const std::string sql =
      "SELECT station, lot, to_char(to_timestamp(day * 86400) AT TIME ZONE 'UTC', "
      "  'YYYY-MM-DD'), sum(passed), sum(failed), sum(interrupted), sum(running), "
      "  count(serial), count(*) FILTER (WHERE serial IS NOT NULL AND first_passed) "
      "FROM (SELECT station, lot, started_ms / 86400000 AS day, serial, "
      "        (array_agg(result ORDER BY started_ms, result IS NOT DISTINCT FROM 'succeeded'))"
      "          [1] IS NOT DISTINCT FROM 'succeeded' "
      "          AS first_passed, "
      "        count(*) FILTER (WHERE result = 'succeeded') AS passed, "
      "        count(*) FILTER (WHERE state = 'ended' AND result <> 'succeeded') AS failed, "
      "        count(*) FILTER (WHERE state = 'interrupted') AS interrupted, "
      "        count(*) FILTER (WHERE state = 'running') AS running "
      "      FROM attempts" +
      Where(filter, params) +
      "      GROUP BY station, lot, started_ms / 86400000, serial) AS devices "
      "GROUP BY station, lot, day ORDER BY day DESC, station, lot";
  PgRows rows;
  std::string raw;
  if (!pg_.Exec(sql, params, QueryDeadline(), &rows, &raw)) return Fail(raw, error);
  for (const auto& row : rows) {
    // Columns are taken in the order of the outer SELECT, and rows are added to whatever `out`
    // already holds.
    YieldRow& y = out->emplace_back();
    y.station = row[0].value_or("");
    y.lot = row[1].value_or("");
    y.day = row[2].value_or("");
    y.passed = Number(row[3]);
    y.failed = Number(row[4]);
    y.interrupted = Number(row[5]);
    y.running = Number(row[6]);
    y.devices = Number(row[7]);
    y.firstPassDevices = Number(row[8]);
  }
  return true;
}

std::optional<bool> LineDatabase::HasImage(const std::string& serial,
                                           const std::string& imageSha256,
                                           const std::string& station, std::string* error) {
  PgRows rows;
  std::string raw;
  // The hash is lowered because the records keep it in lower-case hex. An empty $3 makes the
  // station test true for every row.
  if (!pg_.Exec("SELECT EXISTS (SELECT 1 FROM attempts WHERE serial = $1 AND image_sha256 = $2 "
                "AND result = 'succeeded' AND ($3::text = '' OR station = $3::text))",
                {PgValue::Bytes(serial), PgValue::Text(PgText(Lower(imageSha256))),
                 PgValue::Text(PgText(station))},
                QueryDeadline(), &rows, &raw)) {
    // Fail's false is dropped on purpose: returned from here it would become an optional holding
    // false, the answer "never had this image", instead of nullopt for a failed query.
    Fail(raw, error);
    return std::nullopt;
  }
  return True(rows.at(0).at(0));
}

}  // namespace kestrava::records
