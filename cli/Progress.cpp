#include "cli/Progress.h"

#include <cmath>
#include <cstdio>

namespace kestrava::cli {

void RateMeter::Sample(double seconds, int64_t acked) {
  if (!started_) {
    started_ = true;
    lastSeconds_ = seconds;
    lastAcked_ = acked;
    return;
  }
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
    rate_ += weight * (rate - rate_);
  }
  lastSeconds_ = seconds;
  lastAcked_ = acked;
}

std::optional<double> RateMeter::SecondsLeft(int64_t remaining) const {
  if (rate_ <= 0) return std::nullopt;
  return static_cast<double>(remaining > 0 ? remaining : 0) / rate_;
}

std::string Duration(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return "--:--";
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

std::string ProgressLine(const ProgressFigures& f) {
  const long long percent = f.total > 0 ? f.acked * 100 / f.total : 0;
  char text[160];
  int n = std::snprintf(text, sizeof text, "%3lld%%  %lld/%lld bytes", percent,
                        static_cast<long long>(f.acked), static_cast<long long>(f.total));
  std::string line = f.ports > 1 ? std::to_string(f.ports) + " ports " : "";
  line.append(text, static_cast<std::size_t>(n));
  if (f.blocksTotal > 0) {
    line += "  blocks " + std::to_string(f.blocksAcked) + "/" + std::to_string(f.blocksTotal);
  }
  if (!f.transferring) {
    line += "  waiting for the device";
    return line;
  }
  if (f.bytesPerSecond <= 0) {
    n = std::snprintf(text, sizeof text, "  -- B/s");
  } else if (f.bytesPerSecond >= 1000) {
    n = std::snprintf(text, sizeof text, "  %.1f kB/s", f.bytesPerSecond / 1000);
  } else {
    n = std::snprintf(text, sizeof text, "  %.0f B/s", f.bytesPerSecond);
  }
  line.append(text, static_cast<std::size_t>(n));
  line += "  " + Duration(f.secondsLeft) + " left";
  return line;
}

}  // namespace kestrava::cli
