// The progress lines, one per port: transfer rate and time left, smoothed so
// that they do not jump with every block and decaying while a device keeps
// the host waiting, and the lines' text, fitted to the terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// One port's progress.
struct ProgressFigures {
  std::string port;   // leads the line when several ports are drawn; "" for none
  int64_t acked = 0;  // image bytes the device acknowledged
  int64_t total = 0;  // the image's bytes; 0 until known
  int64_t blocksAcked = 0;
  int64_t blocksTotal = 0;    // 0: not known, not shown
  bool transferring = false;  // the device greeted and blocks are going out
  std::string ended;          // "" while the update runs; then "done" or why it failed
  Waiting waiting = Waiting::None;
  double waitingSeconds = 0;
  double waitLimitSeconds = 0;  // when the wait gives up; 0 for never
  int64_t noiseBytes = 0;       // came while waiting for the greeting, none of them it
  double bytesPerSecond = 0;
  std::optional<double> secondsLeft;
};

// e.g. " 45%  12345/27000 bytes  blocks 30/64  3.1 kB/s  0:05 left", led by
// the port when it is given. With `columns` > 0 the line is at most
// columns - 1 characters (a line that fills the last column makes some
// terminals wrap): the least useful parts go first (blocks, the rate, bytes,
// the time left, then what the host waits for), the port and the percentage
// never, and what is still too long is cut.
std::string ProgressLine(const ProgressFigures& figures, int columns = 0);

// The ports' lines, one each (so that no port is hidden in a total: one that
// stalls is seen to stall), kept to `rows` - 1 when `rows` > 0: a block of
// lines taller than the terminal could not be drawn over in place. The
// ports that do not fit are counted on the last line instead.
std::vector<std::string> FitToRows(std::vector<std::string> lines, int columns, int rows);

// "0:05", "12:34", "1:02:03"; "--:--" when unknown.
std::string Duration(std::optional<double> seconds);

}  // namespace kestrava::cli
