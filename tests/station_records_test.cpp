// The station's records in its SQLite file: real kestrava-cli station
// processes against kestrava-devsim --fleet, the file read with the tests'
// own SQL.
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrava/Version.h"
#include "records/RecordStore.h"
#include "support/ChildProcess.h"
#include "support/RecordsFile.h"
#include "support/Spawn.h"
#include "support/SqliteDatabase.h"
#include "support/StationEvents.h"
#include "support/StationFleet.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace kestrava {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using testing::Database;
using testing::Row;
using testing::StationFleet;
using testing::WaitUntil;

// Uppercase, high half of each byte first: the byte 0x4B becomes "4B". The loop variable is
// unsigned because a plain char above 0x7F could be negative and index before the table.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (const unsigned char b : bytes) (hex += digits[b >> 4]) += digits[b & 15];
  return hex;
}

// Brings a JSON value to the text a database row is compared by: null becomes "NULL", a string
// loses its quotes, a number 3 becomes "3". A boolean would become "true", not the "1" of a row,
// so flags are compared without it.
std::string Text(const json& value) {
  return value.is_null() ? "NULL" : value.is_string() ? value.get<std::string>() : value.dump();
}

class StationRecordsTest : public ::testing::Test {
 protected:
  // Set before a test starts any station, and replacing a value already there, so a data folder
  // taken from this variable lies in the test's own directory.
  StationRecordsTest() { setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1); }

  // Adds the records option after the caller's own; the list is taken by value, so the caller's
  // copy stays as it was. Tests that name their records another way call fleet.Station directly.
  std::unique_ptr<ChildProcess> Station(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--records", db()});
    return fleet.Station(extra);
  }

  std::string db() const { return (dir.path() / "records.db").string(); }

  // Must stay declared before the fleet, which is built from its path and so has to be destroyed
  // first.
  testing::TempDir dir;
  StationFleet fleet{dir.path()};
};

// Runs four devices to their end, stops the station, then compares each attempt_ended event with
// its row. The file is read only after the stop, when the station writes no more.
TEST_F(StationRecordsTest, EveryAttemptOfARunIsInTheFileWithItsFields) {
  // Where the records go, and under which names, from the job file.
  const std::string job =
      dir.Write("line.job", "records = \"" + db() + "\"\nstation = \"bench 7\"\nlot = \"L-9\"\n");
  auto station = fleet.Station({"--job", job, "--retries", "1"});
  const pid_t pid = station->pid();
  fleet.RunFleet({"slot=a,serial=KV-A,stay=50", "slot=b,no-greeting,stay=1500",
                  "slot=c,serial=KV-C,nak=2:3,stay=50", "slot=d,serial=KV-D,hangup-at=3"},
                 *station);
  const auto ended = StationFleet::EventsOf(StationFleet::Stop(*station), "attempt_ended");
  // a passes, b fails twice (one retry), c passes after negative replies, d hangs up.
  ASSERT_EQ(ended.size(), 5u) << station->Output();

  Database records(db());
  const std::vector<Row> rows = records.Query("SELECT * FROM attempts");
  ASSERT_EQ(rows.size(), ended.size()) << "every attempt, and only those";
  std::map<std::string, Row> bySlotAndTry;
  for (const Row& row : rows) bySlotAndTry[row.at("slot") + "/" + row.at("try_number")] = row;
  // A second row for the same slot and try would have overwritten the first and left the map
  // smaller than the row list.
  ASSERT_EQ(bySlotAndTry.size(), rows.size());
  for (const json& e : ended) {
    const std::string key =
        e["slot"].get<std::string>() + "/" + std::to_string(e["try"].get<int>());
    SCOPED_TRACE(key);
    ASSERT_TRUE(bySlotAndTry.contains(key));
    Row r = bySlotAndTry[key];
    // As the attempt's JSON result says it...
    EXPECT_EQ(r["port"], e["port"]);
    EXPECT_EQ(r["result"], e["result"]);
    EXPECT_EQ(r["exit_code"], Text(e["exit_code"]));
    EXPECT_EQ(r["serial"], Text(e["serial"]));
    EXPECT_EQ(r["version"], Text(e["version"]));
    // The column holds raw bytes, the event their hex. NULL has to bypass Hex, which would turn
    // the word itself into "4E554C4C".
    EXPECT_EQ(r["identity"] == "NULL" ? "NULL" : Hex(r["identity"]), Text(e["identity_hex"]));
    for (const char* count :
         {"bytes", "total_bytes", "blocks", "total_blocks", "negative_replies"}) {
      EXPECT_EQ(r[count], Text(e[count])) << count;
    }
    EXPECT_EQ(r["already_flashed"], e["already_flashed"] == true ? "1" : "0");
    EXPECT_EQ(r["skipped"], e["skipped"] == true ? "1" : "0");
    // ... and what the station knew.
    EXPECT_EQ(r["state"], "ended");
    EXPECT_EQ(r["station"], "bench 7");
    EXPECT_EQ(r["lot"], "L-9");
    EXPECT_EQ(r["image_path"], fleet.image);
    EXPECT_EQ(r["image_sha256"], fleet.imageSha);
    EXPECT_EQ(r["sent_sha256"], fleet.imageBytesSha);
    EXPECT_EQ(r["program_version"], KESTRAVA_VERSION);
    EXPECT_EQ(r["owner_pid"], std::to_string(pid));
    // Equal times are allowed, as an attempt may start and end within one millisecond. A row with
    // no end time also fails here, since stoll throws on "NULL".
    EXPECT_LE(std::stoll(r["started_ms"]), std::stoll(r["ended_ms"]));
  }
  EXPECT_EQ(bySlotAndTry["a/1"]["result"], "succeeded");
  EXPECT_EQ(bySlotAndTry["b/2"]["result"], "no-device");
  EXPECT_EQ(bySlotAndTry["c/1"]["negative_replies"], "3");
  EXPECT_EQ(bySlotAndTry["d/1"]["result"], "disconnected");
  EXPECT_EQ(records.One("SELECT count(*) FROM outbox"), "0") << "no line database: nothing waits";
}

