// A line's records in PostgreSQL: real kestrava-cli stations and updates
// recording into their SQLite files and sending on to a real server that
// each test starts for itself (support/PgServer.h), stopped and started
// again under them; the rows read with the tests' own SQL on both sides.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/Line.h"
#include "records/LineDatabase.h"
#include "records/RecordStore.h"
#include "sim/DeviceSimulator.h"
#include "support/ChildProcess.h"
#include "support/ImageText.h"
#include "support/PgServer.h"
#include "support/Spawn.h"
#include "support/SqliteDatabase.h"
#include "support/StationFleet.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace kestrava {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using testing::Database;
using testing::PgServer;
using testing::ProgramRun;
using testing::Row;
using testing::StationFleet;

// Writes two lowercase digits a byte, the same form as PostgreSQL's encode(x, 'hex'), so both
// sides compare as plain strings: 0xfc gives b >> 4 = 15, 'f', and b & 15 = 12, 'c', so "fc".
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // The loop variable is unsigned on purpose: as a signed char 0xff would be -1, and the shift
  // would index before the digits.
  for (const unsigned char b : bytes) (hex += digits[b >> 4]) += digits[b & 15];
  return hex;
}

// Binary mode keeps 0 bytes and line ends as they are in the file, which a search through a
// database file needs. A file that cannot be opened reads as an empty string, without an error.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

using testing::WaitUntil;

// GoogleTest builds a new fixture for each test, so each one starts with its own folder, server
// and slots. A test drives the programs through `fleet` and `Station`, then compares what `server`
// holds with the SQLite file that `Local` names.
class LineTest : public ::testing::Test {
 protected:
  // The members exist by the time this body runs, so `dir` can be used here. The variable is
  // inherited by the programs the tests start, which keeps data they would put under the user's
  // data folder inside the test's own. A constructor cannot use ASSERT, hence the EXPECT with the
  // server's log.
  LineTest() {
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    EXPECT_TRUE(server.ok()) << server.Log();
  }

  // The default gives records.db in the test's folder. The password test finds the station's files
  // by that "records" prefix, so a change of the default name has to be made there too.
  std::string Local(const std::string& name = "records") const {
    return (dir.path() / (name + ".db")).string();
  }

  // A station recording into `local` and on to the line's database.
  std::unique_ptr<ChildProcess> Station(const std::string& name, const std::string& local,
                                        StationFleet& where) const {
    return where.Station({"--station", name, "--records", server.Url(), "--records-local", local});
  }

  // The ids of the attempts in the line's database, and of those in a local file.
  std::set<std::string> LineIds() const {
    // A query that fails leaves the set empty, so a comparison with a local file that has attempts
    // then fails instead of passing by accident.
    std::set<std::string> ids;
    if (const auto rows = server.Sql("SELECT id FROM attempts")) {
      for (const auto& row : *rows) ids.insert(row.at(0));
    }
    return ids;
  }
  // Opens the file anew on each call, so it sees what is stored at that moment. As a set it tells
  // which ids are there, not how many rows; the tests check the numbers separately.
  static std::set<std::string> LocalIds(const std::string& path) {
    std::set<std::string> ids;
    for (const Row& row : Database(path).Query("SELECT id FROM attempts")) ids.insert(row.at("id"));
    return ids;
  }
  // Whether the line's database has `n` attempts, none of them running.
  bool LineHas(std::size_t n) const {
    // Before the first sender has made the schema there is no table, and counting its rows would
    // be an error. to_regclass gives NULL for an unknown name instead, so a poll in that time is
    // simply "not yet".
    if (server.One("SELECT to_regclass('attempts') IS NOT NULL") != "t") return false;
    // The number must match exactly: with ten finished rows LineHas(9) is false. An attempt whose
    // start has arrived but whose end has not leaves the count short, so waiting on this also
    // waits for the ends.
    return server.One("SELECT count(*) FILTER (WHERE state <> 'running') FROM attempts") ==
           std::to_string(n);
  }

  // The order of these three matters: the server and the fleet are built from dir.path(), so `dir`
  // must come first. Destruction runs the other way round, so both are gone before the folder
  // object is.
  testing::TempDir dir;
  PgServer server{dir.path()};
  StationFleet fleet{dir.path()};
};

