// The records: real kestrava-cli processes recording updates of simulated
// devices on pseudo-terminals into real SQLite files, looked at with the
// tests' own SQL; and several processes recording into one file at once.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attempt/AttemptRecords.h"
#include "image/Sha256.h"
#include "kestrava/Version.h"
#include "records/LineUrl.h"
#include "records/RecordStore.h"
#include "sim/DeviceSimulator.h"
#include "support/Csv.h"
#include "support/ImageText.h"
#include "support/OldRecordsSchemas.h"
#include "support/RecordsFile.h"
#include "support/Spawn.h"
#include "support/SqliteDatabase.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace kestrava {
namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;
using testing::ProgramRun;

using testing::Database;
using testing::Row;

std::string Sha256Of(const std::string& bytes) {
  Sha256 sha;
  sha.Update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return sha.HexDigest();
}

std::string ReadFile(const std::string& path) {
  if (!std::filesystem::is_regular_file(path)) return "";
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> objects;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    objects.push_back(json::parse(text.substr(start, end - start)));
  }
  return objects;
}

// The bytes behind text that the program wrote one character per byte
// (U+0000..U+00FF in UTF-8).
std::string Latin1Bytes(const std::string& utf8) {
  std::string bytes;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else {
      EXPECT_TRUE((c & 0xFE) == 0xC2 && i + 1 < utf8.size()) << "not U+0080..U+00FF";
      bytes += static_cast<char>(((c & 0x03) << 6) | (utf8[++i] & 0x3F));
    }
  }
  return bytes;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (const unsigned char b : bytes) (hex += digits[b >> 4]) += digits[b & 15];
  return hex;
}

class RecordsTest : public ::testing::Test {
 protected:
  std::unique_ptr<sim::DeviceSimulator> Device(sim::Script script = {}) {
    auto device = std::make_unique<sim::DeviceSimulator>(std::move(script));
    std::string error;
    EXPECT_TRUE(device->Start(&error)) << error;
    return device;
  }

  std::string Image(const std::vector<int>& payloads, Bytes* bytes = nullptr,
                    const std::string& name = "image.hex") {
    return dir.Write(name, testing::ImageText(payloads, bytes));
  }

  static std::vector<std::string> Cli(std::vector<std::string> args) {
    args.insert(args.begin(), KESTRAVA_CLI_PATH);
    return args;
  }

  static ProgramRun RunCli(const std::vector<std::string>& args) {
    return testing::RunProgram(Cli(args));
  }

  std::string db() const { return (dir.path() / "records.db").string(); }

  // One update of station S into db(), which brings the file to this
  // program's schema.
  void MigrateByAnUpdate(sim::DeviceSimulator& device) {
    const ProgramRun run = RunCli(
        {"update", "--records", db(), "--station", "S", "-p", device.PortPath(), Image({4})});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Database(db()).One("SELECT version FROM schema_version"),
              std::to_string(records::kSchemaVersion));
  }

  testing::TempDir dir;
};

using testing::WaitUntil;