// One attempt is followed through the file: running, still running after the kill, then marked by
// the next start. SIGKILL cannot be caught, so the first station gets no chance to write an ending
// itself.
TEST_F(StationRecordsTest, AStationKilledMidUpdateFindsItsAttemptInterruptedWhenItStartsAgain) {
  auto station = Station({"--station", "S"});
  // The reply delay stretches the update, so that it is still under way when the row is read and
  // the station is killed.
  auto devices = fleet.Fleet({"slot=a,serial=KVK00001,reply-delay=100,stay=-1"});
  ASSERT_TRUE(station->WaitForText("\"progress\",\"slot\":\"a\"")) << station->Output();
  // Joining NULL with || gives NULL in SQL, so coalesce is what lets a row without a result read
  // "running -".
  const std::string stateOf = "SELECT state || ' ' || coalesce(result, '-') FROM attempts";
  EXPECT_EQ(Database(db()).One(stateOf), "running -") << "the row is there while it flashes";
  // While it flashes, the row names the device and, within about a second,
  // the bytes it has acknowledged.
  ASSERT_TRUE(WaitUntil([&] {
    // The serial is compared as a BLOB because SQLite never holds a TEXT and a BLOB equal, even
    // with the same bytes. IS gives 0 where the serial is still NULL.
    return Database(db()).One(
               "SELECT bytes > 0 AND serial IS CAST('KVK00001' AS BLOB) FROM attempts") == "1";
  })) << Database(db()).Query("SELECT * FROM attempts").at(0)["bytes"];
  station->Signal(SIGKILL);
  // Death by a signal is reported as 128 plus its number, here 137. Waiting also makes sure the
  // process is gone before the file is read again.
  EXPECT_EQ(station->Wait(), 128 + SIGKILL);
  // The devices go before the restart: the queries below have no WHERE clause and rely on a single
  // row, which a device still in its slot could spoil with a new attempt.
  devices->Signal(SIGTERM);
  devices->Wait();
  EXPECT_EQ(Database(db()).One(stateOf), "running -") << "nothing marks it before a restart";
  // Taken while no station runs, so it is exactly what the kill left, and whatever differs later
  // was changed by the restart.
  const Row cut = Database(db()).Query("SELECT * FROM attempts").at(0);

  // The same station starts again: by the time it is ready, the attempt is
  // interrupted, never a success, still there with its device and bytes,
  // and the start says which slot and which device it was.
  auto again = Station({"--station", "S"});
  ASSERT_TRUE(again->WaitForText("\"station_ready\"")) << again->Output();
  Database records(db());
  EXPECT_EQ(records.One(stateOf), "interrupted interrupted");
  EXPECT_NE(records.One("SELECT ended_ms FROM attempts"), "NULL");
  Row marked = records.Query("SELECT * FROM attempts").at(0);
  for (const char* kept : {"serial", "version", "identity", "bytes", "blocks", "total_bytes"}) {
    EXPECT_EQ(marked[kept], cut.at(kept)) << kept;
  }
  const auto told = StationFleet::EventsOf(StationFleet::Stop(*again), "attempt_interrupted");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["slot"], "a");
  EXPECT_EQ(told[0]["serial"], "KVK00001");
  EXPECT_EQ(Text(told[0]["bytes"]), cut.at("bytes"));
  // The event carries the id of the old row, so the attempt was marked in place and not entered
  // anew.
  EXPECT_EQ(told[0]["attempt_id"], cut.at("id"));

  const testing::ProgramRun listed = testing::RunProgram(
      {KESTRAVA_CLI_PATH, "records", "--records", db(), "--json", "--result", "interrupted"});
  EXPECT_EQ(StationFleet::Events(listed.out).size(), 1u) << listed.out << listed.err;
}