// Fills the local file through RecordStore, lets one real update send those rows along with its
// own, then compares both databases column by column, and last compares what the `records` command
// prints from each.
TEST_F(LineTest, RowsArriveWithEveryFieldExact) {
  // Rows as a station writes them, with what devices and people may put in
  // them; they wait in the outbox for the next run that sends.
  const std::vector<std::string> serials = {
      "'); DROP TABLE attempts;--",     "<script>alert(1)</script>", std::string("A\0B", 3),
      "say \"hi\", 'twice'\\",          "line 1\nline 2\r\n",        "\xff\xfe\x80 not UTF-8 \xc3",
      std::string("\0\0\0", 3) + "end",
  };
  std::string error;
  {
    // The inner scope closes the store before the update program opens the same file.
    records::RecordStore store;
    ASSERT_TRUE(store.Open(Local(), &error)) << error;
    store.QueueForSending();
    int n = 0;
    for (const std::string& serial : serials) {
      records::AttemptStart start;
      start.station = "st'); DROP TABLE attempts;--";
      // The counter goes into nearly every field (slot, port, try, times, bytes, blocks), so
      // values that land in another row or another column show up as a difference. The two flags
      // below are each set on one row only, the second and the fourth, for the same reason.
      start.slot = "pci-0000:00:14.0-usb-0:1." + std::to_string(++n);
      start.port = "/dev/ttyUSB" + std::to_string(n);
      start.lot = "Los \"Ä\"\n2";
      start.tryNumber = n;
      start.imagePath = "/fw/ä,b.hex";
      start.imageSha256 = std::string(64, 'a');
      start.sentSha256 = std::string(64, 'b');
      start.startedMs = 1765843200000 + n;
      const std::string id = store.StartAttempt(start, &error);
      ASSERT_FALSE(id.empty()) << error;
      records::AttemptEnd end;
      end.result = n % 2 ? "succeeded" : "too-many-retries";
      end.exitCode = n % 2 ? 0 : 1;
      end.serial = serial;
      // Cuts after five bytes, not characters, so a version may hold quotes, 0 bytes or broken
      // UTF-8 too. A shorter serial is taken whole: the three bytes of "A\0B" stay three.
      end.version = serial.substr(0, 5);
      end.identity = serial + std::string("\0\x01\xff", 3);
      end.bytes = 1000 + n;
      end.totalBytes = 2000;
      end.blocks = n;
      end.totalBlocks = 20;
      end.negativeReplies = 3 * n;
      end.alreadyFlashed = n == 2;
      end.skipped = n == 4;
      end.endedMs = start.startedMs + 500;
      ASSERT_TRUE(store.EndAttempt(id, end, &error)) << error;
    }
    // An attempt that never ends leaves its end columns unset, which puts the sending of NULLs
    // under test as well.
    records::AttemptStart running;
    running.station = "st";
    ASSERT_FALSE(store.StartAttempt(running, &error).empty()) << error;
  }
  // And one a device sent, through a real update: 8 bytes with a quote, a
  // line break, a byte that is not UTF-8 and a 0 byte (left out inside).
  sim::Script script;
  // The length is given because a string made from the bare literal would end at the 0 byte.
  // Without that byte seven remain, 27 3b 22 0a ff 3c 3e in hex, which is the value looked up in
  // the line's database further down.
  script.serial = std::string("';\"\n\xff\0<>", 8);
  sim::DeviceSimulator device(script);
  ASSERT_TRUE(device.Start(&error)) << error;
  const ProgramRun update =
      testing::RunProgram({KESTRAVA_CLI_PATH, "update", "--records", server.Url(),
                           "--records-local", Local(), "--station", "'); DROP TABLE attempts;--",
                           "--lot", "<script>", "-p", device.PortPath(), fleet.image});
  ASSERT_EQ(update.exitCode, 0) << update.err;
  EXPECT_EQ(update.err.find("not yet in the line's database"), std::string::npos) << update.err;

  // Field by field, the same in both; the device's bytes as bytes.
  Database local(Local());
  const std::vector<Row> rows = local.Query("SELECT * FROM attempts");
  // Seven written serials, the attempt left running and the update's own make nine rows.
  ASSERT_EQ(rows.size(), serials.size() + 2);
  // The bytea columns come as hex and the booleans as 0 or 1, to match how the values read from
  // the SQLite file are compared. The order of this list must stay that of `columns` below, since
  // the values are matched by position.
  const auto line = server.Sql(
      "SELECT id, station, slot, port, lot, try_number, state, started_ms, ended_ms, "
      "encode(serial, 'hex'), encode(version, 'hex'), encode(identity, 'hex'), image_path, "
      "image_sha256, sent_sha256, result, exit_code, bytes, total_bytes, blocks, total_blocks, "
      "negative_replies, already_flashed::int, skipped::int, program_version FROM attempts");
  ASSERT_TRUE(line);
  std::map<std::string, std::vector<std::string>> byId;
  for (const auto& row : *line) byId[row.at(0)] = row;
  ASSERT_EQ(byId.size(), rows.size());
  const std::vector<std::string> columns = {"id",
                                            "station",
                                            "slot",
                                            "port",
                                            "lot",
                                            "try_number",
                                            "state",
                                            "started_ms",
                                            "ended_ms",
                                            "serial",
                                            "version",
                                            "identity",
                                            "image_path",
                                            "image_sha256",
                                            "sent_sha256",
                                            "result",
                                            "exit_code",
                                            "bytes",
                                            "total_bytes",
                                            "blocks",
                                            "total_blocks",
                                            "negative_replies",
                                            "already_flashed",
                                            "skipped",
                                            "program_version"};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.at("id"));
    ASSERT_TRUE(byId.contains(r.at("id")));
    const std::vector<std::string>& pg = byId[r.at("id")];
    for (std::size_t c = 0; c < columns.size(); ++c) {
      std::string expected = r.at(columns[c]);
      // Positions 9 to 11 are serial, version and identity, the three columns fetched as hex. A
      // column added before them in both lists moves this range.
      const bool bytes = c >= 9 && c <= 11;
      // An unset value reads as the text "NULL" on both sides and must not be turned into hex, or
      // the running attempt's row would differ.
      if (bytes && expected != "NULL") expected = Hex(expected);
      EXPECT_EQ(pg[c], expected) << columns[c];
    }
  }
  EXPECT_EQ(local.One("SELECT count(*) FROM outbox"), "0");
  EXPECT_EQ(server.One("SELECT count(*) FROM attempts WHERE serial = '\\x273b220aff3c3e'::bytea"),
            "1")
      << "the device's own serial, its 0 byte left out as everywhere";

  // The line's database answers `records` as the file does.
  const ProgramRun fromFile =
      testing::RunProgram({KESTRAVA_CLI_PATH, "records", "--records", Local(), "--json"});
  const ProgramRun fromLine =
      testing::RunProgram({KESTRAVA_CLI_PATH, "records", "--records", server.Url(), "--json"});
  ASSERT_EQ(fromLine.exitCode, 0) << fromLine.err;
  // The two lists are matched by id and compared as parsed JSON, so neither the order of the lines
  // nor that of the keys matters.
  std::map<std::string, json> fileById;
  for (const json& o : StationFleet::Events(fromFile.out)) fileById[o["id"].get<std::string>()] = o;
  const auto lineList = StationFleet::Events(fromLine.out);
  ASSERT_EQ(lineList.size(), fileById.size());
  for (const json& o : lineList) EXPECT_EQ(o, fileById[o["id"].get<std::string>()]);
  // The serial that looks like SQL now goes in as a filter. It has to find its one row, which also
  // shows that the table is still there.
  const ProgramRun one = testing::RunProgram(
      {KESTRAVA_CLI_PATH, "records", "--records", server.Url(), "--json", "--serial", serials[0]});
  EXPECT_EQ(StationFleet::Events(one.out).size(), 1u) << one.out << one.err;
}

