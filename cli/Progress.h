// The progress line: transfer rate and time left, smoothed so that they do
// not jump with every block, and the line's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrava::cli {

// One port's rate. Acknowledgements come a block at a time, so the rate is
// taken from block to block and smoothed over a few seconds.
class RateMeter {
 public:
  // `seconds` since any fixed point; `acked` bytes acknowledged by then.
  void Sample(double seconds, int64_t acked);
  // Bytes per second; 0 until a block has been acknowledged.
  double BytesPerSecond() const { return rate_; }
  // Time left for `remaining` bytes at the smoothed rate, if there is one.
  std::optional<double> SecondsLeft(int64_t remaining) const;

 private:
  static constexpr double kSmoothingSeconds = 3.0;
  bool started_ = false;
  double lastSeconds_ = 0;
  int64_t lastAcked_ = 0;
  double rate_ = 0;
};

struct ProgressFigures {
  int ports = 1;
  int64_t acked = 0;  // bytes, over all ports
  int64_t total = 0;
  int64_t blocksAcked = 0;
  int64_t blocksTotal = 0;  // 0: not known, not shown
  bool transferring = false;
  double bytesPerSecond = 0;
  std::optional<double> secondsLeft;
};

// e.g. " 45%  12345/27000 bytes  blocks 30/64  3.1 kB/s  0:05 left"
std::string ProgressLine(const ProgressFigures& figures);

// "0:05", "12:34", "1:02:03"; "--:--" when unknown.
std::string Duration(std::optional<double> seconds);

}  // namespace kestrava::cli
