// The yield summary a records file keeps as attempts are written, against
// the same question asked of the attempts themselves: real SQLite files,
// written through the store, by the tests' own SQL where a person or a dead
// process would change them, and by several processes at once.
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "records/RecordStore.h"
#include "support/OldRecordsSchemas.h"
#include "support/Spawn.h"
#include "support/SqliteDatabase.h"
#include "support/TempDir.h"

namespace kestrava {
namespace {

using records::AttemptFilter;
using records::RecordStore;
using records::YieldRow;
using testing::Database;

constexpr int64_t kDay = 86400000;
constexpr int64_t kDay1 = 1765843200000;  // 2025-12-16T00:00:00Z

// One line per row, "day station lot: passed failed interrupted running
// devices first-pass", so that a difference shows where it is.
std::string Lines(const std::vector<YieldRow>& rows) {
  std::string text;
  for (const YieldRow& y : rows) {
    text += y.day + " " + y.station + " " + (y.lot.empty() ? "-" : y.lot) + ": " +
            std::to_string(y.passed) + " " + std::to_string(y.failed) + " " +
            std::to_string(y.interrupted) + " " + std::to_string(y.running) + " " +
            std::to_string(y.devices) + " " + std::to_string(y.firstPassDevices) + "\n";
  }
  return text;
}

// The yield as Lines(), from the summary, from the attempts, and as Yield()
// answers; a question that fails fails the test.
std::string FromSummary(RecordStore& store, const AttemptFilter& filter) {
  std::vector<YieldRow> rows;
  std::string error;
  EXPECT_TRUE(store.YieldFromSummary(filter, &rows, &error)) << error;
  return Lines(rows);
}

std::string FromAttempts(RecordStore& store, const AttemptFilter& filter) {
  std::vector<YieldRow> rows;
  std::string error;
  EXPECT_TRUE(store.YieldFromAttempts(filter, &rows, &error)) << error;
  return Lines(rows);
}

std::string Answer(RecordStore& store, const AttemptFilter& filter) {
  std::vector<YieldRow> rows;
  std::string error;
  EXPECT_TRUE(store.Yield(filter, &rows, &error)) << error;
  return Lines(rows);
}

// The filters the summary answers.
std::vector<std::pair<std::string, AttemptFilter>> SummaryFilters() {
  AttemptFilter station, lot, both, since, until, between;
  station.station = "S1";
  lot.lot = "L1";
  both.station = "S2";
  both.lot = "L1";
  since.sinceMs = kDay1 + kDay;
  until.untilMs = kDay1 + kDay;
  between.sinceMs = kDay1 + kDay;
  between.untilMs = kDay1 + 2 * kDay;
  return {{"none", {}},           {"station", station},   {"lot", lot},        {"both", both},
          {"since a day", since}, {"until a day", until}, {"one day", between}};
}

// A pid no process has (above any pid_max): its attempts were cut short.
constexpr int64_t kGonePid = 999999999;

class RecordsYieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(store.Open(db(), &error)) << error;
  }

  std::string db() const { return (dir.path() / "records.db").string(); }

  std::string Start(const std::string& station, const std::string& lot, int64_t at) {
    records::AttemptStart start;
    start.station = station;
    start.lot = lot;
    start.startedMs = at;
    std::string error;
    const std::string id = store.StartAttempt(start, &error);
    EXPECT_FALSE(id.empty()) << error;
    return id;
  }

  // `serial` "": no device answered.
  void End(const std::string& id, const std::string& result, const std::string& serial) {
    records::AttemptEnd end;
    end.result = result;
    end.serial = serial;
    if (!serial.empty()) end.identity = "identity of " + serial;
    std::string error;
    EXPECT_TRUE(store.EndAttempt(id, end, &error)) << error;
  }

  // The processes of `ids` have gone; their station starts again.
  void Interrupt(const std::string& station, const std::vector<std::string>& ids) {
    Database sql(store.path());
    for (const std::string& id : ids) {
      sql.Exec("UPDATE attempts SET owner_pid = " + std::to_string(kGonePid) + " WHERE id = '" +
               id + "'");
    }
    std::string error;
    EXPECT_EQ(store.MarkInterrupted(station, &error), static_cast<int>(ids.size())) << error;
  }