TEST_F(LineTest, AnAttemptSentAgainOrLateChangesNothing) {
  // What two senders of one file, or a crash between the database's commit
  // and the outbox's, may send: the end always stays.
  struct Case {
    const char* name;
    std::vector<std::string> sent;  // the states, in the order they arrive
    std::string kept;
  };
  // Each case ends in "state result", as the query below puts them together. In "end, then a late
  // start" the second send carries state running and no result, and the row must still read "ended
  // succeeded".
  const Case cases[] = {
      {"start, then end", {"running", "ended"}, "ended succeeded"},
      {"end, then a late start", {"ended", "running"}, "ended succeeded"},
      {"the end twice", {"ended", "ended"}, "ended succeeded"},
      {"interrupted, then a late start", {"interrupted", "running"}, "interrupted interrupted"},
      {"the start twice", {"running", "running"}, "running -"},
  };
  records::LineDatabase line(server.Url());
  std::string error;
  const MonoTime deadline = AfterMillis(MonoNow(), 30000);
  ASSERT_TRUE(line.Open(true, deadline, &error)) << error;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::Attempt a;
    // A new id for each case keeps its sends on one row of their own, apart from the other cases.
    a.id = "attempt-" + std::to_string(++n);
    a.station = "S";
    for (const std::string& state : c.sent) {
      a.state = state;
      // The other fields follow from the state: a running attempt has neither result nor end time,
      // the other two have both. The empty result has to arrive as NULL, since coalesce turns only
      // NULL into the "-" expected for "the start twice".
      a.result = state == "running" ? "" : state == "ended" ? "succeeded" : "interrupted";
      a.endedMs = state == "running" ? std::nullopt : std::optional<int64_t>(1000);
      ASSERT_TRUE(line.Send({a}, deadline, &error)) << error;
    }
    EXPECT_EQ(server.One("SELECT state || ' ' || coalesce(result, '-') FROM attempts WHERE id = '" +
                         a.id + "'"),
              c.kept);
  }
  // Ten sends for five ids must leave five rows: a repeated send updates or is ignored, but adds
  // nothing.
  EXPECT_EQ(server.One("SELECT count(*) FROM attempts"), std::to_string(n));
}

TEST_F(LineTest, TextThatIsNotUtf8ArrivesWithReplacementCharacters) {
  // PostgreSQL's text is UTF-8: a name in another encoding cannot go in as
  // it is. The device's bytes are bytea and go in exactly.
  std::string error;
  {
    records::RecordStore store;
    ASSERT_TRUE(store.Open(Local(), &error)) << error;
    store.QueueForSending();
    records::AttemptStart start;
    // The literal is in two pieces because a hex escape takes every hex digit that follows:
    // written as one, the f of "fplatz" would become part of the escape.
    start.station =
        "Pr\xfc"
        "fplatz";  // Latin-1
    // PostgreSQL's text cannot hold a 0 byte even though it is valid UTF-8, so it needs replacing
    // just as the Latin-1 letter does.
    start.lot = std::string("a\0b", 3);
    const std::string id = store.StartAttempt(start, &error);
    records::AttemptEnd end;
    end.result = "succeeded";
    end.serial = "\xfc";
    end.identity = "\xfc";
    ASSERT_TRUE(store.EndAttempt(id, end, &error)) << error;
  }
  // No device is attached here; the station is started on the same file only so that it sends the
  // row waiting there.
  auto again = Station("S", Local(), fleet);
  ASSERT_TRUE(WaitUntil([&] { return LineHas(1); }));
  StationFleet::Stop(*again);
  // EF BF BD is U+FFFD, the replacement character: one stands for the Latin-1 byte in the
  // station's name and one for the 0 byte in the lot. The serial went in as bytea and still reads
  // fc.
  EXPECT_EQ(server.One("SELECT station || '|' || lot || '|' || encode(serial, 'hex') FROM attempts "
                       "WHERE result = 'succeeded'"),
            "Pr\xEF\xBF\xBD"
            "fplatz|a\xEF\xBF\xBD"
            "b|fc");
}