TEST_F(RecordsTest, AttemptIsWrittenWhenItStartsAndCompletedWhenItEnds) {
  // The default file, under XDG_DATA_HOME.
  const std::string data = (dir.path() / "data").string();
  ASSERT_EQ(setenv("XDG_DATA_HOME", data.c_str(), 1), 0);
  const std::string file = data + "/kestrava/records.db";

  sim::Script script;
  script.serial = "KV42";
  script.naks = {{1, 2}};
  script.replyDelayMs = 20;
  auto device = Device(script);
  const std::string missing = (dir.path() / "ttyNONE").string();
  Bytes sent;
  const std::string image = Image(std::vector<int>(40, 16), &sent);
  const int64_t before = records::NowMs();

  int out = -1;
  int err = -1;
  const pid_t pid =
      testing::StartProgram(Cli({"update", "--json", "--records", "--station", "bench 3", "--lot",
                                 "L-7", "-p", device->PortPath(), "-p", missing, image}),
                            &out, &err);
  ASSERT_GT(pid, 0);
  std::vector<Row> running;
  const ProgramRun run = testing::FinishProgram(pid, out, err, 60000, [&](const std::string&) {
    if (!running.empty() || device->Blocks().size() < 3) return;
    running =
        Database(file).Query("SELECT * FROM attempts WHERE port = '" + device->PortPath() + "'");
  });
  unsetenv("XDG_DATA_HOME");
  ASSERT_EQ(run.exitCode, 3) << run.err;

  ASSERT_EQ(running.size(), 1u) << "the row is there while the update runs";
  // Serial numbers of a customer's products: for the file's owner alone.
  struct stat made {};
  ASSERT_EQ(stat(file.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0600u);
  Row r = running.front();
  EXPECT_EQ(r["state"], "running");
  EXPECT_EQ(r["result"], "NULL");
  EXPECT_EQ(r["ended_ms"], "NULL");
  EXPECT_EQ(r["station"], "bench 3");
  EXPECT_EQ(r["slot"], device->PortPath());
  EXPECT_EQ(r["lot"], "L-7");
  EXPECT_EQ(r["image_path"], image);
  EXPECT_EQ(r["image_sha256"], Sha256Of(ReadFile(image)));
  EXPECT_EQ(r["sent_sha256"], Sha256Of(std::string(sent.begin(), sent.end())));
  EXPECT_EQ(r["program_version"], KESTRAVA_VERSION);
  EXPECT_EQ(r["owner_pid"], std::to_string(pid));
  EXPECT_GE(std::stoll(r["started_ms"]), before);
  EXPECT_LE(std::stoll(r["started_ms"]), records::NowMs());
  EXPECT_TRUE(std::regex_match(r["id"], std::regex("[0-9a-f]{32}"))) << r["id"];

  Database records(file);
  const auto rows = records.Query("SELECT * FROM attempts ORDER BY started_ms");
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, Row> byPort;
  for (const Row& row : rows) byPort[row.at("port")] = row;
  Row done = byPort[device->PortPath()];
  EXPECT_EQ(done["id"], r["id"]) << "the same row, completed";
  EXPECT_EQ(done["state"], "ended");
  EXPECT_EQ(done["result"], "succeeded");
  EXPECT_EQ(done["exit_code"], "0");
  EXPECT_EQ(done["serial"], "KV42");
  EXPECT_EQ(done["version"], "3.0.1");
  const auto identity = sim::IdentityRecordOf(script);
  EXPECT_EQ(done["identity"], std::string(identity.begin(), identity.end()));
  EXPECT_EQ(done["bytes"], std::to_string(sent.size()));
  EXPECT_EQ(done["total_bytes"], std::to_string(sent.size()));
  EXPECT_EQ(done["blocks"], "40");
  EXPECT_EQ(done["total_blocks"], "40");
  EXPECT_EQ(done["negative_replies"], "2");
  EXPECT_GE(std::stoll(done["ended_ms"]), std::stoll(done["started_ms"]) + 40 * 20);
  EXPECT_LE(std::stoll(done["ended_ms"]), records::NowMs());

  Row away = byPort[missing];
  EXPECT_EQ(away["state"], "ended");
  EXPECT_EQ(away["result"], "port-unavailable");
  EXPECT_EQ(away["exit_code"], "3");
  EXPECT_EQ(away["serial"], "NULL");
  EXPECT_EQ(away["identity"], "NULL");
  EXPECT_NE(away["id"], done["id"]);

  // Each JSON result names its row.
  std::set<std::string> named;
  for (const json& o : JsonLines(run.out)) {
    if (o["event"] == "result") named.insert(o["attempt_id"].get<std::string>());
  }
  EXPECT_EQ(named, (std::set<std::string>{done["id"], away["id"]}));
}

// Starts `kestrava-cli update --records` of `station` on a device that takes
// its time, and waits until its row is there and blocks are going out.
pid_t StartSlowUpdate(const std::vector<std::string>& cli, sim::DeviceSimulator& device, int* out,
                      int* err) {
  const pid_t pid = testing::StartProgram(cli, out, err);
  EXPECT_TRUE(WaitUntil([&] { return device.Blocks().size() >= 2; })) << "never sent";
  return pid;
}

TEST_F(RecordsTest, KilledUpdateIsInterruptedWhenItsStationStartsAgainAndNoLiveOneIs) {
  sim::Script slow;
  slow.replyDelayMs = 40;  // 8 s for the image if nothing stops it
  auto killed = Device(slow);
  auto live = Device(slow);
  auto otherStation = Device(slow);
  const std::string image = Image(std::vector<int>(200, 4));
  auto update = [&](const std::string& station, sim::DeviceSimulator& device) {
    return Cli(
        {"update", "--records=" + db(), "--station", station, "-p", device.PortPath(), image});
  };
  int fds[6];
  const pid_t a = StartSlowUpdate(update("S", *killed), *killed, &fds[0], &fds[1]);
  const pid_t b = StartSlowUpdate(update("S", *live), *live, &fds[2], &fds[3]);
  const pid_t d = StartSlowUpdate(update("T", *otherStation), *otherStation, &fds[4], &fds[5]);
  ASSERT_TRUE(a > 0 && b > 0 && d > 0);
  kill(a, SIGKILL);
  kill(d, SIGKILL);
  EXPECT_EQ(testing::FinishProgram(a, fds[0], fds[1]).exitCode, 128 + SIGKILL);
  EXPECT_EQ(testing::FinishProgram(d, fds[4], fds[5]).exitCode, 128 + SIGKILL);

  Database records(db());
  auto stateOf = [&](sim::DeviceSimulator& device) {
    return records.One("SELECT state || ' ' || coalesce(result, '-') FROM attempts WHERE port = '" +
                       device.PortPath() + "'");
  };
  EXPECT_EQ(stateOf(*killed), "running -") << "nothing marks it until its station starts";

  // Station S starts again while one of its processes is still recording.
  auto quick = Device();
  const ProgramRun again = RunCli({"update", "--records", db(), "--station", "S", "-p",
                                   quick->PortPath(), Image({5}, nullptr, "small.hex")});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(stateOf(*killed), "interrupted interrupted");
  EXPECT_NE(records.One("SELECT ended_ms FROM attempts WHERE port = '" + killed->PortPath() + "'"),
            "NULL");
  EXPECT_EQ(stateOf(*live), "running -") << "a live process's attempt is left alone";
  EXPECT_EQ(stateOf(*otherStation), "running -") << "another station's attempt is its own";
  EXPECT_EQ(stateOf(*quick), "ended succeeded");

  // The other station's start marks its own.
  auto quick2 = Device();
  EXPECT_EQ(RunCli({"update", "--records", db(), "--station", "T", "-p", quick2->PortPath(),
                    Image({5}, nullptr, "small.hex")})
                .exitCode,
            0);
  EXPECT_EQ(stateOf(*otherStation), "interrupted interrupted");
  EXPECT_EQ(stateOf(*live), "running -");

  kill(b, SIGTERM);
  EXPECT_EQ(testing::FinishProgram(b, fds[2], fds[3]).exitCode, 143);
  EXPECT_EQ(stateOf(*live), "ended cancelled") << "a stopped update ends its own row";

  const ProgramRun listed =
      RunCli({"records", "--records", db(), "--json", "--result", "interrupted"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  std::set<std::string> ports;
  for (const json& o : JsonLines(listed.out)) ports.insert(o["port"].get<std::string>());
  EXPECT_EQ(ports, (std::set<std::string>{killed->PortPath(), otherStation->PortPath()}));
}

// kill -9 at each moment of an update: every port's row keeps what its
// update had told by then (the device once it said who it is, the bytes it
// acknowledged, its end once it ended), and the next start of the station
// marks the cut ones interrupted as they are and names them. A cut attempt
// is its device's attempt: a later pass is not a first pass.
TEST_F(RecordsTest, AKilledUpdateLeavesEachRowAsFarAsItHadCome) {
  const std::string image = Image(std::vector<int>(200, 4));  // 200 blocks of 6 bytes
  const auto rowOf = [&](const sim::DeviceSimulator& device) {
    if (!std::filesystem::exists(db())) return Row{};
    Database records(db());
    if (records.One("SELECT count(*) FROM sqlite_master WHERE name = 'attempts'") == "0") {
      return Row{};
    }
    const auto rows =
        records.Query("SELECT * FROM attempts WHERE port = '" + device.PortPath() + "'");
    return rows.empty() ? Row{} : rows.back();
  };
  const auto script = [](const std::string& serial) {
    sim::Script s;
    s.serial = serial;
    return s;
  };
  struct Case {
    const char* name;
    sim::Script script;
    std::function<bool(Row&)> killWhen;  // read from the port's row
    bool named;                          // the row names its device
    bool bytes;                          // and has bytes acknowledged
    std::unique_ptr<sim::DeviceSimulator> device = nullptr;
    pid_t pid = -1;
    int out = -1, err = -1;
  };
  Case cases[] = {
      {"before the greeting", script("KVK00001"), [](Row& r) { return !r.empty(); }, false, false},
      {"after the greeting, before a block was answered", script("KVK00002"),
       [](Row& r) { return !r.empty() && r["serial"] != "NULL"; }, true, false},
      {"mid-image", script("KVK00003"),
       [](Row& r) { return !r.empty() && std::stoll(r["bytes"]) >= 60; }, true, true},
  };
  cases[0].script.greet = false;
  cases[1].script.silentAt = 0;
  cases[2].script.replyDelayMs = 60;  // 12 s for the image

  // All at once: the start of an update of station S marks the cut attempts
  // of S, and this test wants them all marked by one start, after the kills.
  for (Case& c : cases) {
    c.device = Device(c.script);
    c.pid = testing::StartProgram(
        Cli({"update", "--records", db(), "--station", "S", "-p", c.device->PortPath(), image}),
        &c.out, &c.err);
    ASSERT_GT(c.pid, 0);
  }
  // Two ports in one process: the one that finished has its end, whatever
  // the other still did when the process was killed.
  auto fast = Device(script("KVF00001"));
  sim::Script slowScript = script("KVS00001");
  slowScript.replyDelayMs = 60;
  auto slow = Device(slowScript);
  int out = -1;
  int err = -1;
  const std::string record = (dir.path() / "record.jsonl").string();
  const pid_t pid =
      testing::StartProgram(Cli({"update", "--records", db(), "--record", record, "--station", "S",
                                 "-p", fast->PortPath(), "-p", slow->PortPath(), image}),
                            &out, &err);
  ASSERT_GT(pid, 0);

  std::map<std::string, Row> cut;  // port -> its row once its process was gone
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(WaitUntil([&] {
      Row r = rowOf(*c.device);
      return c.killWhen(r);
    }));
    // Time to open the port and wait: the kill comes later than the moment
    // it waited for, never earlier.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(c.pid, SIGKILL);
    EXPECT_EQ(testing::FinishProgram(c.pid, c.out, c.err).exitCode, 128 + SIGKILL);
    Row r = rowOf(*c.device);
    EXPECT_EQ(r["state"], "running");
    EXPECT_EQ(r["serial"], c.named ? c.script.serial : "NULL");
    EXPECT_EQ(r["version"], c.named ? "3.0.1" : "NULL");
    EXPECT_EQ(r["total_blocks"], c.named ? "200" : "0");
    const int64_t bytes = std::stoll(r["bytes"]);
    if (c.bytes) {
      EXPECT_GT(bytes, 0);
      EXPECT_EQ(bytes, 6 * std::stoll(r["blocks"])) << "whole blocks, as acknowledged";
      EXPECT_LE(bytes, 6 * static_cast<int64_t>(c.device->Blocks().size()));
    } else {
      EXPECT_EQ(bytes, 0);
    }
    cut[c.device->PortPath()] = r;
  }

  EXPECT_TRUE(WaitUntil(
      [&] { return rowOf(*fast)["state"] == "ended" && rowOf(*slow)["serial"] == "KVS00001"; }));
  kill(pid, SIGKILL);
  EXPECT_EQ(testing::FinishProgram(pid, out, err).exitCode, 128 + SIGKILL);
  Row done = rowOf(*fast);
  EXPECT_EQ(done["result"], "succeeded");
  EXPECT_EQ(done["exit_code"], "0");
  EXPECT_EQ(done["serial"], "KVF00001");
  EXPECT_EQ(done["bytes"], "1200");
  EXPECT_EQ(done["blocks"], "200");
  // The --record file has the finished port's line too, and only that.
  const auto lines = JsonLines(ReadFile(record));
  ASSERT_EQ(lines.size(), 1u) << ReadFile(record);
  EXPECT_EQ(lines[0]["port"], fast->PortPath());
  EXPECT_EQ(lines[0]["result"], "succeeded");
  EXPECT_EQ(lines[0]["bytes"], 1200);
  cut[slow->PortPath()] = rowOf(*slow);
  EXPECT_EQ(cut[slow->PortPath()]["state"], "running");

  // The station starts again: each cut row is marked as it was, and said.
  auto quick = Device(script("KVQ00001"));
  const ProgramRun again = RunCli({"update", "--json", "--records", db(), "--station", "S", "-p",
                                   quick->PortPath(), Image({5}, nullptr, "small.hex")});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  std::map<std::string, json> told;
  for (const json& o : JsonLines(again.out)) {
    if (o["event"] == "attempt_interrupted") told[o["slot"].get<std::string>()] = o;
  }
  ASSERT_EQ(told.size(), cut.size()) << again.out;
  for (auto& [port, before] : cut) {
    SCOPED_TRACE(port);
    Row after =
        Database(db()).Query("SELECT * FROM attempts WHERE id = '" + before["id"] + "'").at(0);
    EXPECT_EQ(after["state"], "interrupted");
    EXPECT_EQ(after["result"], "interrupted");
    for (const char* kept : {"serial", "version", "identity", "bytes", "blocks", "total_bytes"}) {
      EXPECT_EQ(after[kept], before[kept]) << kept;
    }
    const json& said = told[port];
    EXPECT_EQ(said["attempt_id"], before["id"]);
    EXPECT_EQ(said["serial"].is_null() ? "NULL" : said["serial"].get<std::string>(),
              before["serial"]);
    EXPECT_EQ(std::to_string(said["bytes"].get<int64_t>()), before["bytes"]);
    EXPECT_NE(again.err.find("was marked interrupted: slot " + port + ", "), std::string::npos)
        << again.err;
  }

  // The device cut mid-image passes later: its first attempt was the cut one.
  ASSERT_EQ(RunCli({"update", "--records", db(), "--station", "S", "-p",
                    cases[2].device->PortPath(), Image({5}, nullptr, "small.hex")})
                .exitCode,
            0);
  const ProgramRun listed =
      RunCli({"records", "--records", db(), "--json", "--serial", "KVK00003"});
  std::multiset<std::string> results;
  for (const json& o : JsonLines(listed.out)) results.insert(o["result"].get<std::string>());
  EXPECT_EQ(results, (std::multiset<std::string>{"interrupted", "succeeded"})) << listed.out;
  const ProgramRun yield = RunCli({"records", "--records", db(), "--json", "--yield"});
  const auto days = JsonLines(yield.out);
  ASSERT_EQ(days.size(), 1u) << yield.out << yield.err;
  // KVK00002, KVK00003, KVF00001, KVS00001 and KVQ00001 answered; only
  // KVF00001 and KVQ00001 passed the first time.
  EXPECT_EQ(days[0]["devices"], 5) << days[0];
  EXPECT_EQ(days[0]["first_pass_devices"], 2) << days[0];
  EXPECT_EQ(days[0]["interrupted"], 4) << days[0];
}

TEST_F(RecordsTest, EightProcessesRecordingAtOnceLoseAndDoubleNothing) {
  constexpr int kProcesses = 8;
  constexpr int kEach = 500;
  struct Child {
    pid_t pid;
    int out, err;
  };
  std::vector<Child> children;
  for (int i = 0; i < kProcesses; ++i) {
    Child c{};
    c.pid = testing::StartProgram(
        {KESTRAVA_RECORDS_WRITER_PATH, db(), "W" + std::to_string(i), std::to_string(kEach)},
        &c.out, &c.err);
    ASSERT_GT(c.pid, 0);
    children.push_back(c);
  }
  for (const Child& c : children) {
    const ProgramRun run = testing::FinishProgram(c.pid, c.out, c.err, 110000);
    EXPECT_EQ(run.exitCode, 0) << run.err;
  }
  Database records(db());
  EXPECT_EQ(records.One("SELECT count(*) FROM attempts"), "4000");
  EXPECT_EQ(records.One("SELECT count(DISTINCT id) FROM attempts"), "4000");
  EXPECT_EQ(records.One("SELECT count(DISTINCT serial) FROM attempts"), "4000")
      << "every attempt once";
  EXPECT_EQ(records.One("SELECT count(*) FROM attempts WHERE state = 'ended' AND result = "
                        "'succeeded'"),
            "4000");
  for (const Row& row : records.Query("SELECT station, count(*) AS n, min(CAST(substr(serial, "
                                      "instr(serial, '-') + 1) AS INTEGER)) AS low, "
                                      "max(CAST(substr(serial, instr(serial, '-') + 1) AS "
                                      "INTEGER)) AS high FROM attempts GROUP BY station")) {
    SCOPED_TRACE(row.at("station"));
    EXPECT_EQ(row.at("n"), "500");
    EXPECT_EQ(row.at("low"), "0");
    EXPECT_EQ(row.at("high"), "499");
  }
  EXPECT_EQ(records.Query("SELECT DISTINCT station FROM attempts").size(), 8u);
}

TEST_F(RecordsTest, BytesFromDevicesAreRecordedListedAndExportedExactly) {
  // What a station hands over as a device's serial number: any bytes.
  const std::vector<std::string> serials = {
      "'); DROP TABLE attempts;--",
      "<script>alert(1)</script>",
      std::string("A\0B", 3),
      "say \"hi\", 'twice'",
      "line 1\nline 2\r\n",
      "\xff\xfe\x80 not UTF-8 \xc3",
      "=1+2,;",
      "+1",
      "-1+2",
      "@SUM(A1)",
      "\tx",
      "\rx",
  };
  {
    records::RecordStore store;
    std::string error;
    ASSERT_TRUE(store.Open(db(), &error)) << error;
    for (const std::string& serial : serials) {
      records::AttemptStart start;
      start.station = "st,1";
      start.lot = "lot \"A\"";
      start.imagePath = "/fw/a,b.hex";
      const std::string id = store.StartAttempt(start, &error);
      records::AttemptEnd end;
      end.result = "succeeded";
      end.serial = serial;
      end.version = serial.substr(0, 5);
      end.identity = serial + std::string("\0\x01", 2);
      ASSERT_TRUE(store.EndAttempt(id, end, &error)) << error;
    }
  }
  // And one that a device sent: 8 bytes with a quote, a line break, a byte
  // that is not UTF-8 and a 0 byte, which the records leave out inside a
  // field as the log and the JSON results do.
  sim::Script script;
  script.serial = std::string("';\"\n\xff\0<>", 8);
  auto device = Device(script);
  const ProgramRun update =
      RunCli({"update", "--records", db(), "-p", device->PortPath(), Image({3})});
  ASSERT_EQ(update.exitCode, 0) << update.err;
  std::vector<std::string> all = serials;
  all.push_back(std::string("';\"\n\xff<>"));
  const auto identity = sim::IdentityRecordOf(script);

  Database records(db());
  EXPECT_EQ(records.One("SELECT count(*) FROM attempts"), std::to_string(all.size()))
      << "the table is still there, with every row";
  const ProgramRun listed = RunCli({"records", "--records", db(), "--json"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const auto objects = JsonLines(listed.out);
  ASSERT_EQ(objects.size(), all.size());
  std::multiset<std::string> jsonSerials;
  for (const json& o : objects) {
    const std::string serial = Latin1Bytes(o["serial"].get<std::string>());
    jsonSerials.insert(serial);
    if (o["port"] == device->PortPath()) {
      EXPECT_EQ(o["identity_hex"], Hex(std::string(identity.begin(), identity.end())));
    } else {
      EXPECT_EQ(o["identity_hex"], Hex(serial + std::string("\0\x01", 2)));
      EXPECT_EQ(o["station"], "st,1");
      EXPECT_EQ(o["lot"], "lot \"A\"");
    }
  }
  EXPECT_EQ(jsonSerials, std::multiset<std::string>(all.begin(), all.end()));

  const ProgramRun csv = RunCli({"records", "--records", db(), "--csv"});
  ASSERT_EQ(csv.exitCode, 0) << csv.err;
  const auto rows = testing::ParseCsv(csv.out);
  ASSERT_EQ(rows.size(), all.size() + 1);
  const std::vector<std::string>& header = rows.front();
  const auto column = [&](const char* name) {
    return std::find(header.begin(), header.end(), name) - header.begin();
  };
  std::multiset<std::string> csvSerials;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), header.size()) << "row " << i;
    EXPECT_EQ(rows[i][column("station")],
              rows[i][column("port")] == device->PortPath() ? rows[i][column("station")] : "st,1");
    const std::string serial = Latin1Bytes(rows[i][column("serial")]);
    csvSerials.insert(serial);
    EXPECT_EQ(rows[i][column("id")], objects[i - 1]["id"]) << "newest first in both";
  }
  // The same bytes, but that a field a spreadsheet would run as a formula
  // has a ' before it; --json keeps them as they came.
  std::multiset<std::string> defused;
  for (const std::string& serial : jsonSerials) {
    defused.insert(std::string("=+-@\t\r").find(serial.front()) != std::string::npos ? "'" + serial
                                                                                     : serial);
  }
  EXPECT_EQ(csvSerials, defused);
  EXPECT_EQ(csvSerials.count("'=1+2,;"), 1u);

  // On a terminal, one line per attempt, and no device byte as a control
  // character.
  const ProgramRun text = RunCli({"records", "--records", db()});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'),
            static_cast<std::ptrdiff_t>(all.size()));
  EXPECT_TRUE(std::none_of(text.out.begin(), text.out.end(), [](char c) {
    return (c >= 0 && c < 0x20 && c != '\n') || c == 0x7F;
  })) << text.out;
  EXPECT_NE(text.out.find("serial line 1\\x0Aline 2\\x0D\\x0A"), std::string::npos) << text.out;

  // A filter takes the bytes as they are.
  const ProgramRun one =
      RunCli({"records", "--records", db(), "--json", "--serial", "'); DROP TABLE attempts;--"});
  EXPECT_EQ(JsonLines(one.out).size(), 1u) << one.out << one.err;
}

