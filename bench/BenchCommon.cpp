/*
 * Turns block sizes into length-prefixed test images, times their exchange over a pseudo-terminal
 * and reduces samples to single figures. MakeImage writes the prefixes and BlockLengths reads them
 * back; FloorSeconds needs the lengths of the very image it is given, because host and device step
 * through it by those numbers alone. The host runs on the calling thread and the device on a
 * second one, taking turns by one reply byte per block. NullView measures a real update instead,
 * taking its times from the events it is sent.
 */
#include "bench/BenchCommon.h"

#include "update/UpdateCommand.h"

#include <fcntl.h>
#include <poll.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kestrava::bench {

double SecondsSince(Clock::time_point from) {
  return Seconds(from, Clock::now());
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Works on a sorted copy, so the caller's samples keep their order: 4, 1, 3, 2 gives (2 + 3) / 2 =
// 2.5. No samples give 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Max(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The index is cut down, not interpolated, so the result is one of the samples: 0.9 of 10 values
  // gives 0.9 * 9 = 8.1, index 8, the second largest.
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[std::min(at, values.size() - 1)];
}

std::vector<uint8_t> MakeImage(int32_t blockBytes, int32_t totalBytes) {
  std::vector<uint8_t> image;
  image.reserve(static_cast<std::size_t>(totalBytes));
  uint8_t next = 0;
  while (static_cast<int32_t>(image.size()) < totalBytes) {
    const int32_t left = totalBytes - static_cast<int32_t>(image.size());
    // A block needs its two length bytes; a last gap of one byte cannot be
    // filled, so the block before it takes it.
    int32_t length = std::min(blockBytes, left);
    // With a total of 259 and blocks of 258, one byte would be left over, so this block shrinks to
    // 257 and the last one gets the two bytes of a bare length. A block of 2 cannot shrink and
    // grows to 3 instead.
    if (left - length == 1) length = length > 2 ? length - 1 : length + 1;
    const int32_t payload = length - 2;
    image.push_back(static_cast<uint8_t>(payload >> 8));
    image.push_back(static_cast<uint8_t>(payload & 0xFF));
    for (int32_t i = 0; i < payload; ++i) image.push_back(next++);
  }
  return image;
}

std::vector<int32_t> BlockLengths(const std::vector<uint8_t>& image) {
  std::vector<int32_t> lengths;
  // Steps from prefix to prefix; a prefix of 01 00 means 256 payload bytes and a length of 258.
  // The 2 added for the prefix keeps the walk moving even over an empty payload.
  for (std::size_t at = 0; at + 1 < image.size();) {
    const int32_t length = image[at] * 256 + image[at + 1] + 2;
    lengths.push_back(length);
    at += static_cast<std::size_t>(length);
  }
  return lengths;
}

const char* LayoutName(Layout layout) {
  switch (layout) {
    case Layout::Spaced:
      return "spaced \"AB CD\"";
    case Layout::RunTogether:
      return "run-together \"ABCD\"";
    case Layout::OnePerLine:
      return "one per line \"AB\\n\"";
  }
  return "";
}

std::string ImageText(const std::vector<uint8_t>& bytes, Layout layout) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (const uint8_t b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
    if (layout == Layout::Spaced) text += ' ';
    if (layout == Layout::OnePerLine) text += '\n';
  }
  return text;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrava-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, std::string_view text) const {
  const std::string file = path_ + "/" + name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushed here because the stream's destructor would drop a write error unseen, and a benchmark
  // would then run on a cut-off file.
  if (!out.flush()) throw std::runtime_error("cannot write " + file);
  return file;
}