TEST_F(LineTest, ServerStoppedMidRunAndStartedAgainGetsEveryAttemptOnceAndItIsSaidOnce) {
  auto station = Station("S", Local(), fleet);
  // Makes device descriptions with matching slot and serial: wave("a", 3) gives
  // "slot=a1,serial=a1,stay=50" up to a3. The prefix keeps the devices of the three waves apart.
  auto wave = [](const std::string& prefix, int n) {
    std::vector<std::string> devices;
    for (int i = 1; i <= n; ++i) {
      devices.push_back("slot=" + prefix + std::to_string(i) + ",serial=" + prefix +
                        std::to_string(i) + ",stay=50");
    }
    return devices;
  };
  fleet.RunFleet(wave("a", 3), *station);
  ASSERT_TRUE(WaitUntil([&] { return LineHas(3); })) << station->Output();

  server.Stop();
  // The station goes on flashing, and says once that the rows wait.
  fleet.RunFleet(wave("b", 4), *station);
  // The server may come back only after the station has noticed that it is gone. Started earlier,
  // it could be up again before any send failed, and there would be no notice to count.
  ASSERT_TRUE(station->WaitForText("\"records_unreachable\"")) << station->Output();
  server.Start();
  ASSERT_TRUE(station->WaitForText("\"records_reachable\"")) << station->Output();
  fleet.RunFleet(wave("c", 2), *station);
  // Three attempts before the stop, four during it and two after make nine. The station is stopped
  // only once all have arrived, so that it has sent the four that waited.
  ASSERT_TRUE(WaitUntil([&] { return LineHas(9); })) << station->Output();
  const auto events = StationFleet::Stop(*station);

  EXPECT_EQ(StationFleet::EventsOf(events, "records_unreachable").size(), 1u);
  EXPECT_EQ(StationFleet::EventsOf(events, "records_reachable").size(), 1u);
  const auto passed = StationFleet::EventsOf(events, "attempt_ended");
  EXPECT_EQ(passed.size(), 9u);
  for (const json& e : passed) EXPECT_EQ(e["result"], "succeeded") << e;
  EXPECT_EQ(LineIds(), LocalIds(Local())) << "every attempt, once";
  EXPECT_EQ(server.One("SELECT count(*) FROM attempts WHERE state = 'ended' AND result = "
                       "'succeeded'"),
            "9");
  EXPECT_EQ(Database(Local()).One("SELECT count(*) FROM outbox"), "0");
}