// A v1 file, created with the first schema's own statements as that version
// of the program ran them.
void WriteFirstSchema(const std::string& path, int64_t pidOfGone, const std::string& boot) {
  Database v1(path);
  v1.Exec(testing::OldRecordsSchema(1) +
          "INSERT INTO attempts VALUES ('00000000000000000000000000000001', 'S', 'p1', '/dev/p1', "
          "  'L1', 'ended', 1765000000000, 1765000004000, 'OLD1', '2.9', x'4B56', '/fw/old.hex', "
          "  'aa', 'bb', 'succeeded', 0, 10, 10, 1, 1, 0, '2.0.0', 1, 'x');"
          "INSERT INTO attempts (id, station, slot, port, lot, state, started_ms, image_path, "
          "  image_sha256, sent_sha256, program_version, owner_pid, owner_boot) VALUES "
          "  ('00000000000000000000000000000002', 'S', 'p2', '/dev/p2', 'L1', 'running', "
          "  1765000001000, '/fw/old.hex', 'aa', 'bb', '2.0.0', " +
          std::to_string(pidOfGone) + ", '" + boot + "');");
}

std::string BootId() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(file, id);
  return id;
}

// The user's names are listed as they were given: a UTF-8 image folder,
// station and lot as they are, bytes that are not UTF-8 one character each
// (as the device's bytes are), never UTF-8 encoded a second time.
TEST_F(RecordsTest, UsersNamesAreListedAsGiven) {
  struct Case {
    const char* name;
    std::string given;   // the bytes of the folder, the station and the lot
    std::string listed;  // the same in JSON and CSV
  };
  const std::string utf8 =
      "Pr\xC3\xBC"
      "fung \xD0\x96";
  const Case cases[] = {
      {"UTF-8", utf8, utf8},
      {"Latin-1, not UTF-8", "Pr\xFC", "Pr\xC3\xBC"},
  };
  auto device = Device();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(std::filesystem::create_directory(dir.path() / c.given));
    const std::string image = Image({4}, nullptr, c.given + "/fw.hex");
    const std::string file = (dir.path() / c.given / "records.db").string();
    const ProgramRun update = RunCli({"update", "--records", file, "--station", c.given, "--lot",
                                      c.given, "-p", device->PortPath(), image});
    ASSERT_EQ(update.exitCode, 0) << update.err;
    const std::string listedImage = dir.path().string() + "/" + c.listed + "/fw.hex";

    const ProgramRun listed = RunCli({"records", "--records", file, "--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const auto objects = JsonLines(listed.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["image"], listedImage);
    EXPECT_EQ(objects[0]["station"], c.listed);
    EXPECT_EQ(objects[0]["lot"], c.listed);

    const ProgramRun csv = RunCli({"records", "--records", file, "--csv"});
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    const auto rows = testing::ParseCsv(csv.out);
    ASSERT_EQ(rows.size(), 2u);
    const auto column = [&](const char* name) {
      return std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin();
    };
    EXPECT_EQ(rows[1][column("image")], listedImage);
    EXPECT_EQ(rows[1][column("station")], c.listed);

    const ProgramRun yield = RunCli({"records", "--records", file, "--yield", "--json"});
    ASSERT_EQ(yield.exitCode, 0) << yield.err;
    const auto days = JsonLines(yield.out);
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0]["station"], c.listed);
    EXPECT_EQ(days[0]["lot"], c.listed);
  }
}