namespace {

bool WriteAll(int fd, const uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* into, std::size_t count, bool pollFirst = false) {
  while (count > 0) {
    pollfd ready{fd, POLLIN, 0};
    if (pollFirst && poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
    const ssize_t n = read(fd, into, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int RepeatsFor(int32_t blockBytes) {
  // Blocks of 258 bytes give 4 repeats and blocks of 4098 give 64; from 2 to 127 bytes the result
  // is 1.
  return blockBytes <= 2 ? 1 : std::max(1, blockBytes / 64);
}

namespace {

// One image over a fresh pair and a fresh device thread, as each update
// opens the port anew and meets a device thread that has just started.
double OneFloorExchange(const std::vector<uint8_t>& image, const std::vector<int32_t>& lengths,
                        const FloorOptions& options) {
  const int32_t baud = options.baud;
  const bool pollFirst = options.pollFirst;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    if (master >= 0) close(master);
    return -1;
  }
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (slave < 0 || tcgetattr(slave, &t) != 0) {
    close(master);
    if (slave >= 0) close(slave);
    return -1;
  }
  // Without raw mode the terminal layer would echo bytes, translate line ends and hold input back
  // until a newline. VMIN 1 and VTIME 0 make read() return as soon as one byte is there.
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(slave, TCSANOW, &t);

  bool deviceOk = true;
  std::thread device([&] {
#ifdef __linux__
    if (baud > 0) ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // as the simulator's
#endif
    // Large enough for the longest block a two-byte prefix can describe, 65535 + 2 bytes.
    std::vector<uint8_t> block(65538);
    const uint8_t reply = 0x11;
    for (const int32_t length : lengths) {
      const auto bytes = static_cast<std::size_t>(length);
      bool ok = ReadAll(master, block.data(), 1, pollFirst);
      const auto firstSeen = Clock::now();
      ok = ok && ReadAll(master, block.data() + 1, bytes - 1, pollFirst);
      // At 115200 baud a 258-byte block and its reply make 259 * 10 bits, so the reply is due
      // 22.48 ms after the first byte. Time already spent reading counts towards that, since the
      // sleep has a fixed end point.
      if (ok && baud > 0) {
        // The block and the reply, 10 bits a byte, from the block's first byte on.
        std::this_thread::sleep_until(
            firstSeen + std::chrono::nanoseconds((length + 1) * 10'000'000'000LL / baud));
      }
      if (!ok || !WriteAll(master, &reply, 1)) {
        deviceOk = false;
        return;
      }
    }
  });

  bool hostOk = true;
  const auto start = Clock::now();
  std::size_t at = 0;
  for (const int32_t length : lengths) {
    uint8_t reply = 0;
    if (!WriteAll(slave, image.data() + at, static_cast<std::size_t>(length)) ||
        !ReadAll(slave, &reply, 1, pollFirst)) {
      hostOk = false;
      break;
    }
    at += static_cast<std::size_t>(length);
  }
  // Read before the close and the join, so that tearing down is not part of the figure. deviceOk
  // is looked at after the join, which makes the device thread's plain write to it visible here.
  const double seconds = SecondsSince(start);
  if (!hostOk) close(slave);  // lets a device thread that still waits see the end
  device.join();
  if (hostOk) close(slave);
  close(master);
  return hostOk && deviceOk ? seconds : -1;
}

}  // namespace

double FloorSeconds(const std::vector<uint8_t>& image, const std::vector<int32_t>& lengths,
                    const FloorOptions& options) {
  double seconds = 0;
  for (int r = 0; r < options.repeats; ++r) {
    const double one = OneFloorExchange(image, lengths, options);
    if (one < 0) return -1;
    seconds += one;
  }
  return seconds;
}

void NullView::OnEvent(const UpdateEvent& event) {
  // Only the events that change the log cost anything beyond the call.
  if (std::holds_alternative<event::BlockSending>(event) ||
      std::holds_alternative<event::BlockAcked>(event)) {
    return;
  }
  for (const LogChange& change : updateLog_.ChangesFor(event)) {
    log_ = change.replace ? change.text : log_ + change.text;
  }
  if (std::holds_alternative<event::Connected>(event)) transferStart_ = Clock::now();
  if (std::holds_alternative<event::Finished>(event)) {
    // The time is stored before the atomic flag, so a thread that sees finished() true also sees
    // the right done().
    done_ = Clock::now();
    finished_ = true;
  }
}

void AddRunsOption(CLI::App& app, int& runs) {
  app.add_option("--runs", runs, "Samples of each figure; the median is shown")
      ->check(CLI::Range(1, 1000));
}

void AddBlockBytesOption(CLI::App& app, std::vector<int32_t>& sizes) {
  // The upper limit is the largest payload a two-byte length can hold, 65535, plus the length
  // itself; 2 is a block with no payload.
  app.add_option("--block-bytes", sizes,
                 "Block size on the line, length bytes included (repeatable; default 2 258 4098)")
      ->check(CLI::Range(2, 65537));
}

bool StartDefault(UpdateState& state, UpdateListener& listener, const std::string& port,
                  const std::string& imagePath) {
  UpdateSettings settings;
  settings.port = port;
  settings.imagePath = imagePath;
  return StartUpdate(state, settings, listener);
}

void Row(std::string_view figure, std::string_view value, std::string_view goal,
         std::string_view verdict) {
  // A string_view need not end in a zero byte, so each field is printed with its size as the
  // precision, which printf expects as an int.
  std::printf("ROW|%.*s|%.*s|%.*s|%.*s\n", static_cast<int>(figure.size()), figure.data(),
              static_cast<int>(value.size()), value.data(), static_cast<int>(goal.size()),
              goal.data(), static_cast<int>(verdict.size()), verdict.data());
  std::fflush(stdout);
}

std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  // Text beyond 511 characters is cut off; vsnprintf still ends it with a zero byte.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace kestrava::bench