// The server answers but refuses the rows themselves (here a rule of its
// own that one slot's rows break): said once, with the server's reason; the
// rows stay in the outbox; the same rows are not sent again and again while
// nothing new comes; and once the rule is gone every attempt arrives.
TEST_F(LineTest, RowsTheServerRefusesAreSaidOnceKeptAndNotSentInALoop) {
  auto station = Station("S", Local(), fleet);
  fleet.RunFleet({"slot=good,stay=50"}, *station);
  // The station makes the table when it first connects, so a row must have arrived before ALTER
  // TABLE has something to alter.
  ASSERT_TRUE(WaitUntil([&] { return LineHas(1); })) << station->Output();
  ASSERT_TRUE(
      server.Sql("ALTER TABLE attempts ADD CONSTRAINT no_bad_slot "
                 "CHECK (slot NOT LIKE 'bad%')"));
  // The server logs each statement it refuses: one ERROR line a try.
  const auto refusals = [&] {
    std::istringstream log(server.Log());
    int n = 0;
    for (std::string line; std::getline(log, line);) {
      // Both words must be in the same line: the name alone could also come from a logged
      // statement, and ERROR alone from some other failure.
      if (line.find("ERROR:") != std::string::npos &&
          line.find("no_bad_slot") != std::string::npos) {
        ++n;
      }
    }
    return n;
  };

  fleet.RunFleet({"slot=bad,stay=50"}, *station);
  ASSERT_TRUE(station->WaitForText("\"records_refused\"")) << station->Output();
  // Taken after the notice, as the number to compare with. It may be more than one, so the test
  // asks only that it does not grow while nothing new is recorded.
  const int first = refusals();
  EXPECT_GE(first, 1) << server.Log();
  // A sender that took a refusal for an outage would have tried three times
  // by now (after 0.5, 1 and 2 s).
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(refusals(), first) << server.Log();
  // A refusal must not cost the row: it still waits in the outbox.
  EXPECT_GE(std::stoi(Database(Local()).One("SELECT count(*) FROM outbox")), 1);

  ASSERT_TRUE(server.Sql("ALTER TABLE attempts DROP CONSTRAINT no_bad_slot"));
  // A new attempt gives the station a reason to send again, and the kept row goes with it: good,
  // bad and good2 make the three waited for.
  fleet.RunFleet({"slot=good2,stay=50"}, *station);
  ASSERT_TRUE(WaitUntil([&] { return LineHas(3); })) << station->Output();
  const auto events = StationFleet::Stop(*station);
  const auto refused = StationFleet::EventsOf(events, "records_refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0]["reason"].get<std::string>().find("no_bad_slot"), std::string::npos)
      << refused[0];
  // A refusal is not an outage: the server did answer. The recovery is nevertheless told with the
  // same event as after an outage, once.
  EXPECT_TRUE(StationFleet::EventsOf(events, "records_unreachable").empty());
  EXPECT_EQ(StationFleet::EventsOf(events, "records_reachable").size(), 1u);
  EXPECT_EQ(LineIds(), LocalIds(Local()));
  EXPECT_EQ(Database(Local()).One("SELECT count(*) FROM outbox"), "0");
}

TEST_F(LineTest, AttemptsWaitingWhenAStationIsKilledAreSentWhenItStartsAgain) {
  server.Stop();
  auto station = Station("S", Local(), fleet);
  // Fleet gives back the running devices without waiting for them, so the station can be killed in
  // the middle of the slow one. A reply delay of 100 and a stay of -1 keep that one going while
  // the other three finish.
  auto devices = fleet.Fleet(
      {"slot=a,stay=50", "slot=b,stay=50", "slot=c,stay=50", "slot=slow,reply-delay=100,stay=-1"});
  ASSERT_TRUE(station->WaitFor([](const std::string& out) {
    return StationFleet::CountOf(out, "\"slot_emptied\"") >= 3 &&
           out.find("\"progress\",\"slot\":\"slow\"") != std::string::npos;
  })) << station->Output();
  // The attempt still running is already queued beside the three that ended, so a kill at this
  // point loses none of the four.
  EXPECT_EQ(Database(Local()).One("SELECT count(*) FROM outbox"), "4");
  // The slow one's row has its device and, within about a second, bytes.
  ASSERT_TRUE(WaitUntil([&] {
    return Database(Local()).One(
               "SELECT serial IS NOT NULL AND bytes > 0 FROM attempts WHERE slot = 'slow'") == "1";
  }));
  // SIGKILL cannot be caught, so the station gets no chance to end the slow attempt in its
  // records. Its exit code is then 128 + 9 = 137.
  station->Signal(SIGKILL);
  EXPECT_EQ(station->Wait(), 128 + SIGKILL);
  devices->Signal(SIGTERM);
  devices->Wait();

  server.Start();
  auto again = Station("S", Local(), fleet);
  // Four finished rows are needed, so this also waits until the slow attempt's row is no longer
  // running: the restarted station has marked it interrupted and sent that on.
  ASSERT_TRUE(WaitUntil([&] { return LineHas(4); })) << again->Output();
  const auto events = StationFleet::Stop(*again);
  EXPECT_TRUE(StationFleet::EventsOf(events, "records_unreachable").empty());
  EXPECT_EQ(server.One("SELECT string_agg(slot || ' ' || result, ', ' ORDER BY slot) FROM "
                       "attempts"),
            "a succeeded, b succeeded, c succeeded, slow interrupted");
  // The cut one arrives as the station's file has it: its device, its bytes.
  const std::string onLine =
      "SELECT encode(serial, 'escape') || ' ' || encode(version, 'escape') || ' ' || bytes || "
      "'/' || total_bytes || ' ' || blocks FROM attempts WHERE slot = 'slow'";
  // The same text put together in SQLite. The other query needs encode(..., 'escape') because its
  // columns are bytea; plain ASCII comes through that unchanged.
  const std::string inFile =
      "SELECT serial || ' ' || version || ' ' || bytes || '/' || total_bytes || ' ' || blocks "
      "FROM attempts WHERE slot = 'slow'";
  EXPECT_EQ(server.One(onLine), Database(Local()).One(inFile));
  // In SQL one NULL piece makes the whole joined text NULL. Both sides would then be equal while
  // proving nothing, so that case is ruled out here.
  EXPECT_NE(server.One(onLine), "NULL");
  EXPECT_EQ(LineIds(), LocalIds(Local()));
  EXPECT_EQ(Database(Local()).One("SELECT count(*) FROM outbox"), "0");
}

TEST_F(LineTest, TwoStationsRecordIntoOneDatabase) {
  // The second station watches a slots folder of its own; both fleets use the slot names 1 to 3
  // and would otherwise meet in one folder.
  StationFleet other(dir.path(), "other-slots");
  // The database has no schema yet: the first station to connect makes it,
  // the other finds it made.
  auto a = Station("A", Local("a"), fleet);
  auto b = Station("B", Local("b"), other);
  fleet.RunFleet(
      {"slot=1,serial=A1,stay=50", "slot=2,serial=A2,stay=50", "slot=3,serial=A3,stay=50"}, *a);
  other.RunFleet(
      {"slot=1,serial=B1,stay=50", "slot=2,serial=B2,stay=50", "slot=3,no-greeting,stay=900"}, *b);
  ASSERT_TRUE(WaitUntil([&] { return LineHas(6); })) << a->Output() << b->Output();
  StationFleet::Stop(*a);
  StationFleet::Stop(*b);

  // One row in schema_version means that the schema was recorded once, although two stations came
  // upon an empty database at about the same time.
  EXPECT_EQ(server.One("SELECT count(*) || ' ' || max(version) FROM schema_version"),
            "1 " + std::to_string(records::kLineSchemaVersion));
  std::set<std::string> both = LocalIds(Local("a"));
  // merge leaves behind an id that is already in the target, so the union is exactly what the
  // line's database should hold.
  both.merge(LocalIds(Local("b")));
  EXPECT_EQ(LineIds(), both);

  const ProgramRun yield = testing::RunProgram(
      {KESTRAVA_CLI_PATH, "records", "--records", server.Url(), "--yield", "--json"});
  ASSERT_EQ(yield.exitCode, 0) << yield.err;
  std::map<std::string, json> byStation;
  for (const json& y : StationFleet::Events(yield.out))
    byStation[y["station"].get<std::string>()] = y;
  ASSERT_EQ(byStation.size(), 2u) << yield.out;
  EXPECT_EQ(byStation["A"]["passed"], 3);
  EXPECT_EQ(byStation["A"]["failed"], 0);
  EXPECT_EQ(byStation["B"]["passed"], 2);
  EXPECT_EQ(byStation["B"]["failed"], 1);
  EXPECT_EQ(byStation["B"]["devices"], 2) << "the one that never greeted is no device";
  // The yield is counted over devices, not attempts: B has three attempts, one failed, but both of
  // its devices passed the first time, so 2 / 2 = 1.
  EXPECT_DOUBLE_EQ(byStation["B"]["first_pass_yield"].get<double>(), 1.0);

  const ProgramRun listB = testing::RunProgram(
      {KESTRAVA_CLI_PATH, "records", "--records", server.Url(), "--json", "--station", "B"});
  EXPECT_EQ(StationFleet::Events(listB.out).size(), 3u) << listB.err;
  struct Ask {
    std::string serial;
    int exitCode;
  };
  // The exit code is the answer: 0 when the serial has the image on record, whichever station
  // flashed it, and 1 for C1, which neither station has seen.
  for (const Ask& ask : {Ask{"B2", 0}, Ask{"A1", 0}, Ask{"C1", 1}}) {
    const ProgramRun has =
        testing::RunProgram({KESTRAVA_CLI_PATH, "records", "--records", server.Url(), "--serial",
                             ask.serial, "--image-sha256", fleet.imageSha});
    EXPECT_EQ(has.exitCode, ask.exitCode) << ask.serial << has.err;
  }
}

TEST_F(LineTest, AnUpdateWaitsABoundedTimeAtItsEndAndSaysWhatIsLeft) {
  std::string error;
  sim::DeviceSimulator device;
  ASSERT_TRUE(device.Start(&error)) << error;
  // The same command runs twice, with the server down and then up, so the second run finds the
  // first one's row still waiting in the local file.
  const std::vector<std::string> update = {
      KESTRAVA_CLI_PATH, "update", "--json", "--records",       server.Url(),
      "--records-local", Local(),  "-p",     device.PortPath(), fleet.image};
  server.Stop();
  const ProgramRun down = testing::RunProgram(update);
  EXPECT_EQ(down.exitCode, 0) << "the device was updated; its row waits" << down.err;
  EXPECT_EQ(StationFleet::CountOf(down.err, "Records: cannot send to the line's database"), 1)
      << down.err;
  EXPECT_NE(down.err.find("Records: 1 attempt not yet in the line's database"), std::string::npos)
      << down.err;
  const auto events = StationFleet::Events(down.out);
  ASSERT_FALSE(events.empty());
  // The notices go to the error output, so a program that reads the JSON lines still finds the
  // result at their end.
  EXPECT_EQ(events.back()["event"], "result") << "the last line is still the result";

  server.Start();
  const ProgramRun up = testing::RunProgram(update);
  EXPECT_EQ(up.exitCode, 0) << up.err;
  EXPECT_EQ(up.err.find("not yet in"), std::string::npos) << up.err;
  // Checked without waiting: the update sends before it exits, so both rows must be there already.
  EXPECT_TRUE(LineHas(2)) << "the one that waited, and this one";
  EXPECT_EQ(LineIds(), LocalIds(Local()));
}

// Collects in `said` everything the programs print in text and in JSON, with the server up, down
// and refusing, then adds the local files and the line's rows, and at the end searches it all for
// the password in several forms.
TEST_F(LineTest, ThePasswordIsNeverShown) {
  const std::string url = server.Url();
  const std::string masked = "postgresql://kestrava:***@/line?host=";
  std::vector<std::string> said;  // everything the programs printed
  // Keeps both outputs of each run before giving back the result, so that said.back() below is the
  // output of the run just checked.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KESTRAVA_CLI_PATH);
    const ProgramRun r = testing::RunProgram(args);
    said.push_back(r.out + r.err);
    return r;
  };
  std::string error;
  sim::DeviceSimulator device;
  ASSERT_TRUE(device.Start(&error)) << error;
  for (const bool inJson : {false, true}) {
    SCOPED_TRACE(inJson ? "--json" : "text");
    const std::vector<std::string> mode =
        inJson ? std::vector<std::string>{"--json"} : std::vector<std::string>{};
    // A station while the server is up, then down: its ready line, its
    // notices, and what it leaves unsent.
    for (const bool up : {true, false}) {
      if (!up) server.Stop();
      std::vector<std::string> args = {KESTRAVA_CLI_PATH,    "station",      fleet.image,
                                       "--sha256",           fleet.imageSha, "--watch",
                                       fleet.slots.string(), "--records",    url,
                                       "--records-local",    Local()};
      args.insert(args.end(), mode.begin(), mode.end());
      ChildProcess station(args);
      ASSERT_TRUE(station.WaitForText(inJson ? "station_ready" : "Station ready"));
      auto devices = fleet.Fleet({"slot=a,stay=50"});
      devices->Wait();
      // Waits for the notice about the server, since that is one of the texts to be searched.
      // Stopped too early, the station might never print it.
      if (!up) {
        ASSERT_TRUE(station.WaitForText(inJson ? "records_unreachable" : "cannot send"));
      }
      station.Signal(SIGINT);
      // 130 is 128 + 2, the usual exit code for an end by SIGINT.
      EXPECT_EQ(station.Wait(), 130);
      said.push_back(station.Output());
      // The URL must be there with its password masked. If the station printed no URL at all, the
      // search at the end would pass without having tested the masking.
      EXPECT_NE(station.Output().find(masked), std::string::npos) << station.Output();
      std::vector<std::string> updateArgs = {"update",          "--records", url,
                                             "--records-local", Local(),     "-p",
                                             device.PortPath(), fleet.image};
      updateArgs.insert(updateArgs.end(), mode.begin(), mode.end());
      EXPECT_EQ(run(updateArgs).exitCode, 0) << said.back();
      if (!up) server.Start();
    }
    std::vector<std::string> query = {"records", "--records", url};
    query.insert(query.end(), mode.begin(), mode.end());
    EXPECT_EQ(run(query).exitCode, 0) << said.back();
    // A password that is wrong, a URL libpq refuses, a server that is down.
    std::string wrong = url;
    // %40 is an escaped @ and %41 an A, so the URL can still be read but carries another password:
    // the server is reached and turns it down.
    wrong.replace(wrong.find("%40"), 3, "%41");
    query[2] = wrong;
    EXPECT_EQ(run(query).exitCode, 2) << said.back();
    EXPECT_NE(said.back().find("password authentication failed"), std::string::npos) << said.back();
    // %zz is not a valid percent escape, so libpq fails on the URL itself, before it connects.
    query[2] = url + "&sslmode=%zz";
    EXPECT_EQ(run(query).exitCode, 2) << said.back();
    query[2] = "postgresql://kestrava:" + std::string(PgServer::kPassword) +
               url.substr(url.find("@/line"));  // not escaped: libpq cannot read it
    EXPECT_EQ(run(query).exitCode, 2) << said.back();
    EXPECT_NE(said.back().find("postgresql://kestrava:***@/line?host="), std::string::npos)
        << said.back();
    server.Stop();
    query[2] = url;
    EXPECT_EQ(run(query).exitCode, 2) << said.back();
    // The second mode begins with a server that is up, so it is started again at the end of each
    // round.
    server.Start();
  }
  // Nor in the files the station keeps, nor in the line's rows.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // Matching by the beginning of the name also takes in the files SQLite may keep beside the
    // database, such as its journal.
    if (entry.path().filename().string().starts_with("records")) {
      said.push_back(ReadFile(entry.path()));
    }
  }
  // Casting the whole row gives all of its columns as one text, so a column added later is
  // searched too.
  const auto all = server.Sql("SELECT attempts::text FROM attempts");
  ASSERT_TRUE(all);
  for (const auto& row : *all) said.push_back(row.at(0));

  const std::string password = PgServer::kPassword;
  for (const std::string& text : said) {
    // The password is looked for as it is, in its escaped form and as its last part alone. The
    // part catches masking that stops too early, for instance at an @ inside the password.
    for (const std::string& secret :
         {password, std::string("k3y%22st%40r%2Fva%25"), std::string("st@r/va")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "shown: " << secret << " in\n" << text;
    }
  }
}