TEST_F(RecordsTest, FileOfTheFirstSchemaIsMigratedAndKeepsItsAttempts) {
  // A process that has certainly ended: its attempt was cut short.
  const ProgramRun gone = testing::RunProgram({"/bin/sh", "-c", "echo $$"});
  WriteFirstSchema(db(), std::stoll(gone.out), BootId());

  auto device = Device();
  ASSERT_NO_FATAL_FAILURE(MigrateByAnUpdate(*device));

  Database records(db());
  EXPECT_EQ(records.One("SELECT count(*) FROM schema_version"), "1");
  EXPECT_EQ(records.One("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = "
                        "'attempts_by_serial'"),
            "1");
  const auto old = records.Query("SELECT * FROM attempts WHERE id LIKE '0000%' ORDER BY id");
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(old[0].at("serial"), "OLD1");
  EXPECT_EQ(old[0].at("identity"), "KV");
  EXPECT_EQ(old[0].at("result"), "succeeded");
  EXPECT_EQ(old[0].at("ended_ms"), "1765000004000");
  EXPECT_EQ(old[0].at("owner_started"), "") << "the new column, empty for old rows";
  EXPECT_EQ(old[0].at("try_number"), "1");
  EXPECT_EQ(old[0].at("already_flashed"), "0");
  EXPECT_EQ(records.One("SELECT count(*) FROM outbox"), "0") << "nothing waits to be sent";
  EXPECT_EQ(old[1].at("state"), "interrupted") << "an old row's dead owner is found too";
  EXPECT_EQ(records.One("SELECT result FROM attempts WHERE port = '" + device->PortPath() + "'"),
            "succeeded");

  const ProgramRun listed = RunCli({"records", "--records", db(), "--json", "--station", "S"});
  EXPECT_EQ(JsonLines(listed.out).size(), 3u) << listed.err;
}