  testing::TempDir dir;
  RecordStore store;
};

TEST_F(RecordsYieldTest, SummaryCountsEveryWayAnAttemptChanges) {
  struct Step {
    char what;  // 's'tart, 'e'nd, 'i'nterrupted at its station's next start
    int attempt;
    int64_t at;          // start: milliseconds after kDay1
    const char* result;  // end
    const char* serial;  // end: "" for no device
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string yield;  // Lines()
  };
  const Case cases[] = {
      {"running", {{'s', 0, 1000, "", ""}}, "2025-12-16 S1 L1: 0 0 0 1 0 0\n"},
      {"passed",
       {{'s', 0, 1000, "", ""}, {'e', 0, 0, "succeeded", "D1"}},
       "2025-12-16 S1 L1: 1 0 0 0 1 1\n"},
      {"no device answered: failed, and no device's",
       {{'s', 0, 1000, "", ""}, {'e', 0, 0, "no-device", ""}},
       "2025-12-16 S1 L1: 0 1 0 0 0 0\n"},
      {"interrupted",
       {{'s', 0, 1000, "", ""}, {'s', 1, 2000, "", ""}, {'i', 0, 0, "", ""}},
       "2025-12-16 S1 L1: 0 0 1 1 0 0\n"},
      {"passed at the second try",
       {{'s', 0, 1000, "", ""},
        {'e', 0, 0, "too-many-retries", "D1"},
        {'s', 1, 2000, "", ""},
        {'e', 1, 0, "succeeded", "D1"}},
       "2025-12-16 S1 L1: 1 1 0 0 1 0\n"},
      {"the first attempt ends after the second and failed",
       {{'s', 0, 1000, "", ""},
        {'s', 1, 2000, "", ""},
        {'e', 1, 0, "succeeded", "D1"},
        {'e', 0, 0, "verify-failed", "D1"}},
       "2025-12-16 S1 L1: 1 1 0 0 1 0\n"},
      {"the first attempt ends after the second and passed",
       {{'s', 0, 1000, "", ""},
        {'s', 1, 2000, "", ""},
        {'e', 1, 0, "verify-failed", "D1"},
        {'e', 0, 0, "succeeded", "D1"}},
       "2025-12-16 S1 L1: 1 1 0 0 1 1\n"},
      {"two in the same millisecond: the failed one is the first",
       {{'s', 0, 1000, "", ""},
        {'s', 1, 1000, "", ""},
        {'e', 0, 0, "succeeded", "D1"},
        {'e', 1, 0, "cancelled", "D1"}},
       "2025-12-16 S1 L1: 1 1 0 0 1 0\n"},
      {"an interrupted first attempt is no device's",
       {{'s', 0, 1000, "", ""},
        {'i', 0, 0, "", ""},
        {'s', 1, 2000, "", ""},
        {'e', 1, 0, "succeeded", "D1"}},
       "2025-12-16 S1 L1: 1 0 1 0 1 1\n"},
      {"a day's last millisecond and the next midnight",
       {{'s', 0, kDay - 1, "", ""},
        {'e', 0, 0, "timeout", "D1"},
        {'s', 1, kDay, "", ""},
        {'e', 1, 0, "succeeded", "D1"}},
       "2025-12-17 S1 L1: 1 0 0 0 1 1\n2025-12-16 S1 L1: 0 1 0 0 1 0\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string station = "S1";
    const std::string lot = "L1";
    std::map<int, std::string> ids;
    for (const Step& s : c.steps) {
      if (s.what == 's') ids[s.attempt] = Start(station, lot, kDay1 + s.at);
      if (s.what == 'e') End(ids[s.attempt], s.result, s.serial);
      if (s.what == 'i') Interrupt(station, {ids[s.attempt]});
    }
    EXPECT_EQ(FromSummary(store, {}), c.yield);
    EXPECT_EQ(FromAttempts(store, {}), c.yield);
    // The next case in a file of its own.
    std::string error;
    ASSERT_TRUE(store.Open((dir.path() / ("case" + std::to_string(++n) + ".db")).string(), &error))
        << error;
  }
}

// Random histories of a line: two stations, two lots (one of them none),
// three days, three devices that come again; attempts started at a few
// moments of each day (so that some share a millisecond, the last of a day,
// the first of the next), ended in any order with any result or with no
// device, cut short and marked at their station's next start, and now and
// then a row deleted or its result put right by a person's own SQL. After
// every step the summary answers each filter it answers as the attempts do.
TEST_F(RecordsYieldTest, SummaryAnswersAsTheAttemptsAfterEveryStepOfRandomHistories) {
  const char* const stations[] = {"S1", "S2"};
  const char* const lots[] = {"L1", ""};
  const int64_t moments[] = {0, 1, 1000, kDay / 2, kDay - 1};
  const char* const results[] = {"succeeded",        "succeeded",     "succeeded",
                                 "too-many-retries", "verify-failed", "cancelled"};
  const char* const serials[] = {"D1", "D2", "D3"};
  struct Running {
    std::string id, station, lot;
    int64_t at;
  };
  // What the histories did, so that none of it goes untried unnoticed.
  int outOfOrder = 0, sameMoment = 0, interrupted = 0, deleted = 0, corrected = 0;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::string error;
    ASSERT_TRUE(store.Open((dir.path() / ("seed" + std::to_string(seed) + ".db")).string(), &error))
        << error;
    Database sql(store.path());
    std::mt19937 random(seed);
    const auto below = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const auto pick = [&below](const auto& among) { return among[below(std::size(among))]; };
    std::vector<Running> running;
    std::map<std::string, std::vector<int64_t>> endedStarts;  // per station, lot, day, serial
    std::string history;
    for (int step = 0; step < 150; ++step) {
      const std::size_t what = below(20);
      if (what < 8 || running.empty()) {
        Running r{"", pick(stations), pick(lots),
                  kDay1 + static_cast<int64_t>(below(3)) * kDay + pick(moments)};
        r.id = Start(r.station, r.lot, r.at);
        history += "start " + r.id.substr(0, 6) + " " + r.station + " " + r.lot + " " +
                   std::to_string(r.at - kDay1) + "\n";
        running.push_back(r);
      } else if (what < 16) {
        // Any running attempt, not the oldest: a device's attempts end in any order.
        const std::size_t i = below(running.size());
        const Running r = running[i];
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        const bool noDevice = below(5) == 0;
        const std::string serial = noDevice ? "" : pick(serials);
        const std::string result = noDevice ? "no-device" : pick(results);
        End(r.id, result, serial);
        history += "end " + r.id.substr(0, 6) + " " + result + " " + serial + "\n";
        if (!noDevice) {
          auto& starts = endedStarts[r.station + "/" + r.lot + "/" + std::to_string(r.at / kDay) +
                                     "/" + serial];
          outOfOrder +=
              std::any_of(starts.begin(), starts.end(), [&](int64_t t) { return t > r.at; });
          sameMoment += std::count(starts.begin(), starts.end(), r.at) > 0;
          starts.push_back(r.at);
        }
      } else if (what < 19) {
        // One or two of a station's attempts were cut short.
        const std::string station = pick(stations);
        std::vector<std::string> gone;
        for (auto it = running.begin(); it != running.end() && gone.size() < 1 + below(2);) {
          if (it->station == station) {
            gone.push_back(it->id);
            it = running.erase(it);
          } else {
            ++it;
          }
        }
        Interrupt(station, gone);
        interrupted += static_cast<int>(gone.size());
        history += "interrupted " + std::to_string(gone.size()) + " of " + station + "\n";
      } else {
        // A person's own SQL: an attempt deleted, or its result put right.
        const auto done = sql.Query("SELECT id FROM attempts WHERE state <> 'running' ORDER BY id");
        if (done.empty()) continue;
        const std::string id = done[below(done.size())].at("id");
        if (below(2) == 0) {
          sql.Exec("DELETE FROM attempts WHERE id = '" + id + "'");
          ++deleted;
          history += "deleted " + id.substr(0, 6) + "\n";
        } else {
          const std::string result = pick(results);
          sql.Exec("UPDATE attempts SET result = '" + result + "' WHERE id = '" + id + "'");
          ++corrected;
          history += "result of " + id.substr(0, 6) + " put right: " + result + "\n";
        }
      }
      for (const auto& [name, filter] : SummaryFilters()) {
        const std::string expected = FromAttempts(store, filter);
        ASSERT_EQ(FromSummary(store, filter), expected)
            << "seed " << seed << ", step " << step << ", filter " << name << ", after:\n"
            << history;
      }
    }
  }
  EXPECT_GT(outOfOrder, 0) << "a device's earlier attempt ended after a later one";
  EXPECT_GT(sameMoment, 0) << "two attempts of a device in the same millisecond";
  EXPECT_GT(interrupted, 0);
  EXPECT_GT(deleted, 0);
  EXPECT_GT(corrected, 0);
}