// The line's database sums up as a station's file does, the same attempts
// sent there: a device's attempts ended in any order, two of them in one
// millisecond (the failed one is its first), one without a device, one
// still running, two days.
TEST_F(LineTest, TheLinesYieldIsAStationFilesYield) {
  constexpr int64_t kDay1 = 1765843200000;  // 2025-12-16T00:00:00Z
  records::RecordStore store;
  std::string error;
  ASSERT_TRUE(store.Open(Local(), &error)) << error;
  struct Made {
    const char* station;
    int64_t at;
    const char* serial;  // "" no device
    const char* result;  // "" still running
  };
  // On the first day D1 passes at +2000 but failed at +1000, so its first attempt by time is a
  // failure although it was stored second. D2's cancelled and passed attempts share +3000, so time
  // alone cannot tell which was first.
  const Made made[] = {
      {"A", kDay1 + 2000, "D1", "succeeded"},     {"A", kDay1 + 1000, "D1", "verify-failed"},
      {"A", kDay1 + 3000, "D2", "cancelled"},     {"A", kDay1 + 3000, "D2", "succeeded"},
      {"A", kDay1 + 4000, "", "no-device"},       {"A", kDay1 + 5000, "", ""},
      {"B", kDay1 + 86400000, "D1", "succeeded"},
  };
  for (const Made& m : made) {
    records::AttemptStart start;
    start.station = m.station;
    start.lot = "L";
    start.startedMs = m.at;
    const std::string id = store.StartAttempt(start, &error);
    ASSERT_FALSE(id.empty()) << error;
    // Without a result the attempt is left running: it is started but never ended.
    if (*m.result == 0) continue;
    records::AttemptEnd end;
    end.result = m.result;
    end.serial = m.serial;
    if (*m.serial != 0) end.identity = m.serial;
    ASSERT_TRUE(store.EndAttempt(id, end, &error)) << error;
  }
  std::vector<records::Attempt> attempts;
  // An empty filter lists everything. Sending exactly this list gives both databases the same
  // attempts with the same ids, so any difference in the sums comes from how they are computed.
  ASSERT_TRUE(store.List({}, &attempts, &error)) << error;
  records::LineDatabase line(server.Url());
  const MonoTime deadline = AfterMillis(MonoNow(), 30000);
  ASSERT_TRUE(line.Open(true, deadline, &error)) << error;
  ASSERT_TRUE(line.Send(attempts, deadline, &error)) << error;

  // Takes the interface that the file's store and the line's database share, so both are asked and
  // printed by the same code. The six numbers are passed, failed, interrupted, running, devices
  // and devices passed first time.
  const auto lines = [](records::AttemptQueries& from) {
    std::vector<records::YieldRow> rows;
    std::string why;
    EXPECT_TRUE(from.Yield({}, &rows, &why)) << why;
    std::string text;
    for (const records::YieldRow& y : rows) {
      text += y.day + " " + y.station + " " + y.lot + ": " + std::to_string(y.passed) + " " +
              std::to_string(y.failed) + " " + std::to_string(y.interrupted) + " " +
              std::to_string(y.running) + " " + std::to_string(y.devices) + " " +
              std::to_string(y.firstPassDevices) + "\n";
    }
    return text;
  };
  // For A, two passed; verify-failed, cancelled and no-device make three failed; one is running.
  // D1 and D2 are the two devices, and neither passed at its first attempt, hence 2 and 0. The
  // later day comes first.
  const std::string expected =
      "2025-12-17 B L: 1 0 0 0 1 1\n"
      "2025-12-16 A L: 2 3 0 1 2 0\n";
  EXPECT_EQ(lines(store), expected);
  EXPECT_EQ(lines(line), expected);
}