// A file of version 4 kept the device's serial numbers and versions as
// TEXT, whatever bytes they were: its migration keeps each one's bytes, now
// as bytes, and its yield's summary as it was; ordinary tools read it then,
// and the readable view prints no device's control bytes.
TEST_F(RecordsTest, FileOfVersionFourKeepsTheDevicesBytesAsBytes) {
  struct Old {
    const char* id;
    std::string serialHex;  // "" for a row where no device answered
    std::string readable;   // the view's serial
  };
  const Old olds[] = {
      {"00000000000000000000000000000001", Hex("OLD1"), "OLD1"},
      {"00000000000000000000000000000002", Hex("\x1b]0;pwn\x07"), "x'1B5D303B70776E07'"},
      {"00000000000000000000000000000003", "FFFE41", "x'FFFE41'"},
      {"00000000000000000000000000000004", "410042", "x'410042'"},
      {"00000000000000000000000000000005", "", "NULL"},
  };
  {
    Database v4(db());
    std::string sql = testing::OldRecordsSchema(4);
    int n = 0;
    for (const Old& old : olds) {
      const std::string serial =
          old.serialHex.empty() ? "NULL" : "CAST(x'" + old.serialHex + "' AS TEXT)";
      sql += std::string(
                 "INSERT INTO attempts (id, station, slot, port, lot, state, started_ms, "
                 "ended_ms, serial, version, identity, image_path, image_sha256, "
                 "sent_sha256, result, exit_code, program_version, owner_pid, "
                 "owner_boot) VALUES ('") +
             old.id + "', 'S', 'p', '/dev/p', 'L', 'ended', " +
             std::to_string(1765000000000 + 1000 * ++n) + ", 1765000009000, " + serial + ", " +
             serial + ", " + (old.serialHex.empty() ? "NULL" : "x'4B56'") +
             ", '/fw/old.hex', 'aa', 'bb', 'succeeded', 0, '2.0.0', 1, 'boot');";
    }
    v4.Exec(sql);
  }
  const auto summary = [this] {
    return Database(db()).Query("SELECT * FROM yield_summary WHERE day = 1765000000000 / 86400000");
  };
  const auto before = summary();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].at("devices"), "4");
  const std::vector<std::string> python = {
      "python3", "-c",
      "import sys, sqlite3\n"
      "print(len(sqlite3.connect(sys.argv[1]).execute('SELECT * FROM attempts').fetchall()))",
      db()};
  EXPECT_NE(testing::RunProgram(python).exitCode, 0) << "TEXT that is not UTF-8 fails a tool";

  auto device = Device();
  ASSERT_NO_FATAL_FAILURE(MigrateByAnUpdate(*device));

  Database records(db());
  EXPECT_EQ(records.One("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND "
                        "name LIKE 'yield_%'"),
            "6");
  EXPECT_EQ(records.One("SELECT count(*) FROM attempts WHERE serial IS NOT NULL AND "
                        "(typeof(serial) <> 'blob' OR typeof(version) <> 'blob')"),
            "0");
  for (const Old& old : olds) {
    SCOPED_TRACE(old.id);
    const std::string where = std::string(" FROM attempts WHERE id = '") + old.id + "'";
    EXPECT_EQ(records.One("SELECT coalesce(hex(serial), '')" + where), old.serialHex);
    EXPECT_EQ(records.One("SELECT coalesce(hex(version), '')" + where), old.serialHex);
    EXPECT_EQ(records.One(std::string("SELECT coalesce(serial, 'NULL') FROM attempts_readable "
                                      "WHERE id = '") +
                          old.id + "'"),
              old.readable);
  }
  EXPECT_EQ(summary(), before) << "the same devices, counted once each";
  for (const auto& row : records.Query("SELECT * FROM attempts_readable")) {
    for (const auto& [column, value] : row) {
      EXPECT_EQ(std::count_if(value.begin(), value.end(),
                              [](unsigned char c) { return c < 0x20 || c == 0x7F; }),
                0)
          << column << ": " << Hex(value);
    }
  }
  EXPECT_EQ(testing::RunProgram(python).out, "6\n");
  // A device's bytes are asked for as bytes.
  const ProgramRun asked =
      RunCli({"records", "--records", db(), "--json", "--serial", "\x1b]0;pwn\x07"});
  const auto listed = JsonLines(asked.out);
  ASSERT_EQ(listed.size(), 1u) << asked.err;
  EXPECT_EQ(listed[0]["id"], olds[1].id);
}

