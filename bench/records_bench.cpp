// The records' cost:
//   - the station's thread: a real Station (in this process) flashing a
//     simulated fleet, its records sink timed call by call against the
//     station's own output (the view), which it tells of every attempt too;
//     with the file alone, and with the outbox for a line's database;
//   - the time an attempt spends being recorded through the store alone;
//   - records --yield over a file of many attempts;
//   - with --postgres URL: sending many waiting attempts to PostgreSQL, in
//     batches of one transaction, against one INSERT per attempt.
//   kestrava-bench-records [--station-rounds N] [--attempts N] [--rows N] [--send N]
//                          [--postgres URL] [--dir DIR]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/AttemptRecords.h"
#include "cli/Output.h"
#include "cli/StationOutput.h"
#include "cli/StationRecords.h"
#include "records/Line.h"
#include "records/RecordStore.h"
#if KESTRAVA_HAVE_LIBPQ
#include <libpq-fe.h>

#include "records/LineDatabase.h"
#endif
#include "sim/Fleet.h"
#include "station/Station.h"
#include "tests/support/ImageText.h"
#include "update/ImageInspection.h"

namespace {

using namespace kestrava;
using namespace kestrava::records;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

double Mean(const std::vector<double>& values) {
  double sum = 0;
  for (const double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

std::string Figures(const std::vector<double>& ms) {
  char text[160];
  std::snprintf(text, sizeof text, "median %.3f ms, mean %.3f ms, p99 %.3f ms, max %.3f ms",
                Percentile(ms, 0.5), Mean(ms), Percentile(ms, 0.99),
                ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()));
  return text;
}

// Per attempt: the time of its AttemptStarted plus its AttemptEnded call.
class CallTimes {
 public:
  void Started(int64_t attempt, double ms) { At(attempt) += ms; }
  void Ended(int64_t attempt, double ms) {
    At(attempt) += ms;
    ++ended_;
  }
  int ended() const { return ended_; }
  std::vector<double> PerAttempt() const { return perAttempt_; }

 private:
  double& At(int64_t attempt) {
    if (perAttempt_.size() < static_cast<std::size_t>(attempt)) perAttempt_.resize(attempt, 0);
    return perAttempt_[attempt - 1];
  }
  std::vector<double> perAttempt_;
  std::atomic<int> ended_{0};
};

// The records sink, timed on the station's thread.
class TimedSink final : public station::AttemptSink {
 public:
  TimedSink(station::AttemptSink& inner, CallTimes& times) : inner_(inner), times_(times) {}
  void AttemptStarted(const station::Attempt& a) override {
    const auto t0 = Clock::now();
    inner_.AttemptStarted(a);
    times_.Started(a.number, Ms(Clock::now() - t0));
  }
  void AttemptEnded(const station::Attempt& a) override {
    const auto t0 = Clock::now();
    inner_.AttemptEnded(a);
    times_.Ended(a.number, Ms(Clock::now() - t0));
    durations_.push_back(Ms(a.ended - a.started));
  }
  // How long the attempts themselves took, from their start to their end.
  const std::vector<double>& durations() const { return durations_; }

 private:
  station::AttemptSink& inner_;
  CallTimes& times_;
  std::vector<double> durations_;
};

// The station's own output, its attempt calls timed the same way: the
// baseline, what the station does for every attempt anyway.
class TimedView final : public station::StationView {
 public:
  TimedView(station::StationView& inner, CallTimes& times) : inner_(inner), times_(times) {}
  void SlotAppeared(const station::SlotStatus& s) override { inner_.SlotAppeared(s); }
  void SlotChanged(const station::SlotStatus& s) override { inner_.SlotChanged(s); }
  void SlotProgress(const station::SlotStatus& s) override { inner_.SlotProgress(s); }
  void SlotEmptied(const station::SlotStatus& s) override { inner_.SlotEmptied(s); }
  void FolderGone(const std::string& f) override { inner_.FolderGone(f); }
  void Overview(const std::vector<station::SlotStatus>& s, const station::Totals& t) override {
    inner_.Overview(s, t);
  }
  void AttemptStarted(const station::Attempt& a) override {
    const auto t0 = Clock::now();
    inner_.AttemptStarted(a);
    times_.Started(a.number, Ms(Clock::now() - t0));
  }
  void AttemptEnded(const station::Attempt& a) override {
    const auto t0 = Clock::now();
    inner_.AttemptEnded(a);
    times_.Ended(a.number, Ms(Clock::now() - t0));
  }

 private:
  station::StationView& inner_;
  CallTimes& times_;
};

// A station run: 16 simulated devices, each arriving `rounds` times, into
// the records at `local` (and `url`'s outbox, when given).
bool StationRun(const std::filesystem::path& dir, const std::string& label, int rounds,
                const std::string& url) {
  const std::filesystem::path slots = dir / ("slots-" + label);
  std::filesystem::create_directories(slots);
  const std::string imagePath = (dir / "fw.hex").string();
  std::ofstream(imagePath) << testing::ImageText(std::vector<int>(8, 64));
  auto image = std::make_unique<FirmwareImage>();
  const ImageReport report = InspectImage(imagePath, *image);
  if (report.result != UpdateResult::None) {
    std::fprintf(stderr, "the image was refused\n");
    return false;
  }

  std::ostringstream nowhere;
  cli::Output output(nowhere, nowhere, {});
  cli::StationOutput view(output, nowhere, cli::StationMode::Lines,
                          {imagePath, report.reading.sha256, "bench", "", 0});
  CallTimes viewTimes;
  TimedView timedView(view, viewTimes);

  cli::AttemptRecords records;
  std::string error;
  const std::string local = (dir / ("records-" + label + ".db")).string();
  if (!records.Open({url.empty() ? local : url, url.empty() ? "" : local}, "bench", "", &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  records.SetImage({imagePath, report.reading.sha256, report.imageSha256});
  std::mutex sayMutex;
  std::string said;
  cli::StationRecords recorder(records, [&](const std::string& text) {
    std::lock_guard lock(sayMutex);
    said += text + "\n";
  });
  CallTimes recordTimes;
  TimedSink timedRecorder(recorder, recordTimes);

  station::StationSettings settings;
  settings.imagePath = imagePath;
  settings.wasFlashed = [&recorder](const event::Connected& d) { return recorder.WasFlashed(d); };
  station::Station station(settings, *image, timedView);
  station.AddSink(timedRecorder);
  if (!station.Watch(slots.string(), &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  std::vector<sim::FleetDevice> devices;
  for (int i = 0; i < 16; ++i) {
    sim::FleetDevice& d = devices.emplace_back();
    d.slot = "slot-" + std::to_string(i);
    d.script.serial = "KV" + std::to_string(100000 + i);
    d.arriveMs = i * 5;
    d.rounds = rounds;
    d.againAfterMs = 20;
  }
  const int attempts = 16 * rounds;
  const auto t0 = Clock::now();
  std::thread run([&station] { station.Run(); });
  sim::Fleet fleet(slots.string(), devices);
  const bool ran = fleet.Run([](const sim::FleetReport&) {}, &error);
  while (recordTimes.ended() < attempts && Clock::now() - t0 < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  station.RequestStop();
  run.join();
  const double seconds = Ms(Clock::now() - t0) / 1000;
  const int64_t left = records.FinishSending(std::chrono::milliseconds(0));
  if (!ran || recordTimes.ended() != attempts || !said.empty()) {
    std::fprintf(stderr, "station run %s: %d of %d attempts recorded; %s%s\n", label.c_str(),
                 recordTimes.ended(), attempts, error.c_str(), said.c_str());
    return false;
  }
  const std::vector<double> recording = recordTimes.PerAttempt();
  const std::vector<double> telling = viewTimes.PerAttempt();
  std::printf("station run, %s: %d attempts in %.1f s%s\n", label.c_str(), attempts, seconds,
              url.empty() ? "" : (", " + std::to_string(left) + " left in the outbox").c_str());
  std::printf("  recording on the station's thread, per attempt (start + end): %s\n",
              Figures(recording).c_str());
  std::printf("  the station's own output, per attempt (the baseline): %s\n",
              Figures(telling).c_str());
  std::printf("  ratio recording / output: median %.1f, mean %.1f\n",
              Percentile(recording, 0.5) / Percentile(telling, 0.5),
              Mean(recording) / Mean(telling));
  std::printf(
      "  an attempt itself (a %d-byte image on a simulated device): median %.1f ms; "
      "recording's share of it: %.2f%% (means)\n",
      image->size, Percentile(timedRecorder.durations(), 0.5),
      100 * Mean(recording) / Mean(timedRecorder.durations()));
  return true;
}

bool RecordAttempts(const std::string& path, int count) {
  RecordStore store;
  std::string error;
  if (!store.Open(path, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  std::vector<double> each;
  for (int i = 0; i < count; ++i) {
    AttemptStart start;
    start.station = "bench";
    start.slot = "slot-" + std::to_string(i % 16);
    start.port = "/dev/ttyUSB" + std::to_string(i % 16);
    start.imagePath = "/fw/image.hex";
    start.imageSha256 = std::string(64, 'a');
    start.sentSha256 = std::string(64, 'b');
    AttemptEnd end;
    end.result = "succeeded";
    end.serial = "KV" + std::to_string(100000 + i);
    end.version = "3.0.1";
    end.identity = std::string(29, 'i');
    const auto t0 = Clock::now();
    const std::string id = store.StartAttempt(start, &error);
    const auto t1 = Clock::now();
    if (id.empty() || !store.EndAttempt(id, end, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    each.push_back(Ms(t1 - t0) + Ms(Clock::now() - t1));
  }
  std::printf("the store alone, per attempt (start + end), %d attempts: %s\n", count,
              Figures(each).c_str());
  return true;
}

// Rows as a line of 4 stations makes them over 30 days: 8 lots, a tenth
// failing, and a device that failed tried once more. `queued`: each waits
// in the outbox too.
bool Fill(const std::string& path, int rows, bool queued = false) {
  {
    RecordStore store;  // the schema
    std::string error;
    if (!store.Open(path, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
      std::to_string(rows) +
      ") INSERT INTO attempts (id, station, slot, port, lot, state, started_ms, ended_ms, "
      "serial, version, identity, image_path, image_sha256, sent_sha256, result, exit_code, "
      "program_version, owner_pid, owner_boot) "
      "SELECT printf('%032x', i), 'station-' || (i % 4), 'slot', 'port', 'lot-' || (i % 8), "
      "'ended', 1765843200000 + i * 2592, 1765843200000 + i * 2592 + 60000, "
      "'KV' || (i - (i % 10 = 9)), '3.0.1', x'00', '/fw', 'aa', 'bb', "
      "CASE WHEN i % 10 = 8 THEN 'no-device' ELSE 'succeeded' END, 0, '3.0.0', 1, 'b' FROM n;";
  if (queued) sql += "INSERT INTO outbox (attempt_id, queued_ms) SELECT id, 0 FROM attempts;";
  const auto t0 = Clock::now();
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) std::fprintf(stderr, "fill: %s\n", message);
  sqlite3_free(message);
  sqlite3_close(db);
  std::printf("filled %d rows in %.0f ms\n", rows, Ms(Clock::now() - t0));
  return rc == SQLITE_OK;
}

bool TimeYield(const std::string& path) {
  std::vector<double> runs;
  std::vector<double> cpu;  // this process's processor time: what a loaded machine does not inflate
  std::size_t groups = 0;
  for (int i = 0; i < 5; ++i) {
    RecordStore store;
    std::string error;
    const auto t0 = Clock::now();
    const std::clock_t c0 = std::clock();
    std::vector<YieldRow> rows;
    if (!store.Open(path, &error, true) || !store.Yield({}, &rows, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    runs.push_back(Ms(Clock::now() - t0));
    cpu.push_back(1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
    groups = rows.size();
  }
  std::printf(
      "yield over the file (%zu groups), open + query, 5 runs: best %.0f ms, median %.0f ms; "
      "processor time best %.0f ms, median %.0f ms\n",
      groups, *std::min_element(runs.begin(), runs.end()), Percentile(runs, 0.5),
      *std::min_element(cpu.begin(), cpu.end()), Percentile(cpu, 0.5));
  return true;
}

#if KESTRAVA_HAVE_LIBPQ
// `count` attempts waiting in a station's outbox, sent to `url` by the
// sender in batches; then the same rows sent again one per transaction
// (each its own round trip and commit), as a sender without batches would:
// the baseline.
bool TimeSending(const std::filesystem::path& dir, const std::string& url, int count) {
  PGconn* conn = PQconnectdb(url.c_str());
  PGresult* dropped = PQexec(conn, "DROP TABLE IF EXISTS attempts, schema_version");
  const bool clean = PQresultStatus(dropped) == PGRES_COMMAND_OK;
  if (!clean) std::fprintf(stderr, "--postgres: %s", PQerrorMessage(conn));
  PQclear(dropped);
  PQfinish(conn);
  const std::string local = (dir / "outbox.db").string();
  if (!clean || !Fill(local, count, true)) return false;

  std::string error;
  const auto t0 = Clock::now();
  auto sender = StartLineSender(local, url, nullptr, &error);
  const int64_t left = sender ? sender->Stop(std::chrono::minutes(5)) : -1;
  const double batched = Ms(Clock::now() - t0);
  if (!sender || left != 0) {
    std::fprintf(stderr, "sending: %s (%lld left)\n", error.c_str(), static_cast<long long>(left));
    return false;
  }

  std::vector<Attempt> rows;
  RecordStore store;
  LineDatabase line(url);
  const MonoTime deadline = AfterMillis(MonoNow(), 600000);
  if (!store.Open(local, &error) || !store.List({}, &rows, &error) ||
      !line.Open(true, deadline, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  PGconn* again = PQconnectdb(url.c_str());
  PQclear(PQexec(again, "TRUNCATE attempts"));
  PQfinish(again);
  const auto t1 = Clock::now();
  for (const Attempt& a : rows) {
    if (!line.Send({a}, deadline, &error)) {
      std::fprintf(stderr, "one by one: %s\n", error.c_str());
      return false;
    }
  }
  const double oneByOne = Ms(Clock::now() - t1);
  std::printf(
      "sending %d waiting attempts to PostgreSQL: %.0f ms in batches of %d (%.3f ms each), "
      "connecting and the schema included\n",
      count, batched, kLineBatch, batched / count);
  std::printf(
      "  one transaction per attempt instead (the baseline): %.0f ms; ratio batched / one by "
      "one %.3f\n",
      oneByOne, batched / oneByOne);
  return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The records' cost", "kestrava-bench-records"};
  int stationRounds = 25;
  int attempts = 2000;
  int rows = 1000000;
  int send = 10000;
  std::string postgres;
  std::string dir = std::filesystem::temp_directory_path().string();
  app.add_option("--station-rounds", stationRounds, "Station run: each of 16 devices comes N times")
      ->check(CLI::PositiveNumber);
  app.add_option("--attempts", attempts, "Attempts recorded one by one through the store")
      ->check(CLI::PositiveNumber);
  app.add_option("--rows", rows, "Rows in the file that --yield sums up")
      ->check(CLI::PositiveNumber);
  app.add_option("--send", send, "Attempts waiting to be sent to --postgres")
      ->check(CLI::PositiveNumber);
  app.add_option("--postgres", postgres,
                 "A PostgreSQL database to send to (its tables attempts and schema_version are "
                 "dropped first!); without it that part is left out");
  app.add_option("--dir", dir, "Where the files go (removed at the end)");
  CLI11_PARSE(app, argc, argv);
  const auto base =
      std::filesystem::path(dir) / ("kestrava-bench-records-" + std::to_string(getpid()));
  std::filesystem::create_directories(base);
  // Without a server the outbox fills and nothing is sent: the station's
  // thread does the same work.
  const std::string lineUrl =
      postgres.empty() ? "postgresql:///none?host=" + (base / "no-server").string() : postgres;
  bool ok = StationRun(base, "file only", stationRounds, "") &&
            StationRun(base,
                       postgres.empty() ? "file and outbox (no server)"
                                        : "file and outbox, sent to the server",
                       stationRounds, lineUrl) &&
            RecordAttempts((base / "attempts.db").string(), attempts) &&
            Fill((base / "yield.db").string(), rows) && TimeYield((base / "yield.db").string());
#if KESTRAVA_HAVE_LIBPQ
  if (ok && !postgres.empty()) ok = TimeSending(base, postgres, send);
#endif
  if (postgres.empty()) std::printf("sending to PostgreSQL: left out (no --postgres URL)\n");
  std::filesystem::remove_all(base);
  return ok ? 0 : 1;
}