// The line's list comes a page at a time: more rows than a page, with ties
// of one millisecond across the pages' edges, come each once, newest first,
// with a filter as without.
TEST_F(LineTest, AListOfManyPagesComesWholeAndInOrder) {
  constexpr int kRows = 2500;
  constexpr int64_t kStart = 1765843200000;
  std::vector<records::Attempt> made;
  for (int i = 0; i < kRows; ++i) {
    records::Attempt& a = made.emplace_back();
    a.id = records::NewAttemptId();
    a.station = i % 2 == 0 ? "A" : "B";
    a.slot = a.port = "s" + std::to_string(i);
    a.state = "ended";
    a.result = "succeeded";
    // Whole-number division: rows 0 to 2 get kStart, rows 3 to 5 kStart + 1, and the last, 2499,
    // kStart + 833. As the stations alternate, rows 0 and 2 are both A, so the filtered list has
    // ties too.
    a.startedMs = kStart + i / 3;  // three attempts a millisecond
    a.endedMs = a.startedMs + 1;
    a.programVersion = "test";
  }
  records::LineDatabase line(server.Url());
  std::string error;
  const MonoTime deadline = AfterMillis(MonoNow(), 60000);
  ASSERT_TRUE(line.Open(true, deadline, &error)) << error;
  ASSERT_TRUE(line.Send(made, deadline, &error)) << error;

  struct Case {
    const char* name;
    records::AttemptFilter filter;
    int rows;
  };
  records::AttemptFilter onlyA;
  onlyA.station = "A";
  // A has the even rows, 0 to 2498, which makes 1250.
  const Case cases[] = {{"all", {}, kRows}, {"one station", onlyA, kRows / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<records::Attempt> listed;
    ASSERT_TRUE(line.List(c.filter, &listed, &error)) << error;
    ASSERT_EQ(static_cast<int>(listed.size()), c.rows);
    std::set<std::string> ids;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      ids.insert(listed[i].id);
      if (!c.filter.station.empty()) {
        EXPECT_EQ(listed[i].station, c.filter.station);
      }
      if (i == 0) continue;
      const auto& before = listed[i - 1];
      // The order is strictly falling by start time, then by id. Without the id as second key,
      // rows of one millisecond would have no fixed order, and a page that begins between them
      // could skip or repeat one.
      EXPECT_TRUE(before.startedMs > listed[i].startedMs ||
                  (before.startedMs == listed[i].startedMs && before.id > listed[i].id))
          << "row " << i;
    }
    // The list has the right length by now, so as many different ids means that no row came twice
    // and none is missing.
    EXPECT_EQ(static_cast<int>(ids.size()), c.rows) << "each once";
  }
}

}  // namespace
}  // namespace kestrava