TEST_F(RecordsTest, UnusableRecordsFileIsRefusedBeforeAnyPortIsOpened) {
  auto device = Device();
  const std::string image = Image({4});
  const std::string text = std::string(2000, 'x');
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string said;
    bool withoutOverride = false;  // as root, without CAP_DAC_OVERRIDE
  };
  const Case cases[] = {
      {"not a database", [&](const std::string& p) { dir.Write(p, text); },
       "is not a records database"},
      {"another program's database",
       [](const std::string& p) { Database(p).Exec("CREATE TABLE photos (name TEXT)"); },
       "is not a records database (it holds another program's tables)"},
      {"newer schema",
       [](const std::string& p) {
         records::RecordStore store;
         std::string error;
         EXPECT_TRUE(store.Open(p, &error)) << error;
         Database(p).Exec("UPDATE schema_version SET version = 99");
       },
       "was written by a newer Kestrava (records schema version 99; this one knows up to " +
           std::to_string(records::kSchemaVersion) + ")"},
      {"read-only",
       [](const std::string& p) {
         {
           records::RecordStore store;
           std::string error;
           EXPECT_TRUE(store.Open(p, &error)) << error;
         }
         chmod(p.c_str(), 0444);
       },
       "is read-only: the records cannot be written", geteuid() == 0},
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); },
       "cannot be opened"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / ("case" + std::to_string(++n) + ".db")).string();
    c.make(path);
    const std::string before = ReadFile(path);
    std::vector<std::string> argv =
        Cli({"update", "--json", "--records", path, "-p", device->PortPath(), image});
    if (c.withoutOverride) {
      // Root writes any file: the program runs as root without the one
      // capability that lets it write past a file's mode. It keeps its user,
      // so it still reaches its own program wherever the build lives (another
      // user could not enter a clone under /root, mode 0700).
      argv.insert(argv.begin(),
                  {"setpriv", "--inh-caps=-dac_override", "--bounding-set=-dac_override"});
    }
    const ProgramRun run = testing::RunProgram(argv);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("kestrava-cli: --records: " + path + " "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    const auto objects = JsonLines(run.out);
    ASSERT_EQ(objects.size(), 1u) << run.out;
    EXPECT_EQ(objects[0]["result"], "usage-error");
    EXPECT_TRUE(ReadFile(path) == before) << "the file is left as it was";
  }
  // A file that could be written, in a folder that cannot: said as it is.
  if (geteuid() == 0) {
    const std::filesystem::path folder = dir.path() / "read-only-folder";
    std::filesystem::create_directory(folder);
    const std::string path = (folder / "records.db").string();
    testing::MakeRecordsFile(path);
    chmod(folder.c_str(), 0555);
    const ProgramRun run = testing::RunProgram(
        {"setpriv", "--inh-caps=-dac_override", "--bounding-set=-dac_override", KESTRAVA_CLI_PATH,
         "update", "--records", path, "-p", device->PortPath(), image});
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(path + ": its folder cannot be written"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("is read-only"), std::string::npos) << run.err;
  }
  EXPECT_EQ(device->Sessions(), 0) << "no port was opened";

  // Locked by another program for longer than the wait.
  const std::string locked = (dir.path() / "locked.db").string();
  testing::MakeRecordsFile(locked);
  Database holder(locked);
  holder.Exec("BEGIN EXCLUSIVE");
  // Not a fault of the command: an exit code of its own, to try again on.
  const ProgramRun run =
      RunCli({"update", "--json", "--records", locked, "-p", device->PortPath(), image});
  holder.Exec("ROLLBACK");
  EXPECT_EQ(run.exitCode, 4);
  EXPECT_NE(run.err.find(locked + " is locked by another program (waited 5 s)"), std::string::npos)
      << run.err;
  const auto busy = JsonLines(run.out);
  ASSERT_EQ(busy.size(), 1u) << run.out;
  EXPECT_EQ(busy[0]["result"], "records-busy");
  EXPECT_EQ(busy[0]["exit_code"], 4);
  EXPECT_EQ(device->Sessions(), 0);

  // The query command refuses the same files.
  const ProgramRun query = RunCli({"records", "--records", (dir.path() / "case1.db").string()});
  EXPECT_EQ(query.exitCode, 2);
  EXPECT_NE(query.err.find("is not a records database"), std::string::npos) << query.err;
  const ProgramRun none = RunCli({"records", "--records", (dir.path() / "none.db").string()});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_NE(none.err.find("there are no records at "), std::string::npos) << none.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none.db")) << "a query creates no file";
}

