// The progress line: transfer rate and time left, smoothed so that they do
// not jump with every block and decaying while a device keeps the host
// waiting, and the line's text, fitted to the terminal's width.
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
  // The rate at `seconds` with `inFlight` bytes sent but not acknowledged
  // since the last sample that moved: were they acknowledged right now, the
  // rate over the wait would be inFlight / wait. Taken into the smoothed
  // rate whenever it is lower, so that the rate sinks (and the time left
  // grows) the longer the device keeps the host waiting, instead of
  // standing still. Never above BytesPerSecond().
  double BytesPerSecondAt(double seconds, int64_t inFlight) const;
  // Time left for `remaining` bytes at BytesPerSecondAt, if there is a rate.
  std::optional<double> SecondsLeftAt(double seconds, int64_t remaining, int64_t inFlight) const;

 private:
  static constexpr double kSmoothingSeconds = 3.0;
  bool started_ = false;
  double lastSeconds_ = 0;
  int64_t lastAcked_ = 0;
  double rate_ = 0;
};

// What the host waits for, when it waits long enough to say so.
enum class Waiting { None, Device, Reply };

struct ProgressFigures {
  int ports = 1;
  int portsDone = 0;    // ended, one way or the other (several ports only)
  int portsFailed = 0;  // of those, not updated
  int64_t acked = 0;    // bytes acknowledged, over all ports
  int64_t settled = 0;  // acknowledged, plus what a port that ended will not send
  int64_t total = 0;    // every port's image bytes; never shrinks
  int64_t blocksAcked = 0;
  int64_t blocksTotal = 0;  // 0: not known, not shown
  bool transferring = false;
  Waiting waiting = Waiting::None;
  double waitingSeconds = 0;
  double bytesPerSecond = 0;
  std::optional<double> secondsLeft;
};

// e.g. "2 ports: 1 done, 1 failed  45%  12345/27000 bytes  blocks 30/64
// 3.1 kB/s  0:05 left". The percentage is settled / total, so it never
// goes back when a port gives up. With `columns` > 0 the line is at most
// columns - 1 characters (a line that fills the last column makes some
// terminals wrap): the least useful parts go first (blocks, ports, bytes,
// rate and time left, the waiting note), the percentage last.
std::string ProgressLine(const ProgressFigures& figures, int columns = 0);

// "0:05", "12:34", "1:02:03"; "--:--" when unknown.
std::string Duration(std::optional<double> seconds);

}  // namespace kestrava::cli
