/*
 * Smooths a port's transfer rate and turns its figures into text that fits the terminal. RateMeter
 * changes its state only in Sample; the queries that take a time compute a decayed value without
 * storing it, so asking often does not alter the rate. Their time must count from the same fixed
 * point as Sample's. ProgressLine formats the rate and time left it is handed and asks no meter
 * itself, and FitToRows works on finished lines.
 */
#include "cli/Progress.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "cli/GreetingWatch.h"
#include "update/UpdateModel.h"

namespace kestrava::cli {

void RateMeter::Sample(double seconds, int64_t acked) {
  // The first sample only sets the baseline, since a rate needs two points.
  if (!started_) {
    started_ = true;
    lastSeconds_ = seconds;
    lastAcked_ = acked;
    return;
  }
  // Leaving the baseline alone here makes the next block's rate cover the whole wait since the
  // last gain.
  if (acked <= lastAcked_) return;  // still on the same block
  const double dt = seconds - lastSeconds_;
  if (dt <= 0) return;
  const double rate = static_cast<double>(acked - lastAcked_) / dt;
  if (rate_ == 0) {
    rate_ = rate;
  } else {
    // Exponential smoothing by elapsed time, so that a burst of small blocks
    // weighs no more than one big block taking as long.
    const double weight = 1.0 - std::exp(-dt / kSmoothingSeconds);
    // After 3 s the weight is about 0.63, so a rate of 1000 that meets 2000 becomes about 1632.
    rate_ += weight * (rate - rate_);
  }
  lastSeconds_ = seconds;
  lastAcked_ = acked;
}

std::optional<double> RateMeter::SecondsLeft(int64_t remaining) const {
  if (rate_ <= 0) return std::nullopt;
  return static_cast<double>(remaining > 0 ? remaining : 0) / rate_;
}

double RateMeter::BytesPerSecondAt(double seconds, int64_t inFlight) const {
  const double waited = seconds - lastSeconds_;
  if (rate_ <= 0 || waited <= 0) return rate_;
  const double ifNow = static_cast<double>(inFlight > 0 ? inFlight : 0) / waited;
  // With a rate of 1000 and 1000 bytes in flight, a wait of 0.5 s gives 2000 and changes nothing;
  // 3 s gives 333, and the result sinks to about 579.
  if (ifNow >= rate_) return rate_;
  const double weight = 1.0 - std::exp(-waited / kSmoothingSeconds);
  return rate_ + weight * (ifNow - rate_);
}

std::optional<double> RateMeter::SecondsLeftAt(double seconds, int64_t remaining,
                                               int64_t inFlight) const {
  const double rate = BytesPerSecondAt(seconds, inFlight);
  if (rate <= 0) return std::nullopt;
  return static_cast<double>(remaining > 0 ? remaining : 0) / rate;
}

std::string Duration(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return "--:--";
  // Rounding up before the format is chosen shows 0.2 s as 0:01 and 3599.5 s as 1:00:00.
  const auto total = static_cast<long long>(std::ceil(*seconds));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

namespace {

struct Part {
  std::string text;
  int keep;  // the higher, the longer it stays when the line is too wide
};

std::string Rate(double bytesPerSecond) {
  char text[32];
  if (bytesPerSecond <= 0) return "-- B/s";
  if (bytesPerSecond >= 1000) {
    std::snprintf(text, sizeof text, "%.1f kB/s", bytesPerSecond / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
  }
  return text;
}

// "160", "2.5": a limit in seconds as it was set.
std::string Seconds(double seconds) {
  char text[32];
  const double whole = std::round(seconds);
  // A value within 0.05 of a whole number drops its decimal: 2.96 prints as 3, while 2.5 stays
  // 2.5.
  std::snprintf(text, sizeof text, std::fabs(seconds - whole) < 0.05 ? "%.0f" : "%.1f", seconds);
  return text;
}

std::string Joined(const std::vector<Part>& parts) {
  std::string line;
  for (const Part& p : parts) {
    if (p.text.empty()) continue;
    if (!line.empty()) line += "  ";
    line += p.text;
  }
  return line;
}

}  // namespace

std::string ProgressLine(const ProgressFigures& f, int columns) {
  constexpr int kNeverDropped = 9;
  char text[64];
  std::snprintf(text, sizeof text, "%3d%%", Percent(f.acked, f.total));
  std::vector<Part> parts;
  if (!f.port.empty()) parts.push_back({f.port, kNeverDropped});
  parts.push_back({text, kNeverDropped});
  parts.push_back({std::to_string(f.acked) + "/" + std::to_string(f.total) + " bytes", 4});
  if (f.blocksTotal > 0) {
    parts.push_back(
        {"blocks " + std::to_string(f.blocksAcked) + "/" + std::to_string(f.blocksTotal), 1});
  }
  if (!f.ended.empty()) {
    parts.push_back({f.ended, 8});
  } else {
    std::string waited = std::to_string(static_cast<long long>(f.waitingSeconds)) + " s";
    if (f.waitLimitSeconds > 0) waited += " of " + Seconds(f.waitLimitSeconds) + " s";
    if (f.waiting == Waiting::Device) {
      parts.push_back({"waiting for the device " + waited, 8});
    } else if (f.waiting == Waiting::Reply) {
      parts.push_back({"waiting for a reply " + waited, 8});
    } else if (!f.transferring) {
      parts.push_back({"waiting for the device", 8});
    }
    if (f.waiting == Waiting::Device && f.noiseBytes > 0) {
      parts.push_back({NoGreetingText(f.noiseBytes), 8});
    }
    if (f.transferring) {
      parts.push_back({Rate(f.bytesPerSecond), 3});
      parts.push_back({Duration(f.secondsLeft) + " left", 5});
    }
  }
  std::string line = Joined(parts);
  if (columns <= 0) return line;
  const auto width = static_cast<std::size_t>(columns - 1);
  // Drop the least useful part until the line fits.
  while (line.size() > width) {
    auto least = parts.end();
    for (auto it = parts.begin(); it != parts.end(); ++it) {
      // Cleared parts are skipped, so each pass removes another one and the loop ends. On equal
      // keep values the earlier part goes first: the waiting text before the noise text.
      if (!it->text.empty() && it->keep < kNeverDropped &&
          (least == parts.end() || it->keep < least->keep)) {
        least = it;
      }
    }
    if (least == parts.end()) break;
    least->text.clear();
    line = Joined(parts);
  }
  // Only the port and the percentage can be left here, and cutting from the end takes the
  // percentage first.
  if (line.size() > width) line.resize(width);
  return line;
}

std::vector<std::string> FitToRows(std::vector<std::string> lines, int columns, int rows) {
  if (rows <= 1 || lines.size() < static_cast<std::size_t>(rows)) return lines;
  // Of 24 lines on 24 rows, 22 stay and the last one counts 2 more, 23 in all. A single row
  // returned above, as rows - 2 would become a huge unsigned number.
  const std::size_t shown = static_cast<std::size_t>(rows - 2);
  std::string more = "... and " + std::to_string(lines.size() - shown) + " more ports";
  if (columns > 0 && more.size() >= static_cast<std::size_t>(columns)) more.resize(columns - 1);
  lines.resize(shown);
  lines.push_back(more);
  return lines;
}

}  // namespace kestrava::cli