TEST_F(RecordsTest, RecordsCommandFiltersSumsUpAndAnswersWhetherADeviceHasAnImage) {
  constexpr int64_t kDay1 = 1765843200000;  // 2025-12-16T00:00:00Z
  constexpr int64_t kDay2 = kDay1 + 86400000;
  const std::string good(64, 'a');
  const std::string other(64, 'c');
  struct Attempt {
    const char* station;
    const char* lot;
    int64_t at;
    const char* serial;  // "" for no device
    const char* result;  // "" for one still running
    std::string sha256;
  };
  const Attempt attempts[] = {
      {"S1", "L1", kDay1 + 1000, "D1", "too-many-retries", good},
      {"S1", "L1", kDay1 + 2000, "D1", "succeeded", good},  // passed, not the first time
      {"S1", "L1", kDay1 + 3000, "D2", "succeeded", good},
      {"S1", "L1", kDay1 + 4000, "", "no-device", good},
      {"S1", "L2", kDay1 + 5000, "D3", "succeeded", other},
      {"S2", "L1", kDay1 + 6000, "D4", "", good},
      {"S1", "L1", kDay2 + 1000, "D5", "succeeded", good},
  };
  {
    records::RecordStore store;
    std::string error;
    ASSERT_TRUE(store.Open(db(), &error)) << error;
    for (const Attempt& a : attempts) {
      records::AttemptStart start;
      start.station = a.station;
      start.lot = a.lot;
      start.startedMs = a.at;
      start.imageSha256 = a.sha256;
      const std::string id = store.StartAttempt(start, &error);
      ASSERT_FALSE(id.empty()) << error;
      if (*a.result == 0) continue;
      records::AttemptEnd end;
      end.result = a.result;
      end.serial = a.serial;
      if (*a.serial != 0) end.identity = std::string(29, 'i');
      end.endedMs = a.at + 500;
      ASSERT_TRUE(store.EndAttempt(id, end, &error)) << error;
    }
  }
  struct Query {
    std::vector<std::string> filter;
    std::vector<std::string> serials;  // of the rows listed, in order ("-": no device)
  };
  const Query queries[] = {
      {{}, {"D5", "-", "D3", "-", "D2", "D1", "D1"}},  // D4's serial comes at its end
      {{"--serial", "D1"}, {"D1", "D1"}},
      {{"--lot", "L2"}, {"D3"}},
      {{"--station", "S2"}, {"-"}},
      {{"--result", "succeeded"}, {"D5", "D3", "D2", "D1"}},
      {{"--since", "2025-12-17"}, {"D5"}},
      {{"--until", "2025-12-16T00:00:03Z"}, {"D1", "D1"}},  // before, not at
      {{"--since", "2025-12-16T00:00:02", "--until", "2025-12-16T00:00:05.000"}, {"-", "D2", "D1"}},
      {{"--station", "S1", "--lot", "L1", "--result", "no-device"}, {"-"}},
  };
  // A result that is no result's name lists nothing only by mistake.
  const ProgramRun misspelt = RunCli({"records", "--records", db(), "--result", "sucess"});
  EXPECT_EQ(misspelt.exitCode, 2);
  EXPECT_NE(misspelt.err.find("succeeded"), std::string::npos) << misspelt.err;
  EXPECT_EQ(misspelt.out, "");
  for (const Query& q : queries) {
    std::vector<std::string> args = {"records", "--records", db(), "--json"};
    args.insert(args.end(), q.filter.begin(), q.filter.end());
    SCOPED_TRACE(::testing::PrintToString(q.filter));
    const ProgramRun run = RunCli(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> serials;
    for (const json& o : JsonLines(run.out)) {
      serials.push_back(o["serial"].is_null() ? "-" : o["serial"].get<std::string>());
    }
    EXPECT_EQ(serials, q.serials);
  }

  const ProgramRun yield = RunCli({"records", "--records", db(), "--yield", "--json"});
  ASSERT_EQ(yield.exitCode, 0) << yield.err;
  const auto rows = JsonLines(yield.out);
  ASSERT_EQ(rows.size(), 4u) << yield.out;
  std::map<std::string, json> byGroup;
  for (const json& r : rows) {
    byGroup[r["day"].get<std::string>() + " " + r["station"].get<std::string>() + " " +
            r["lot"].get<std::string>()] = r;
  }
  const json& main = byGroup["2025-12-16 S1 L1"];
  EXPECT_EQ(main["passed"], 2);
  EXPECT_EQ(main["failed"], 2) << "too-many-retries and no-device";
  EXPECT_EQ(main["interrupted"], 0);
  EXPECT_EQ(main["devices"], 2);
  EXPECT_EQ(main["first_pass_devices"], 1) << "D2 passed at once, D1 only at its second try";
  EXPECT_DOUBLE_EQ(main["first_pass_yield"].get<double>(), 0.5);
  EXPECT_EQ(byGroup["2025-12-16 S2 L1"]["running"], 1);
  EXPECT_EQ(byGroup["2025-12-17 S1 L1"]["first_pass_yield"], 1.0);
  EXPECT_EQ(rows.front()["day"], "2025-12-17") << "newest day first";

  struct Ask {
    std::string serial, sha256;
    int exitCode;
  };
  const Ask asks[] = {
      {"D1", good, 0}, {"D1", std::string(64, 'A'), 0},  // any case
      {"D3", good, 1}, {"D3", other, 0},
      {"D4", good, 1},  // still running
      {"D9", good, 1},
  };
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.serial + " " + a.sha256);
    const ProgramRun run =
        RunCli({"records", "--records", db(), "--serial", a.serial, "--image-sha256", a.sha256});
    EXPECT_EQ(run.exitCode, a.exitCode) << run.err;
  }
  const ProgramRun bad = RunCli({"records", "--records", db(), "--since", "yesterday"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("--since: not a UTC date or time: yesterday"), std::string::npos)
      << bad.err;
}

TEST_F(RecordsTest, TheOutboxKeepsEachChangeUntilThatChangeIsSent) {
  records::RecordStore store;
  std::string error;
  ASSERT_TRUE(store.Open(db(), &error)) << error;
  records::AttemptStart start;
  start.station = "S";
  const std::string before = store.StartAttempt(start, &error);
  store.QueueForSending();
  const std::string id = store.StartAttempt(start, &error);
  ASSERT_FALSE(id.empty()) << error;
  EXPECT_EQ(store.WaitingCount(&error), 1) << "only what was written since it queues";

  // The running row is on its way when the device says who it is, and
  // again when bytes are acknowledged: each change waits on for its turn.
  std::vector<records::Attempt> sending;
  ASSERT_TRUE(store.Waiting(10, &sending, &error)) << error;
  ASSERT_EQ(sending.size(), 1u);
  EXPECT_EQ(sending[0].id, id);
  EXPECT_EQ(sending[0].state, "running");
  records::AttemptSoFar soFar;
  soFar.identity = std::string("KV-DEVSIM013.0.1HW-02KV0000\0\x01", 29);
  soFar.serial = "KV0000";
  soFar.version = "3.0.1";
  soFar.totalBytes = 600;
  for (const int64_t bytes : {0, 120}) {
    SCOPED_TRACE(bytes);
    soFar.bytes = bytes;
    ASSERT_TRUE(store.NoteProgress(id, soFar, &error)) << error;
    ASSERT_TRUE(store.Sent(sending, &error)) << error;
    sending.clear();
    ASSERT_TRUE(store.Waiting(10, &sending, &error)) << error;
    ASSERT_EQ(sending.size(), 1u) << "the change was not sent yet";
    EXPECT_EQ(sending[0].identity, soFar.identity);
    EXPECT_EQ(sending[0].serial, "KV0000");
    EXPECT_EQ(sending[0].bytes, bytes);
  }
  // A later write without the device keeps the device's fields.
  soFar.identity.clear();
  soFar.serial.clear();
  soFar.bytes = 240;
  ASSERT_TRUE(store.NoteProgress(id, soFar, &error)) << error;
  EXPECT_EQ(
      Database(db()).One("SELECT serial || ' ' || bytes FROM attempts WHERE id = '" + id + "'"),
      "KV0000 240");
  sending.clear();
  ASSERT_TRUE(store.Waiting(10, &sending, &error)) << error;
  ASSERT_EQ(sending.size(), 1u);
  records::AttemptEnd end;
  end.result = "succeeded";
  ASSERT_TRUE(store.EndAttempt(id, end, &error)) << error;
  ASSERT_TRUE(store.Sent(sending, &error)) << error;
  std::vector<records::Attempt> next;
  ASSERT_TRUE(store.Waiting(10, &next, &error)) << error;
  ASSERT_EQ(next.size(), 1u) << "the end was not sent yet";
  EXPECT_EQ(next[0].state, "ended");
  ASSERT_TRUE(store.Sent(next, &error)) << error;
  EXPECT_EQ(store.WaitingCount(&error), 0);

  // An attempt cut short goes too, when its station's next start marks it.
  Database(db()).Exec("UPDATE attempts SET owner_pid = 999999999 WHERE id = '" + before + "'");
  EXPECT_EQ(store.MarkInterrupted("S", &error), 1) << error;
  next.clear();
  ASSERT_TRUE(store.Waiting(10, &next, &error)) << error;
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].id, before);
  EXPECT_EQ(next[0].state, "interrupted");

  // Progress on a row that has ended changes nothing, and is no failure.
  ASSERT_TRUE(store.Sent(next, &error)) << error;
  soFar.bytes = 1;
  EXPECT_TRUE(store.NoteProgress(id, soFar, &error)) << error;
  EXPECT_EQ(
      Database(db()).One("SELECT state || ' ' || bytes FROM attempts WHERE id = '" + id + "'"),
      "ended 0");
  EXPECT_EQ(store.WaitingCount(&error), 0);
}