// The runs share nothing but the records file: each has a new station process, so what it knows of
// earlier devices must come from there.
TEST_F(StationRecordsTest, AlreadyFlashedHoldsAcrossStationRunsAndAsksTheRecords) {
  // What other runs left in the file: KV000003 flashed with another image.
  {
    // The enclosing braces end this store's life before the first station opens the same file.
    records::RecordStore store;
    std::string error;
    ASSERT_TRUE(store.Open(db(), &error)) << error;
    records::AttemptStart start;
    start.station = "elsewhere";
    // As long as a real SHA-256 in hex, 32 bytes at two digits each, but not the fleet image's, so
    // this success must not count for that image.
    start.imageSha256 = std::string(64, 'e');
    const std::string id = store.StartAttempt(start, &error);
    records::AttemptEnd end;
    end.result = "succeeded";
    end.serial = "KV000003";
    end.identity = std::string(29, 'i');
    ASSERT_TRUE(store.EndAttempt(id, end, &error)) << error;
  }
  struct Run {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> devices;
    std::map<std::string, std::pair<bool, std::string>>
        expected;  // slot -> already flashed, result
  };
  // The order matters, as each run builds on the rows before it. KV000001 passes in the first and
  // so is already flashed in the second and third; KV000002 only failed in the first, so the
  // second flashes it as new.
  const Run runs[] = {
      {"first run: KV000001 passes, KV000002 fails",
       {},
       {"slot=a,serial=KV000001,stay=50", "slot=b,serial=KV000002,hangup-at=3"},
       {{"a", {false, "succeeded"}}, {"b", {false, "disconnected"}}}},
      {"second run: only what passed with this image counts",
       {},
       {"slot=a,serial=KV000001,stay=50", "slot=b,serial=KV000002,stay=50",
        "slot=c,serial=KV000003,stay=50"},
       {{"a", {true, "succeeded"}}, {"b", {false, "succeeded"}}, {"c", {false, "succeeded"}}}},
      {"third run skips what was flashed",
       {"--skip-flashed"},
       {"slot=a,serial=KV000001,stay=50", "slot=d,serial=KV000004,stay=50"},
       {{"a", {true, "cancelled"}}, {"d", {false, "succeeded"}}}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    auto station = Station(run.options);
    const std::string devices = fleet.RunFleet(run.devices, *station);
    const auto ended = StationFleet::EventsOf(StationFleet::Stop(*station), "attempt_ended");
    std::map<std::string, std::pair<bool, std::string>> seen;
    for (const json& e : ended) {
      seen[e["slot"].get<std::string>()] = {e["already_flashed"].get<bool>(),
                                            e["result"].get<std::string>()};
      EXPECT_EQ(e["skipped"], e["result"] == "cancelled") << e;
    }
    // Comparing whole maps also catches a slot with no attempt and a slot nobody expected.
    EXPECT_EQ(seen, run.expected) << station->Output();
    // Chosen by the start of the run's name: renaming that run would silently drop this check. One
    // session with no blocks means that the device was talked to but sent nothing of the image.
    if (std::string(run.name).starts_with("third")) {
      EXPECT_NE(devices.find("left a KV000001 sessions=1 blocks=0 bytes=0 "), std::string::npos)
          << "skipped: not one block sent\n"
          << devices;
    }
  }
  Database records(db());
  // The two are KV000001 in the second run and in the third; its first pass had nothing before it.
  // The skipped attempt of the third run is flagged as well.
  EXPECT_EQ(records.One("SELECT count(*) FROM attempts WHERE serial = CAST('KV000001' AS BLOB) AND "
                        "already_flashed = 1"),
            "2");
  EXPECT_EQ(records.One("SELECT count(*) FROM attempts WHERE skipped = 1"), "1");
}

// The records file deleted while the station runs: the next write finds it
// gone and makes it again, with the attempt then running written into it
// again; the station says so. Written on, the rows would have gone into a
// file no one can find.
TEST_F(StationRecordsTest, ADeletedRecordsFileIsMadeAgainWithTheAttemptsThatRun) {
  auto station = fleet.Station({"--records", db()});
  fleet.RunFleet({"slot=before,serial=KV-1,stay=50"}, *station);
  // Slowed down so that its attempt is still running when the file is deleted; the wait for its
  // progress makes sure that it has begun.
  auto slow = fleet.Fleet({"slot=slow,serial=KV-2,reply-delay=100,stay=50"});
  ASSERT_TRUE(station->WaitForText("\"progress\",\"slot\":\"slow\"")) << station->Output();
  // SQLite's write-ahead log and shared-memory file go too, so that no old log lies beside the new
  // database. Removing a name that does not exist is no error.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db() + suffix);
  fleet.RunFleet({"slot=after,serial=KV-3,stay=50"}, *station);
  EXPECT_EQ(slow->Wait(), 0);
  // Stopping sooner could catch the station before it had finished with this slot.
  ASSERT_TRUE(station->WaitForText("\"slot_emptied\",\"slot\":\"slow\"")) << station->Output();
  StationFleet::Stop(*station);
  const std::string out = station->Output();
  // Once only: later writes must find the new file in place and not make it again.
  EXPECT_EQ(testing::CountOf(out, "\"records_remade\""), 1) << out;
  EXPECT_NE(out.find("was deleted or replaced while in use: made again, with the 1 attempt(s) "
                     "running now"),
            std::string::npos)
      << out;

  ASSERT_TRUE(std::filesystem::exists(db()));
  Database records(db());
  std::map<std::string, std::string> rows;
  for (const Row& row : records.Query("SELECT slot, state, result FROM attempts")) {
    rows[row.at("slot")] = row.at("state") + " " + row.at("result");
  }
  EXPECT_EQ(rows, (std::map<std::string, std::string>{{"slow", "ended succeeded"},
                                                      {"after", "ended succeeded"}}))
      << "the attempt that ran through it, and the one after it; the first is in the file that "
         "went";
}

// A device waits in its slot throughout, so a station that went on despite its records would have
// a port to open. The simulator's closing tally shows whether one did.
TEST_F(StationRecordsTest, UnusableRecordsAreRefusedBeforeAnyPortIsOpened) {
  auto devices = fleet.Fleet({"slot=a,stay=-1,leave-after=20000"});
  ASSERT_TRUE(devices->WaitForText("arrived a"));
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string said;
    // The code for a fault in the command, which each case but the locked one expects.
    int exitCode = 2;
  };
  // Held by another program past the wait: not a fault of the command.
  const std::string locked = (dir.path() / "locked.db").string();
  // A proper records file, so that the lock alone can be the reason for refusing it. The exclusive
  // transaction stays open until the ROLLBACK after the loop.
  testing::MakeRecordsFile(locked);
  Database holder(locked);
  holder.Exec("BEGIN EXCLUSIVE");
  const std::string notADatabase = dir.Write("text.db", std::string(2000, 'x'));
  const std::string newer = (dir.path() / "newer.db").string();
  testing::MakeRecordsFile(newer);
  // Only the version differs from a usable file. The temporary connection closes at the end of the
  // statement and holds no lock during the case.
  Database(newer).Exec("UPDATE schema_version SET version = 99");
  const Case cases[] = {
      {"not a database", {"--records", notADatabase}, "is not a records database"},
      {"newer schema", {"--records", newer}, "was written by a newer Kestrava"},
      {"a folder", {"--records", dir.path().string()}, "cannot be opened"},
      {"a URL libpq does not take",
       {"--records", "postgresql://kestrava@/line?no-such-option=1"},
       "is not a PostgreSQL URL"},
      {"--records-local without a URL",
       {"--records", db(), "--records-local", db()},
       "--records-local names the station's own file"},
      {"locked", {"--records", locked}, "is locked by another program (waited 5 s)", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Image, checksum and watched folder are all valid, leaving the records options as the only
    // ground for refusal. The fixture's Station() is not used because it would add its own
    // --records.
    std::vector<std::string> args = {KESTRAVA_CLI_PATH, "station", fleet.image,         "--sha256",
                                     fleet.imageSha,    "--watch", fleet.slots.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ChildProcess station(args);
    EXPECT_EQ(station.Wait(), c.exitCode);
    EXPECT_NE(station.Output().find("kestrava-cli: --records: "), std::string::npos)
        << station.Output();
    EXPECT_NE(station.Output().find(c.said), std::string::npos) << station.Output();
  }
  holder.Exec("ROLLBACK");
  devices->Signal(SIGTERM);
  devices->Wait();
  // Read after the simulator has exited, when its output is complete.
  EXPECT_NE(devices->Output().find("left a KV000001 sessions=0 "), std::string::npos)
      << "no port was opened\n"
      << devices->Output();
}

}  // namespace
}  // namespace kestrava
