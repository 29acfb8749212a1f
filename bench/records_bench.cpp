// The records' cost:
//   - the station's thread: a real Station (in this process) flashing a
//     simulated fleet, its records sink timed call by call against the
//     station's own output (the view), which it tells of every attempt too;
//     with the file alone, and with the outbox for a line's database;
//   - the time an attempt spends being recorded through the store alone;
//   - the same two without the yield summary the file keeps as attempts
//     are written (its triggers dropped): what the summary costs;
//   - records --yield over a file of many attempts, from the summary and
//     from the attempts themselves, and the migration that builds the
//     summary in a file of an older schema;
//   - with --postgres URL: sending many waiting attempts to PostgreSQL, in
//     batches of one transaction, against one INSERT per attempt;
//   - `kestrava-cli records --json` over a file of many attempts (and with
//     --postgres, over a line's database of many): its first line, its end
//     and its peak memory, against the same over one attempt.
//   kestrava-bench-records [--station-rounds N] [--attempts N] [--rows N] [--send N]
//                          [--list-rows N] [--line-rows N] [--postgres URL] [--dir DIR]
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>

#include "attempt/AttemptRecords.h"
#include "attempt/StationRecords.h"
#include "cli/Output.h"
#include "cli/StationOutput.h"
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

// Per attempt: the time of its AttemptStarted plus its AttemptEnded call
// (and of its AttemptRunning calls, where they are forwarded).
class CallTimes {
 public:
  void Started(int64_t attempt, double ms) { At(attempt) += ms; }
  void Running(int64_t attempt, double ms) { At(attempt) += ms; }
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

// The records sink, timed on the station's thread. Without `asItHappens`
// it is told only of each attempt's start and end, as the records were
// written before the rows followed the update (the greeting, the bytes
// acknowledged): that baseline, in the same run.
class TimedSink final : public station::AttemptSink {
 public:
  TimedSink(station::AttemptSink& inner, CallTimes& times, bool asItHappens)
      : inner_(inner), times_(times), asItHappens_(asItHappens) {}
  void AttemptStarted(const station::Attempt& a) override {
    const auto t0 = Clock::now();
    inner_.AttemptStarted(a);
    times_.Started(a.number, Ms(Clock::now() - t0));
  }
  void AttemptRunning(const station::Attempt& a) override {
    if (!asItHappens_) return;
    const auto t0 = Clock::now();
    inner_.AttemptRunning(a);
    times_.Running(a.number, Ms(Clock::now() - t0));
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
  const bool asItHappens_;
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
  void FolderChanged(const station::FolderStatus& f) override { inner_.FolderChanged(f); }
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

// Runs `sql` on the file at `path`; false with SQLite's words on stderr.
bool ExecOn(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) std::fprintf(stderr, "%s: %s\n", path.c_str(), message);
  sqlite3_free(message);
  sqlite3_close(db);
  return rc == SQLITE_OK;
}

constexpr const char* kDropSummaryTriggers =
    "DROP TRIGGER yield_before_insert; DROP TRIGGER yield_after_insert;"
    "DROP TRIGGER yield_before_update; DROP TRIGGER yield_after_update;"
    "DROP TRIGGER yield_before_delete; DROP TRIGGER yield_after_delete;";

// A new records file at `path`; `summary` false: without the triggers that
// keep the yield summary, so that writing costs what it did before it.
bool NewFile(const std::string& path, bool summary) {
  RecordStore store;
  std::string error;
  if (!store.Open(path, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  return summary || ExecOn(path, kDropSummaryTriggers);
}

// How a station run's devices and records behave.
struct RunShape {
  bool asItHappens = true;  // the rows follow the update (the greeting, bytes)
  int baud = 0;             // > 0: the devices take a real line's time
  std::vector<int> payloads{std::vector<int>(8, 64)};  // the image's blocks
  std::vector<double>* durations = nullptr;            // each attempt's time, start to end
  std::vector<double>* bytesPerSecond = nullptr;       // each attempt's image bytes a second
};

// A station run: 16 simulated devices, each arriving `rounds` times, into
// the records at `local` (and `url`'s outbox, when given).
bool StationRun(const std::filesystem::path& dir, const std::string& label, int rounds,
                const std::string& url, bool summary, std::vector<double>* perAttempt,
                const RunShape& shape = {}) {
  const std::filesystem::path slots = dir / ("slots-" + label);
  std::filesystem::create_directories(slots);
  const std::string imagePath = (dir / "fw.hex").string();
  std::ofstream(imagePath) << testing::ImageText(shape.payloads);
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

  attempt::AttemptRecords records;
  std::string error;
  const std::string local = (dir / ("records-" + label + ".db")).string();
  if (!NewFile(local, summary)) return false;
  if (!records.Open({url.empty() ? local : url, url.empty() ? "" : local}, "bench", "", &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  records.SetImage({imagePath, report.reading.sha256, report.imageSha256});
  std::mutex sayMutex;
  std::string said;
  attempt::StationRecords recorder(records, [&](const std::string& text) {
    std::lock_guard lock(sayMutex);
    said += text + "\n";
  });
  CallTimes recordTimes;
  TimedSink timedRecorder(recorder, recordTimes, shape.asItHappens);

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
    d.script.baud = shape.baud;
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
  perAttempt->insert(perAttempt->end(), recording.begin(), recording.end());
  if (shape.durations) {
    shape.durations->insert(shape.durations->end(), timedRecorder.durations().begin(),
                            timedRecorder.durations().end());
  }
  if (shape.bytesPerSecond) {
    for (const double ms : timedRecorder.durations()) {
      shape.bytesPerSecond->push_back(image->size / (ms / 1000));
    }
  }
  return true;
}

bool RecordAttempts(const std::string& path, int count, bool summary,
                    std::vector<double>* perAttempt) {
  RecordStore store;
  std::string error;
  if (!NewFile(path, summary) || !store.Open(path, &error)) {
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
  std::printf("the store alone, per attempt (start + end), %d attempts, %s: %s\n", count,
              summary ? "with the summary" : "without the summary (the baseline)",
              Figures(each).c_str());
  perAttempt->insert(perAttempt->end(), each.begin(), each.end());
  return true;
}

// Rows as a line of 4 stations makes them over 30 days: 8 lots, a tenth
// failing, and a device that failed tried once more. `queued`: each waits
// in the outbox too. Written without the summary's triggers, which the
// file does not have then.
bool Fill(const std::string& path, int rows, bool queued = false) {
  if (!NewFile(path, false)) return false;
  std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
      std::to_string(rows) +
      ") INSERT INTO attempts (id, station, slot, port, lot, state, started_ms, ended_ms, "
      "serial, version, identity, image_path, image_sha256, sent_sha256, result, exit_code, "
      "program_version, owner_pid, owner_boot) "
      "SELECT printf('%032x', i), 'station-' || (i % 4), 'slot', 'port', 'lot-' || (i % 8), "
      "'ended', 1765843200000 + i * 2592, 1765843200000 + i * 2592 + 60000, "
      "CAST('KV' || (i - (i % 10 = 9)) AS BLOB), CAST('3.0.1' AS BLOB), x'00', '/fw', 'aa', 'bb', "
      "CASE WHEN i % 10 = 8 THEN 'no-device' ELSE 'succeeded' END, 0, '3.0.0', 1, 'b' FROM n;";
  if (queued) sql += "INSERT INTO outbox (attempt_id, queued_ms) SELECT id, 0 FROM attempts;";
  const auto t0 = Clock::now();
  const bool filled = ExecOn(path, sql);
  std::printf("filled %d rows in %.0f ms\n", rows, Ms(Clock::now() - t0));
  return filled;
}

// The filled file as the schema before the summary left it, brought up to
// date the way a station's first start does it.
bool Migrate(const std::string& path) {
  if (!ExecOn(path,
              "DROP TABLE yield_summary; DROP VIEW attempts_readable;"
              "UPDATE attempts SET serial = CAST(serial AS TEXT), version = CAST(version AS TEXT);"
              "UPDATE schema_version SET version = 3")) {
    return false;
  }
  RecordStore store;
  std::string error;
  const auto t0 = Clock::now();
  if (!store.Open(path, &error) || store.SchemaVersion() != kSchemaVersion) {
    std::fprintf(stderr, "migration: %s\n", error.c_str());
    return false;
  }
  std::printf(
      "the migrations that build the summary from the rows and keep the device's "
      "bytes as blobs: %.0f ms\n",
      Ms(Clock::now() - t0));
  return true;
}

// --yield as `records --yield` runs it (the file opened to be read, the
// query), 5 times from the summary and 5 from the attempts, in turns. Both
// must give the same rows.
bool TimeYield(const std::string& path) {
  struct Way {
    const char* name;
    bool (RecordStore::*yield)(const AttemptFilter&, std::vector<YieldRow>*, std::string*);
    std::vector<double> runs;
    std::vector<double>
        cpu;  // this process's processor time: what a loaded machine does not inflate
    std::vector<YieldRow> rows;
  };
  Way ways[] = {{"from the summary", &RecordStore::YieldFromSummary, {}, {}, {}},
                {"from the attempts (the baseline)", &RecordStore::YieldFromAttempts, {}, {}, {}}};
  for (int i = 0; i < 5; ++i) {
    for (Way& way : ways) {
      RecordStore store;
      std::string error;
      const auto t0 = Clock::now();
      const std::clock_t c0 = std::clock();
      std::vector<YieldRow> rows;
      if (!store.Open(path, &error, true) || !(store.*way.yield)({}, &rows, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
      }
      way.runs.push_back(Ms(Clock::now() - t0));
      way.cpu.push_back(1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
      way.rows = std::move(rows);
    }
  }
  auto same = [](const YieldRow& a, const YieldRow& b) {
    return a.station == b.station && a.lot == b.lot && a.day == b.day && a.passed == b.passed &&
           a.failed == b.failed && a.interrupted == b.interrupted && a.running == b.running &&
           a.devices == b.devices && a.firstPassDevices == b.firstPassDevices;
  };
  if (!std::equal(ways[0].rows.begin(), ways[0].rows.end(), ways[1].rows.begin(),
                  ways[1].rows.end(), same)) {
    std::fprintf(stderr, "yield: the summary and the attempts disagree\n");
    return false;
  }
  for (const Way& way : ways) {
    std::printf(
        "yield %s (%zu groups), open + query, 5 runs: best %.1f ms, median %.1f ms; "
        "processor time best %.1f ms, median %.1f ms\n",
        way.name, way.rows.size(), *std::min_element(way.runs.begin(), way.runs.end()),
        Percentile(way.runs, 0.5), *std::min_element(way.cpu.begin(), way.cpu.end()),
        Percentile(way.cpu, 0.5));
  }
  std::printf("  ratio summary / attempts: best %.4f, median %.4f\n",
              *std::min_element(ways[0].runs.begin(), ways[0].runs.end()) /
                  *std::min_element(ways[1].runs.begin(), ways[1].runs.end()),
              Percentile(ways[0].runs, 0.5) / Percentile(ways[1].runs, 0.5));
  return true;
}

// One run of `kestrava-cli records --json --records WHERE`, its output read
// and thrown away as a pipe's reader would.
struct ListingRun {
  double firstLineMs = 0;
  double totalMs = 0;
  long peakKiB = 0;  // the program's peak resident memory
  std::size_t lines = 0;
};

bool RunListing(const std::string& where, ListingRun* run) {
  int out[2];
  if (pipe(out) != 0) return false;
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(KESTRAVA_CLI_PATH, KESTRAVA_CLI_PATH, "records", "--json", "--records", where.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char buffer[1 << 16];
  bool first = true;
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
    const std::size_t lines = static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
    if (first && lines > 0) {
      run->firstLineMs = Ms(Clock::now() - t0);
      first = false;
    }
    run->lines += lines;
  }
  close(out[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  run->totalMs = Ms(Clock::now() - t0);
  run->peakKiB = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "records --json --records %s: exit status %d\n", where.c_str(), status);
    return false;
  }
  return true;
}

// The listing of `many` (rows) against the listing of `one` (a single row),
// 3 runs each, in turns.
bool TimeListing(const char* what, const std::string& many, std::size_t rows,
                 const std::string& one) {
  std::vector<double> first, total, oneTotal;
  long peak = 0;
  long onePeak = 0;
  for (int i = 0; i < 3; ++i) {
    ListingRun big;
    ListingRun small;
    if (!RunListing(many, &big) || !RunListing(one, &small)) return false;
    if (big.lines != rows || small.lines != 1) {
      std::fprintf(stderr, "records --json: %zu and %zu lines, not %zu and 1\n", big.lines,
                   small.lines, rows);
      return false;
    }
    first.push_back(big.firstLineMs);
    total.push_back(big.totalMs);
    oneTotal.push_back(small.totalMs);
    peak = std::max(peak, big.peakKiB);
    onePeak = std::max(onePeak, small.peakKiB);
  }
  std::printf(
      "records --json %s, %zu attempts, 3 runs: first line best %.1f ms, median %.1f ms; "
      "whole listing median %.0f ms (%.2f us an attempt); peak memory %.1f MiB\n"
      "  the same program over a file of 1 attempt (the baseline): whole run median %.1f ms, peak "
      "memory %.1f MiB\n"
      "  ratio peak memory many / one: %.2f; first line / the baseline's whole run: %.2f\n",
      what, rows, *std::min_element(first.begin(), first.end()), Percentile(first, 0.5),
      Percentile(total, 0.5), 1000.0 * Percentile(total, 0.5) / static_cast<double>(rows),
      static_cast<double>(peak) / 1024.0, Percentile(oneTotal, 0.5),
      static_cast<double>(onePeak) / 1024.0,
      static_cast<double>(peak) / static_cast<double>(onePeak),
      Percentile(first, 0.5) / Percentile(oneTotal, 0.5));
  return true;
}

#if KESTRAVA_HAVE_LIBPQ
// A line's database of `rows` attempts, made by the server itself.
bool FillLine(const std::string& url, int rows) {
  LineDatabase line(url);
  std::string error;
  const MonoTime deadline = AfterMillis(MonoNow(), 600000);
  if (!line.Open(true, deadline, &error)) {
    std::fprintf(stderr, "--postgres: %s\n", error.c_str());
    return false;
  }
  PGconn* conn = PQconnectdb(url.c_str());
  const auto t0 = Clock::now();
  PGresult* done = PQexec(
      conn, ("TRUNCATE attempts; INSERT INTO attempts (id, station, slot, port, lot, try_number, "
             "state, started_ms, ended_ms, serial, version, identity, image_path, image_sha256, "
             "sent_sha256, result, exit_code, bytes, total_bytes, blocks, total_blocks, "
             "negative_replies, already_flashed, skipped, program_version) "
             "SELECT lpad(to_hex(i), 32, '0'), 'station-' || (i % 4), 'slot', 'port', "
             "'lot-' || (i % 8), 1, 'ended', 1765843200000 + i * 2592, "
             "1765843200000 + i * 2592 + 60000, convert_to('KV' || i, 'UTF8'), "
             "'\\x332e302e31'::bytea, '\\x00'::bytea, '/fw', 'aa', 'bb', 'succeeded', 0, 0, 0, "
             "0, 0, 0, false, false, '3.0.0' FROM generate_series(0::bigint, " +
             std::to_string(rows - 1) + ") AS i; ANALYZE attempts")
                .c_str());
  const bool ok = PQresultStatus(done) == PGRES_COMMAND_OK;
  if (!ok) std::fprintf(stderr, "filling the line: %s", PQerrorMessage(conn));
  PQclear(done);
  PQfinish(conn);
  std::printf("filled the line's database with %d rows in %.0f ms\n", rows, Ms(Clock::now() - t0));
  return ok;
}
#endif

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
  int listRows = 1000000;
  app.add_option("--list-rows", listRows, "Rows in the file that records --json lists");
  int lineRows = 1000000;
  app.add_option("--line-rows", lineRows, "Rows in --postgres that records --json lists");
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
  // Without the summary and with it, in the order without, with, with,
  // without, so that a machine getting busier or quieter weighs on both.
  std::vector<double> stationWithout, stationWith, storeWithout, storeWith, outbox;
  bool ok = true;
  int run = 0;
  for (const bool summary : {false, true, true, false}) {
    const std::string label =
        std::string("file only, ") +
        (summary ? "with the summary" : "without the summary (the baseline)") + ", run " +
        std::to_string(++run);
    ok = ok && StationRun(base, label, stationRounds, "", summary,
                          summary ? &stationWith : &stationWithout);
  }
  // The rows written as the update goes (the greeting, the bytes at most
  // once a second) against start and end only, in the order without, with,
  // with, without: on short attempts, and at 38400 baud with an image that
  // takes about 3.5 s, where the writes while it flashes happen.
  for (const bool atBaud : {false, true}) {
    std::vector<double> recordingWithout, recordingWith, timeWithout, timeWith, rateWithout,
        rateWith;
    for (const bool asItHappens : {false, true, true, false}) {
      RunShape shape;
      shape.asItHappens = asItHappens;
      shape.durations = asItHappens ? &timeWith : &timeWithout;
      shape.bytesPerSecond = asItHappens ? &rateWith : &rateWithout;
      if (atBaud) {
        shape.baud = 38400;
        shape.payloads = std::vector<int>(32, 400);  // 12864 bytes
      }
      const std::string label = std::string(atBaud ? "38400 baud, " : "") +
                                (asItHappens ? "rows as it happens" : "start and end only") +
                                ", run " + std::to_string(++run);
      ok = ok && StationRun(base, label, atBaud ? 1 : stationRounds, "", true,
                            asItHappens ? &recordingWith : &recordingWithout, shape);
    }
    if (!ok) break;
    std::printf(
        "rows as it happens against start and end only (the baseline)%s, 2 runs each:\n"
        "  recording on the station's thread per attempt: with %s\n    without %s\n"
        "  an attempt, start to end: median %.2f ms with, %.2f ms without, ratio %.3f "
        "(means %.3f)\n"
        "  image bytes a second per attempt: median %.0f with, %.0f without, ratio %.3f\n",
        atBaud ? ", 16 devices at 38400 baud, 12864 bytes each" : "",
        Figures(recordingWith).c_str(), Figures(recordingWithout).c_str(),
        Percentile(timeWith, 0.5), Percentile(timeWithout, 0.5),
        Percentile(timeWith, 0.5) / Percentile(timeWithout, 0.5),
        Mean(timeWith) / Mean(timeWithout), Percentile(rateWith, 0.5), Percentile(rateWithout, 0.5),
        Percentile(rateWith, 0.5) / Percentile(rateWithout, 0.5));
  }
  ok = ok && StationRun(base,
                        postgres.empty() ? "file and outbox (no server), with the summary"
                                         : "file and outbox, sent to the server, with the summary",
                        stationRounds, lineUrl, true, &outbox);
  for (const bool summary : {false, true, true, false}) {
    ok = ok && RecordAttempts((base / ("attempts-" + std::to_string(++run) + ".db")).string(),
                              attempts, summary, summary ? &storeWith : &storeWithout);
  }
  if (ok) {
    for (const auto& [where, without, with] :
         {std::tuple{"on the station's thread (file only)", &stationWithout, &stationWith},
          std::tuple{"in the store alone", &storeWithout, &storeWith}}) {
      std::printf(
          "the summary's cost %s, per attempt, 2 runs each:\n  without: %s\n  with:    %s\n"
          "  with - without: median %+.3f ms, mean %+.3f ms; ratio with / without: median "
          "%.2f, mean %.2f\n",
          where, Figures(*without).c_str(), Figures(*with).c_str(),
          Percentile(*with, 0.5) - Percentile(*without, 0.5), Mean(*with) - Mean(*without),
          Percentile(*with, 0.5) / Percentile(*without, 0.5), Mean(*with) / Mean(*without));
    }
  }
  ok = ok && Fill((base / "yield.db").string(), rows) && Migrate((base / "yield.db").string()) &&
       TimeYield((base / "yield.db").string());
  ok = ok && Fill((base / "list.db").string(), listRows) && Fill((base / "one.db").string(), 1) &&
       TimeListing("from a file", (base / "list.db").string(), static_cast<std::size_t>(listRows),
                   (base / "one.db").string());
#if KESTRAVA_HAVE_LIBPQ
  if (ok && !postgres.empty()) ok = TimeSending(base, postgres, send);
  if (ok && !postgres.empty()) {
    ok = FillLine(postgres, lineRows) &&
         TimeListing("from a line's database", postgres, static_cast<std::size_t>(lineRows),
                     (base / "one.db").string());
  }
#endif
  if (postgres.empty()) std::printf("sending to PostgreSQL: left out (no --postgres URL)\n");
  std::filesystem::remove_all(base);
  return ok ? 0 : 1;
}