// This process's open descriptors.
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// A station asks the records about every device that arrives: thousands of
// questions, from several slots' threads at once, while the station's own
// connection writes. They cost no descriptor beyond the first questions'.
TEST_F(RecordsTest, AlreadyFlashedQuestionsKeepTheDescriptorsFlat) {
  attempt::AttemptRecords records;
  std::string error;
  ASSERT_TRUE(records.Open({db(), ""}, "S", "", &error)) << error;
  records.SetImage({"/fw.hex", std::string(64, 'a'), ""});
  const std::string id = records.Start("slot", &error);
  ASSERT_FALSE(id.empty()) << error;
  records::AttemptEnd end;
  end.result = "succeeded";
  end.identity = "identity";
  end.serial = "KV1";
  ASSERT_TRUE(records.End(id, end, &error)) << error;

  constexpr int kThreads = 4;
  const auto ask = [&](int questions) {
    std::vector<std::thread> threads;
    std::atomic<int> yes{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < questions; ++i) {
          std::string why;
          const auto has =
              records.HasImage(i % 2 == 0 ? "KV1" : "KV" + std::to_string(t + 2), &why);
          EXPECT_TRUE(has.has_value()) << why;
          if (has.value_or(false)) ++yes;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    return yes.load();
  };
  // Meanwhile another connection of this process is in the middle of a
  // read, as another slot's question or the station's own write may be.
  Database busy(db());
  busy.Exec("BEGIN");
  EXPECT_EQ(busy.One("SELECT count(*) FROM attempts"), "1");
  const int before = OpenDescriptors();
  EXPECT_EQ(ask(5), kThreads * 3) << "KV1 has the image; the others do not";
  EXPECT_EQ(ask(500), kThreads * 250);
  // At most a connection for each thread that asked at once (the file, its
  // log and its shared memory), however many questions.
  EXPECT_LE(OpenDescriptors() - before, 3 * kThreads);
  busy.Exec("COMMIT");
}

TEST(LineUrlTest, APasswordIsMaskedWhereverTheUrlHasOne) {
  struct Case {
    std::string url;
    std::string masked;
    std::vector<std::string> secrets;  // each must be among UrlSecrets
  };
  const Case cases[] = {
      {"postgresql://kestrava:s3cret@db.line/records",
       "postgresql://kestrava:***@db.line/records",
       {"s3cret"}},
      {"postgres://u:p%40ss%2F@host:5432/db",
       "postgres://u:***@host:5432/db",
       {"p%40ss%2F", "p@ss/"}},
      // Not escaped: hidden whole, and the part libpq would take for it too.
      {"postgresql://u:a@b@host/db", "postgresql://u:***@host/db", {"a@b", "a"}},
      {"postgresql://u:a/b@host/db", "postgresql://u:***@host/db", {"a/b", "a"}},
      {"postgresql:///db?host=/run/x&password=top&user=u",
       "postgresql:///db?host=/run/x&password=***&user=u",
       {"top"}},
      {"postgresql://h/db?PassWord=x%21&pass%77ord=y",
       "postgresql://h/db?PassWord=***&pass%77ord=***",
       {"x%21", "x!", "y"}},
      {"POSTGRESQL://u:pw@h/d", "POSTGRESQL://u:***@h/d", {"pw"}},
      {"postgresql://u@host/db", "postgresql://u@host/db", {}},
      {"postgresql://host/db?options=-c%20a@b", "postgresql://host/db?options=-c%20a@b", {}},
      {"postgresql://u:@host/db", "postgresql://u:***@host/db", {}},
      // The client key's passphrase, and a name libpq does not know (a
      // misspelt "password" among them), are secrets too; the plain
      // parameters are shown.
      {"postgresql://h/db?sslmode=verify-full&sslpassword=k3y&application_name=line%203",
       "postgresql://h/db?sslmode=verify-full&sslpassword=***&application_name=line%203",
       {"k3y"}},
      {"postgresql://h/db?passwordx=s3cret&sslrootcert=/etc/ca.pem",
       "postgresql://h/db?passwordx=***&sslrootcert=/etc/ca.pem",
       {"s3cret"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_TRUE(records::IsLineUrl(c.url));
    EXPECT_EQ(records::MaskedUrl(c.url), c.masked);
    const std::vector<std::string> secrets = records::UrlSecrets(c.url);
    for (const std::string& s : c.secrets) {
      EXPECT_NE(std::find(secrets.begin(), secrets.end(), s), secrets.end()) << s;
    }
    EXPECT_EQ(records::HasPassword(c.url), !c.secrets.empty());
    // What libpq may say, with the URL's parts in it, keeps none of them.
    std::string said =
        "could not parse \"" + c.url + "\"\n\tnear " + (c.secrets.empty() ? "" : c.secrets.back());
    said = records::ScrubSecrets(said, c.url);
    for (const std::string& s : c.secrets) EXPECT_EQ(said.find(s), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), std::string::npos);
  }
  for (const char* file : {"records.db", "/srv/postgresql://x", "postgresql:/x", ""}) {
    EXPECT_FALSE(records::IsLineUrl(file)) << file;
  }
}

}  // namespace
}  // namespace kestrava
