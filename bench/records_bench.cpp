// The records' cost: the time an attempt spends being recorded (its row
// written at the start and completed at the end), and records --yield over
// a file of many attempts.
//   kestrava-bench-records [--attempts N] [--rows N] [--dir DIR]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "records/RecordStore.h"

namespace {

using namespace kestrava::records;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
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
  double sum = 0;
  for (const double ms : each) sum += ms;
  std::printf(
      "recording, per attempt (start + end), %d attempts: mean %.3f ms, median %.3f ms, "
      "p99 %.3f ms, max %.3f ms\n",
      count, sum / count, Percentile(each, 0.5), Percentile(each, 0.99),
      *std::max_element(each.begin(), each.end()));
  return true;
}

// Rows as a line of 4 stations makes them over 30 days: 8 lots, a tenth
// failing, and a device that failed tried once more.
bool Fill(const std::string& path, int rows) {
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
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
      std::to_string(rows) +
      ") INSERT INTO attempts (id, station, slot, port, lot, state, started_ms, ended_ms, "
      "serial, version, identity, image_path, image_sha256, sent_sha256, result, exit_code, "
      "program_version, owner_pid, owner_boot) "
      "SELECT printf('%032x', i), 'station-' || (i % 4), 'slot', 'port', 'lot-' || (i % 8), "
      "'ended', 1765843200000 + i * 2592, 1765843200000 + i * 2592 + 60000, "
      "'KV' || (i - (i % 10 = 9)), '3.0.1', x'00', '/fw', 'aa', 'bb', "
      "CASE WHEN i % 10 = 8 THEN 'no-device' ELSE 'succeeded' END, 0, '3.0.0', 1, 'b' FROM n";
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The records' cost", "kestrava-bench-records"};
  int attempts = 2000;
  int rows = 1000000;
  std::string dir = std::filesystem::temp_directory_path().string();
  app.add_option("--attempts", attempts, "Attempts recorded one by one")
      ->check(CLI::PositiveNumber);
  app.add_option("--rows", rows, "Rows in the file that --yield sums up")
      ->check(CLI::PositiveNumber);
  app.add_option("--dir", dir, "Where the files go (removed at the end)");
  CLI11_PARSE(app, argc, argv);
  const auto base =
      std::filesystem::path(dir) / ("kestrava-bench-records-" + std::to_string(getpid()));
  std::filesystem::create_directories(base);
  const bool ok = RecordAttempts((base / "attempts.db").string(), attempts) &&
                  Fill((base / "yield.db").string(), rows) &&
                  TimeYield((base / "yield.db").string());
  std::filesystem::remove_all(base);
  return ok ? 0 : 1;
}