TEST_F(RecordsYieldTest, YieldAnswersFromTheSummaryExactlyWhereTheFilterAllows) {
  for (const auto& [station, lot, at, result, serial] :
       {std::tuple{"S1", "L1", kDay1 + 1000, "succeeded", "D1"},
        std::tuple{"S1", "L1", kDay1 + kDay / 2, "too-many-retries", "D2"},
        std::tuple{"S2", "L2", kDay1 + kDay + 1000, "succeeded", "D1"}}) {
    End(Start(station, lot, at), result, serial);
  }
  // A summary that says something else, to tell which one answered.
  Database(db()).Exec("UPDATE yield_summary SET passed = passed + 100");
  struct Case {
    const char* name;
    std::function<void(AttemptFilter&)> set;
    bool fromSummary;
  };
  const Case cases[] = {
      {"none", [](AttemptFilter&) {}, true},
      {"station", [](AttemptFilter& f) { f.station = "S1"; }, true},
      {"station and lot", [](AttemptFilter& f) { f.station = "S2", f.lot = "L2"; }, true},
      {"since midnight", [](AttemptFilter& f) { f.sinceMs = kDay1 + kDay; }, true},
      {"until midnight", [](AttemptFilter& f) { f.untilMs = kDay1 + kDay; }, true},
      {"since during a day", [](AttemptFilter& f) { f.sinceMs = kDay1 + kDay / 4; }, false},
      {"until during a day", [](AttemptFilter& f) { f.untilMs = kDay1 + kDay + 1; }, false},
      // Day 0 holds the last day before 1970 too: its midnight splits it.
      {"since 1970-01-01", [](AttemptFilter& f) { f.sinceMs = 0; }, false},
      {"result", [](AttemptFilter& f) { f.result = "succeeded"; }, false},
      {"serial", [](AttemptFilter& f) { f.serial = "D1"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttemptFilter filter;
    c.set(filter);
    std::vector<YieldRow> rows;
    std::string error;
    const bool summarised = store.YieldFromSummary(filter, &rows, &error);
    EXPECT_EQ(summarised, c.fromSummary) << error;
    const std::string attempts = FromAttempts(store, filter);
    ASSERT_FALSE(attempts.empty());
    if (c.fromSummary) {
      EXPECT_NE(Lines(rows), attempts) << "the summary was changed";
      EXPECT_EQ(Answer(store, filter), Lines(rows));
    } else {
      EXPECT_EQ(Answer(store, filter), attempts);
    }
  }
}

// A file of each earlier schema, with a day of attempts in it, read as it
// is (the attempts answer), then opened to be written: migrated, its summary
// built from the rows, and kept from then on.
TEST_F(RecordsYieldTest, FileOfEachOlderSchemaGetsItsSummaryFromItsRows) {
  // id, station, lot, state, started (after kDay1), serial, result
  const char* const rows =
      "('a1', 'S1', 'L1', 'ended', 1000, 'D1', 'too-many-retries'),"
      "('a2', 'S1', 'L1', 'ended', 2000, 'D1', 'succeeded'),"
      "('a3', 'S1', 'L1', 'ended', 3000, 'D2', 'succeeded'),"
      "('a4', 'S1', 'L1', 'ended', 4000, NULL, 'no-device'),"
      "('a5', 'S1', 'L1', 'interrupted', 5000, NULL, 'interrupted'),"
      "('a6', 'S1', 'L1', 'running', 6000, NULL, NULL),"
      "('a7', 'S2', '', 'ended', 86401000, 'D1', 'succeeded')";
  const std::string yield =
      "2025-12-17 S2 -: 1 0 0 0 1 1\n"
      "2025-12-16 S1 L1: 2 2 1 1 2 1\n";
  for (int version = 1; version < records::kSchemaVersion; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    const std::string path = (dir.path() / ("v" + std::to_string(version) + ".db")).string();
    {
      Database old(path);
      old.Exec(testing::OldRecordsSchema(version) +
               "INSERT INTO attempts (id, station, slot, port, lot, state, started_ms, serial, "
               "  result, image_path, image_sha256, sent_sha256, program_version, owner_pid, "
               "  owner_boot) "
               "SELECT column1, column2, 'slot', 'port', column3, column4, " +
               std::to_string(kDay1) + " + column5, " +
               (version >= 5 ? "CAST(column6 AS BLOB)" : "column6") +
               ", column7, '/fw', 'aa', 'bb', '2.0.0', 1, 'boot' "
               "FROM (VALUES " +
               rows + ")");
    }
    std::string error;
    {
      RecordStore reader;
      ASSERT_TRUE(reader.Open(path, &error, true)) << error;
      EXPECT_EQ(reader.SchemaVersion(), version) << "only read: left as it is";
      EXPECT_EQ(Answer(reader, {}), yield);
      std::vector<YieldRow> summed;
      if (version < 4) {
        EXPECT_FALSE(reader.YieldFromSummary({}, &summed, &error));
        EXPECT_NE(error.find("has no yield summary yet"), std::string::npos) << error;
      } else {
        EXPECT_EQ(FromSummary(reader, {}), yield) << "kept by the file's own triggers";
      }
    }
    ASSERT_TRUE(store.Open(path, &error)) << error;
    EXPECT_EQ(store.SchemaVersion(), records::kSchemaVersion);
    EXPECT_EQ(FromSummary(store, {}), yield);
    // D2's earlier attempt, ended now, failed: D2 did not pass first.
    End(Start("S1", "L1", kDay1 + 500), "verify-failed", "D2");
    EXPECT_EQ(FromSummary(store, {}),
              "2025-12-17 S2 -: 1 0 0 0 1 1\n"
              "2025-12-16 S1 L1: 2 3 1 1 2 0\n");
    EXPECT_EQ(FromAttempts(store, {}), FromSummary(store, {}));
  }
}

// Writers that record the same devices at the same station and lot at once:
// each change of the summary is in its row's own transaction, whichever
// process writes.
TEST_F(RecordsYieldTest, SeveralProcessesRecordingTheSameDevicesKeepTheSummaryExact) {
  constexpr int kProcesses = 4;
  constexpr int kEach = 250;
  std::vector<std::array<int, 3>> children;  // pid, out, err
  for (int i = 0; i < kProcesses; ++i) {
    std::array<int, 3> c{};
    c[0] = testing::StartProgram(
        {KESTRAVA_RECORDS_WRITER_PATH, db(), "line", std::to_string(kEach), "8"}, &c[1], &c[2]);
    ASSERT_GT(c[0], 0);
    children.push_back(c);
  }
  for (const auto& [pid, out, err] : children) {
    const testing::ProgramRun run = testing::FinishProgram(pid, out, err, 110000);
    EXPECT_EQ(run.exitCode, 0) << run.err;
  }
  std::string error;
  std::vector<YieldRow> rows;
  ASSERT_TRUE(store.YieldFromSummary({}, &rows, &error)) << error;
  EXPECT_EQ(Lines(rows), FromAttempts(store, {}));
  int64_t ended = 0;
  int64_t devices = 0;
  for (const YieldRow& y : rows) {
    ended += y.passed + y.failed;
    devices = std::max(devices, y.devices);
  }
  EXPECT_EQ(ended, kProcesses * kEach);
  EXPECT_EQ(devices, 8) << "every device came, on one day at least";
}

}  // namespace
}  // namespace kestrava
