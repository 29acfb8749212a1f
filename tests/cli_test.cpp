// kestrava-cli: the real program, run as a child process against device
// simulators on pseudo-terminals, and its parts that need no device.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/ConsoleRefusal.h"
#include "image/Sha256.h"
#include "kestrava/Version.h"
#include "serial/ComPort.h"
#include "serial/SystemConsole.h"
#include "sim/DeviceSimulator.h"
#include "support/ImageText.h"
#include "support/PlayedDevice.h"
#include "support/PtyPair.h"
#include "support/TempDir.h"
#include "support/TerminalScreen.h"
#include "update/UpdateState.h"

// Runs kestrava-cli as a child process and compares its exit code, output and record files with
// what the simulated device saw. RunCli spawns the program and collects both streams while an
// optional watch acts on the running child; RunOnTerminal wraps it, giving the child a
// pseudo-terminal as standard error and replaying the drawn bytes through a screen model. CliTest
// supplies a temporary folder, image files and started simulators, and the expected logs are put
// together from the text constants and small helpers below. Signal handling and file size limits
// set in this process are inherited at the spawn, so tests that change them do so just before
// RunCli and restore them right after it.
extern char** environ;

namespace kestrava {
namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

// The opening of an update's text log when one port is given, so without a "[port] " prefix. A
// warning about other holders of the port comes between the first two lines, and info prints no
// firmware line, so tests of those cases spell their logs out instead of using this constant.
const std::string kStart = "COM Port open!\nFirmware file open!\nWaiting for connection...\n";
// The version and serial number are what a default sim::Script reports. A test that sets its own
// serial cannot use this constant and writes these lines out, as the one with two devices does for
// KV000002.
const std::string kConnected =
    "Connected!\nCurrent firmware version:3.0.1\nDevice serial number:KV000001\n"
    "Update in progress...\n";
// In text mode this is followed by the Transfer line; with -q neither is printed.
const std::string kSuccess = "Update completed successfully!\n";

// The line that ends each update that reached the device, its time and rate
// masked (MaskedTimes): they differ from run to run, the bytes do not.
std::string Transfer(int bytes) {
  // The count takes in the two length bytes of a block and leaves out blocks that were not
  // acknowledged. Payloads of 100, 3 and 250 bytes give 102 + 5 + 252 = 359; two of four 40-byte
  // blocks acknowledged give 2 * 42 = 84.
  return std::to_string(bytes) + " bytes in _ s (_ B/s)\n";
}
// Keeps the three captured pieces and puts "_" where the two figures stood: "359 bytes in 0.2 s
// (1795 B/s)" becomes "359 bytes in _ s (_ B/s)". The pattern wants one decimal in the seconds and
// a whole number as the rate, so a change of that format leaves the line unmasked and the
// comparison fails.
std::string MaskedTimes(const std::string& out) {
  // Static, so that the pattern is compiled on the first call and reused by the later ones.
  static const std::regex figures(R"((\d+ bytes in )\d+\.\d( s \()\d+( B/s\)))");
  return std::regex_replace(out, figures, "$1_$2_$3");
}

// What the log says for each negative reply to block `block` (from 1) and,
// after "Too many retries!", how the device refused it.
std::string Refusals(int block, int count, uint8_t reply) {
  // Room for "0x", two digits and the closing NUL; a uint8_t cannot need more.
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", reply);
  std::string lines;
  // Tries are counted from 1 and 30 is the program's limit of refusals in a row. Refusals(2, 2,
  // 0x15) gives "block 2: the device replied 0x15, try 1 of 30" and the same with try 2; a count
  // of 0 gives an empty string.
  for (int i = 1; i <= count; ++i) {
    lines += "block " + std::to_string(block) + ": the device replied " + hex + ", try " +
             std::to_string(i) + " of 30\n";
  }
  return lines;
}

// Hang guard only: every run here takes a few seconds at most.
constexpr int kRunLimitMs = 60000;

// The wait for a block's reply, shortened for devices that never answer one
// (a reply may then take 2 s); long enough for a busy machine's answers.
const std::string kBlockTimeout = "1000";

// What one run left behind. The exit code stays -1 when the child could not be started, which no
// test expects, so a failed spawn cannot pass for a result. A child ended by a signal gives 128
// plus the signal's number.
struct CliRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Called with the program's pid and its standard output so far, every few
// milliseconds while it runs.
using OutputWatch = std::function<void(pid_t pid, const std::string& out)>;

// Runs kestrava-cli with `args`, standard input from /dev/null, and standard
// error to `stderrFd` when given (a terminal), else captured like stdout.
// With `closeOutAfterLines` > 0 the reader closes standard output once it has
// that many lines, as `| head -n N` does. `env` ("NAME=value") replaces
// those variables of this process's environment.
CliRun RunCli(const std::vector<std::string>& args, int stderrFd = -1,
              const OutputWatch& watch = {}, int closeOutAfterLines = 0,
              const std::vector<std::string>& env = {}) {
  // The order matters here: make the pipes, spawn, close this process's copies of the write ends,
  // read until both streams have ended, and then wait for the child. Waiting first could hang,
  // since a child that fills a pipe nobody reads does not end.
  CliRun run;
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; the dup2 copies at 1 and 2 do
  // not carry the flag. If the child inherited the read end of its own output, closing it here
  // would not break the pipe, and the runs with `closeOutAfterLines` would not see a reader go
  // away.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return run;
  }
  // These actions run in the child, in the order they are added. The error pipe is made even when
  // `stderrFd` takes its place; its write end then has no holder after the close below, so its
  // read end reports the end at once and `run.err` stays empty.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, stderrFd >= 0 ? stderrFd : errPipe[1], 2);

  std::vector<std::string> all = {KESTRAVA_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  // The array points into the strings of `all`, so that vector must stay unchanged until the
  // spawn. The program's path comes first as argv[0], and a null pointer ends the array.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The given variables go in first, then those of this process that none of them replaces, so no
  // name stands in the list twice.
  std::vector<std::string> variables = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string variable = *e;
    // The name keeps its "=", so that a given "TERM=dumb" replaces TERM and leaves a variable such
    // as TERMINFO alone.
    const std::string name = variable.substr(0, variable.find('=') + 1);
    if (std::none_of(env.begin(), env.end(),
                     [&](const std::string& v) { return v.starts_with(name); })) {
      variables.push_back(variable);
    }
  }
  // As with argv, these pointers hold as long as `variables` is not changed again.
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, KESTRAVA_CLI_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies by now. A write end left open here would keep the read end from
  // ever reporting the end of the stream, and the loop below would run until its deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  // posix_spawn returns the error number instead of setting errno, so the message is made from
  // `spawned`. The write ends are closed already, which leaves the two read ends to close.
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
    close(outPipe[0]);
    close(errPipe[0]);
    return run;
  }

  // A steady clock, so that a change of the system's time can neither cut a run short nor stretch
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLimitMs);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // Counts the streams still being read. The loop ends when both have ended, not when the child
  // exits, so output written just before the exit is read too. A standard output closed early by
  // `closeOutAfterLines` counts as ended, and the loop goes on with standard error.
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // The killed child is still collected by waitpid below and gives exit code 137 (128 + 9), with
    // the output read so far kept for the failure message.
    if (left <= 0) {
      ADD_FAILURE() << "kestrava-cli did not end; killed";
      kill(pid, SIGKILL);
      break;
    }
    // With a watch the poll returns after 10 ms at the latest, so the watch is called even while
    // the program prints nothing. Without one it sleeps until there is output or the deadline
    // comes.
    const int waitMs = watch ? std::min<int>(static_cast<int>(left), 10) : static_cast<int>(left);
    if (poll(fds, 2, waitMs) < 0 && errno != EINTR) break;
    // Called before this round's reads, so the watch sees the output of the rounds before. It runs
    // on this thread: while it works, nothing is read from the child.
    if (watch) watch(pid, run.out);
    for (int i = 0; i < 2; ++i) {
      // poll skips a negative descriptor and reports no events for it, which is how an ended
      // stream drops out. Any event leads to a read, since a hang-up may come without POLLIN and
      // the read is what tells the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        // Lines are counted over the whole output, and one read can bring several, so `run.out`
        // may hold more lines than asked for. After the close the child's next write to standard
        // output finds no reader.
        if (i == 0 && closeOutAfterLines > 0 &&
            std::count(run.out.begin(), run.out.end(), '\n') >= closeOutAfterLines) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      } else if (n == 0 || errno != EINTR) {
        // The end of the stream, or a read error other than an interruption. Setting the
        // descriptor to -1 also keeps the clean-up loop below from closing the number a second
        // time.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Streams are still open here only when the loop was left early, by the deadline or a failed
  // poll.
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  // The code follows the shell's custom, so a program that exits with 130 by itself and one that
  // SIGINT killed look alike in `exitCode`. The signal tests therefore also check the results and
  // records, which a killed program would not have written.
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

using testing::ImageText;

// Empty lines are kept, a final line end adds no empty line, and an unfinished last line counts:
// "a\n\nb" gives "a", "" and "b", while "a\n" gives "a" alone.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Every line must be one JSON object.
std::vector<json> JsonLines(const std::string& text) {
  // Parsing is asked not to throw: a bad line comes back as a discarded value, fails the
  // expectation with its text, and is still added, so that the objects keep the numbering of the
  // lines. An empty line counts as bad. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::vector<json> objects;
  for (const std::string& line : Lines(text)) {
    json object = json::parse(line, nullptr, false);
    EXPECT_FALSE(object.is_discarded()) << "not JSON: " << line;
    EXPECT_TRUE(object.is_object()) << line;
    objects.push_back(std::move(object));
  }
  return objects;
}

// Blocks the device acknowledged.
int Acknowledged(const sim::DeviceSimulator& device) {
  // The reply is looked at only for an answered block, so one the device stayed silent on is not
  // counted, whatever its reply field holds. A block refused twice and then taken counts once.
  int n = 0;
  for (const sim::ReceivedBlock& b : device.Blocks()) n += b.answered && b.reply == kAck;
  return n;
}

// What sha256sum says of the file.
std::string FileSha256(const std::string& path) {
  // Hashes the file as it lies on the disk, white space and comments included, so it differs from
  // BytesSha256 of the same image. Binary mode keeps the bytes as they are; a file that cannot be
  // opened gives the hash of no bytes.
  std::ifstream file(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Sha256 sha;
  sha.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return sha.HexDigest();
}

// The SHA-256 of image bytes, as the device gets them.
std::string BytesSha256(const Bytes& bytes) {
  // Takes the decoded bytes with the length bytes in front of each payload, the form ImageText
  // hands back and the device receives.
  Sha256 sha;
  sha.Update(bytes.data(), bytes.size());
  return sha.HexDigest();
}

std::string OwnCommandName() {
  // The expected messages name this test process as a holder of the port, and this is the kernel's
  // own name for it. Linux cuts that name to 15 characters, so deriving it from the test's file
  // name could give a different text.
  std::ifstream file("/proc/self/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

// googletest builds a new fixture for each test, so each has a folder of its own and file names
// such as image.hex do not clash between tests.
class CliTest : public ::testing::Test {
 protected:
  // A simulator that is already serving; the test fails if it cannot start.
  std::unique_ptr<sim::DeviceSimulator> Device(sim::Script script = {}) {
    // The simulator is started before it is handed out because PortPath is needed for the command
    // line. A failed start is recorded and the device is returned all the same, so that the caller
    // can use the pointer without a check.
    auto device = std::make_unique<sim::DeviceSimulator>(std::move(script));
    std::string error;
    EXPECT_TRUE(device->Start(&error)) << error;
    return device;
  }

  // The file is called image.hex each time, so a second call in the same test replaces the first
  // image. `bytes`, when given, receives the decoded image to compare with what the device got.
  std::string Image(const std::vector<int>& payloads, Bytes* bytes = nullptr) {
    return dir.Write("image.hex", ImageText(payloads, bytes));
  }

  testing::TempDir dir;
};

// The blocks differ in size on purpose: 102, 5 and 252 bytes with their length bytes, 359
// together. The device's own list of bytes is compared as well, since a log that reads well does
// not prove what went over the line.
TEST_F(CliTest, UpdateSucceedsWithTheWindowsLogAndNothingOnStderr) {
  auto device = Device();
  Bytes bytes;
  const std::string image = Image({100, 3, 250}, &bytes);
  const CliRun run = RunCli({"update", "--port", device->PortPath(), image});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(MaskedTimes(run.out), kStart + kConnected + kSuccess + Transfer(359));
  EXPECT_EQ(run.err, "") << "no progress line when stderr is not a terminal";
  EXPECT_EQ(device->Received(), bytes);
  EXPECT_EQ(Acknowledged(*device), 3);
}

TEST_F(CliTest, DeviceFailuresEndWithExitCode1) {
  // Each image has three blocks of 12 bytes (10 of payload, 2 of length). Where the second block
  // fails, 12 bytes are acknowledged; where the first is refused to the end, 0. Without a greeting
  // no device was reached and the log has no transfer line.
  struct Case {
    const char* name;
    sim::Script script;
    std::vector<std::string> options;
    std::string log;  // after the start lines
  };
  sim::Script silent;
  // The simulator counts blocks from 0, so this is the second block; the log counts from 1.
  silent.silentAt = 1;
  sim::Script hangup;
  hangup.hangupAtBlock = 1;
  sim::Script refuses;
  // A pair of block index and number of refusals: block index 0, refused 30 times, which uses up
  // the program's limit. The log calls the same block "block 1 of 3".
  refuses.naks = {{0, 30}};
  sim::Script mute;
  mute.greet = false;
  refuses.nakByte = 0x15;
  const Case cases[] = {
      {"block never answered",
       silent,
       {"--block-timeout-ms", kBlockTimeout},
       kConnected + "Device not responding!\nUpdate failed!\n" + Transfer(12)},
      {"device hangs up",
       hangup,
       {},
       kConnected + "Device disconnected!\nUpdate failed!\n" + Transfer(12)},
      // Each refusal as it comes, and then which block it was and how.
      {"too many negative replies",
       refuses,
       {},
       kConnected + Refusals(1, 30, 0x15) +
           "Too many retries!\nblock 1 of 3 was refused 30 times in a row; the device's last "
           "reply was 0x15 (an acknowledgement is 0x11)\nUpdate failed!\n" +
           Transfer(0)},
      {"no greeting within --wait", mute, {"--wait", "0.3"}, "No device found!\nUpdate failed!\n"},
  };
  // A simulator per case, because each case needs its own script. The options go in before the
  // image, which stays the last argument.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = Device(c.script);
    std::vector<std::string> args = {"update", "--port", device->PortPath()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(Image({10, 10, 10}));
    const CliRun run = RunCli(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(MaskedTimes(run.out), kStart + c.log);
  }
}

// Occurrences of `what` in `text`.
int Count(const std::string& text, const std::string& what) {
  // The search goes on one character after each hit, so overlapping occurrences count too: "aa" is
  // found twice in "aaa". The texts searched for here do not overlap themselves.
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// "4B 56 2D", as the trace shows bytes.
std::string Hex(const uint8_t* bytes, std::size_t count) {
  // The buffer holds a space, two digits and the closing NUL. The first byte is written without
  // the space, so the text neither begins nor ends with one; a count of 0 gives an empty string.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    char two[4];
    std::snprintf(two, sizeof two, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += two;
  }
  return text;
}

// --verbose: every call on the line in order, timed, its bytes in hex, on
// standard error; each negative reply is in the log as well (in text, not
// in JSON, which stays as it was).
TEST_F(CliTest, VerboseTracesEveryByteOnTheLine) {
  sim::Script script;
  // The second block is refused twice and taken the third time, so it is sent three times in the
  // trace and leaves two negative replies in the log.
  script.naks = {{1, 2}};
  script.nakByte = 0x15;
  auto device = Device(script);
  // Payloads of 3 and 20 bytes make blocks of 5 and 22 bytes, one shown whole in the trace and one
  // long enough to be shortened.
  Bytes bytes;
  const std::string image = Image({3, 20}, &bytes);
  const auto identity = sim::IdentityRecordOf(script);
  // The second block starts at image byte 5. The trace shows the first 16 bytes of a long send and
  // then its full length, so the 22-byte block ends in " ... (22 bytes)".
  const std::string second = "send " + Hex(bytes.data() + 5, 16) + " ... (22 bytes)";
  // The exact order of calls. The read time-out goes from 2000 ms to 80000 ms once the identity
  // record is in, and stays there for the replies; a repeated block is sent whole again, and the
  // port is closed after the last acknowledgement.
  const std::vector<std::string> calls = {
      "open " + device->PortPath() + " at 38400 baud",
      "read time-out 2000 ms",
      "recv 42",
      "recv " + Hex(identity.data(), identity.size()) + " (29 bytes)",
      "read time-out 80000 ms",
      "send " + Hex(bytes.data(), 5) + " (5 bytes)",
      "recv 11",
      second,
      "recv 15",
      second,
      "recv 15",
      second,
      "recv 11",
      "close",
  };
  const CliRun run = RunCli({"update", "-v", "--port", device->PortPath(), image});
  EXPECT_EQ(run.exitCode, 0);
  // 27 is 5 + 22: a block counts once in the total, however many times it was sent.
  EXPECT_EQ(MaskedTimes(run.out),
            kStart + kConnected + Refusals(2, 2, 0x15) + kSuccess + Transfer(27));
  // Time and text are taken apart, since the calls can be compared exactly and the times only by
  // their order. A line without six decimals and two spaces before the text stops the test at that
  // line.
  std::vector<std::string> traced;
  std::vector<double> times;
  for (const std::string& line : Lines(run.err)) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, std::regex(R"( *(\d+\.\d{6})  (.+))"))) << line;
    times.push_back(std::stod(parts[1]));
    traced.push_back(parts[2]);
  }
  EXPECT_EQ(traced, calls);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << run.err;

  // A second run against the same simulator. The script's two refusals come again in the new
  // session, so the trace shows two "recv 15" lines and the result counts 2 once more.
  const CliRun inJson = RunCli({"--json", "update", "-v", "--port", device->PortPath(), image});
  EXPECT_EQ(inJson.exitCode, 0);
  EXPECT_EQ(Count(inJson.err, "  recv 15\n"), 2) << inJson.err;
  const auto objects = JsonLines(inJson.out);
  ASSERT_FALSE(objects.empty());
  // Not each event has a "text", so a missing one is read as an empty string instead of making the
  // lookup fail.
  for (const json& o : objects) {
    EXPECT_EQ(o.value("text", "").find("replied"), std::string::npos) << o;
  }
  EXPECT_EQ(objects.back()["negative_replies"], 2);
}

TEST_F(CliTest, PortThatCannotBeOpenedIsExitCode3WithTheReason) {
  auto device = Device();
  // Kept open to the end of the test, so that each run of the busy case, text and JSON, update and
  // info, meets the same holder. The expected reason is made from this process's own pid and name.
  ComPort holder;  // this test process holds the device's port
  ASSERT_TRUE(holder.Open(device->PortPath(), kBaudRate, 100));
  const std::string busyReason = "Reason: " + device->PortPath() + ": busy, held by pid " +
                                 std::to_string(getpid()) + " (" + OwnCommandName() + ")";
  // The outer braces make an array of one element and the inner pairs its members: [{"pid": ...,
  // "program": ...}]. The cases without a holder expect an empty array, not null.
  const json self = json::array({{{"pid", getpid()}, {"program", OwnCommandName()}}});
  struct Case {
    const char* name;
    std::string port;
    std::string reason;
    std::string fix;  // start of the fix line; "" when none
    json holders;     // in JSON: the processes the reason names
  } cases[] = {
      {"missing", dir.path() / "ttyNONE",
       "Reason: " + (dir.path() / "ttyNONE").string() + ": no such device", "Fix: check the name",
       json::array()},
      {"held by another program", device->PortPath(), busyReason, "Fix: close that program", self},
      {"not a terminal", "/dev/null", "Reason: /dev/null: not a serial port",
       "Fix: ", json::array()},
  };
  const std::string image = Image({4});
  for (const Case& c : cases) {
    // Both commands must report an unusable port in the same three lines: the message, the reason
    // and the advice. Only update takes an image, so it is added for that command alone.
    for (const std::string command : {"update", "info"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      std::vector<std::string> args = {command, "--port", c.port};
      if (command == "update") args.push_back(image);
      const CliRun run = RunCli(args);
      EXPECT_EQ(run.exitCode, 3);
      const auto lines = Lines(run.out);
      ASSERT_EQ(lines.size(), 3u) << run.out;
      EXPECT_EQ(lines[0], "COM Port is busy or don't exist!");
      EXPECT_EQ(lines[1], c.reason);
      EXPECT_TRUE(lines[2].starts_with(c.fix)) << lines[2];

      // The same command once more in JSON, where the reason carries no "Reason: " in front. The
      // default for "holders" is null, so a result that lacks the key fails the comparison with
      // the expected empty array.
      args.push_back("--json");
      const auto objects = JsonLines(RunCli(args).out);
      ASSERT_FALSE(objects.empty());
      EXPECT_EQ(objects.back().value("reason", ""),
                c.reason.substr(std::string("Reason: ").size()));
      EXPECT_EQ(objects.back().value("holders", json()), c.holders) << objects.back();
    }
  }
  EXPECT_TRUE(device->Received().empty()) << "the holder's port must not be disturbed";
}

TEST_F(CliTest, RefusedImageIsExitCode2BeforeAnyPortIsOpened) {
  auto device = Device();
  const std::string missingPort = (dir.path() / "ttyNONE").string();
  // The expected texts give positions counted from 1. In "0004 AABBCC ; note" the block claims 4
  // bytes, 3 follow, and the ";" stands at column 13 with 5 characters after it. A damaged block
  // and an early stop are both told, the damage first.
  struct Case {
    const char* name;
    std::string path;
    std::string out;  // the same as check's
    const char* result;
  } cases[] = {
      {"empty file name", "", "File's name is empty!\nReason: no image file was named\n",
       "file-name-empty"},
      {"missing file", (dir.path() / "none.hex").string(),
       "File don't exist!\nReason: " + (dir.path() / "none.hex").string() +
           ": No such file or directory\n",
       "file-missing"},
      {"no data", dir.Write("empty.hex", "   "),
       "Firmware file has no data!\nReason: the file holds only white space\n", "image-empty"},
      {"last block cut short", dir.Write("cut.hex", "0004 AABBCC ; note"),
       "Firmware file is damaged!\nReason: the block at line 1, column 1 (image byte 0) claims 4 "
       "payload bytes, but only 3 bytes follow its length bytes\nWarning: reading stopped at line "
       "1, column 13 (';'); the 5 characters after it "
       "were not read\n",
       "image-damaged"},
      // The blocks before the comment form a whole chain: half a firmware.
      {"image data after a comment line", dir.Write("half.hex", "0001 AA\n# block 2\n0001 BB\n"),
       "Firmware file is damaged!\nReason: more image data at line 3, column 1 was not read: "
       "reading stopped before it, at line 2, column 1 ('#'), which cannot begin a hex byte, so "
       "only the bytes before that would be sent (comments are not part of the image format)\n",
       "image-damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A port that does not exist either: the image's fault is told, not the port's.
    const CliRun run = RunCli({"update", "-p", device->PortPath(), "-p", missingPort, c.path});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, c.out);

    const CliRun inJson =
        RunCli({"update", "--json", "-p", device->PortPath(), "-p", missingPort, c.path});
    EXPECT_EQ(inJson.exitCode, 2);
    const auto objects = JsonLines(inJson.out);
    // Even with no port opened, a script gets a result for each port it named, in the order of the
    // command line, and then the summary. The seconds are exactly 0 because no attempt was begun.
    ASSERT_EQ(objects.size(), 3u) << "a result per port, then the summary: " << inJson.out;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(objects[i]["port"], i == 0 ? device->PortPath() : missingPort);
      EXPECT_EQ(objects[i]["result"], c.result);
      EXPECT_EQ(objects[i]["exit_code"], 2);
      ASSERT_TRUE(objects[i]["reason"].is_string());
      EXPECT_NE(objects[i]["reason"], "");
      EXPECT_EQ(objects[i]["seconds"], 0.0);
    }
    EXPECT_EQ(objects[2]["event"], "summary");
    EXPECT_EQ(objects[2]["exit_code"], 2);
  }
  EXPECT_EQ(device->Sessions(), 0) << "no port was opened";
  EXPECT_TRUE(device->Received().empty());
}

TEST_F(CliTest, UpdateWarnsWhereReadingStoppedAndSendsWhatCheckDescribes) {
  auto device = Device();
  // A closing comment after the last block: the image is sent, with a warning.
  const std::string closed = dir.Write("closed.hex", "0001 AA\n0001 BB\n# end of image\n");
  // The 14 characters are " end of image" and the line end: the "#" itself is not counted, the
  // line end is.
  const std::string warning =
      "Warning: reading stopped at line 3, column 1 ('#'); the 14 characters after it were not "
      "read\n";
  // The warning stands before "COM Port open!", because the image is read before the port is
  // opened. Both blocks go out, 3 bytes each, which makes the 6 of the transfer line.
  const CliRun run = RunCli({"update", "--port", device->PortPath(), closed});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(MaskedTimes(run.out), warning + kStart + kConnected + kSuccess + Transfer(6));
  EXPECT_EQ(device->Received(), (Bytes{0x00, 0x01, 0xAA, 0x00, 0x01, 0xBB}));

  const CliRun quiet = RunCli({"update", "-q", "--port", device->PortPath(), closed});
  EXPECT_EQ(quiet.out, warning) << "a warning about what is sent is not left out";

  // The hash is that of the whole file, the unread comment included, while total_bytes counts the
  // 6 image bytes. An accepted image has "stopped_at" and no "reason".
  const CliRun inJson = RunCli({"update", "--json", "--port", device->PortPath(), closed});
  const auto objects = JsonLines(inJson.out);
  ASSERT_FALSE(objects.empty());
  const json& result = objects.back();
  EXPECT_EQ(result["result"], "succeeded");
  EXPECT_EQ(result["sha256"], FileSha256(closed));
  EXPECT_EQ(result["stopped_at"]["line"], 3);
  EXPECT_EQ(result["stopped_at"]["column"], 1);
  EXPECT_EQ(result["total_bytes"], 6);
  EXPECT_FALSE(result.contains("reason"));
}

TEST_F(CliTest, SeveralDevicesAtOnceOneFailing) {
  // Block index 2 is the third block. This device acknowledges two blocks of 42 bytes, which gives
  // the 84 in its log, and has seen three when the program gives up; the good one gets all four,
  // 168 bytes.
  sim::Script quiet;
  quiet.serial = "KV000002";
  quiet.silentAt = 2;
  auto good = Device();
  auto bad = Device(quiet);
  Bytes bytes;
  const std::string image = Image({40, 40, 40, 40}, &bytes);
  const CliRun run = RunCli({"update", "--port", good->PortPath(), "--port", bad->PortPath(),
                             "--block-timeout-ms", kBlockTimeout, image});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(good->Received(), bytes) << "one failing device must not stop the other";
  EXPECT_EQ(Acknowledged(*good), 4);
  EXPECT_EQ(bad->Blocks().size(), 3u);

  // Each port's lines, in order, led by its name; then the summary.
  const std::string goodTag = "[" + good->PortPath() + "] ";
  const std::string badTag = "[" + bad->PortPath() + "] ";
  std::string goodLog;
  std::string badLog;
  std::vector<std::string> rest;
  // The two workers print as they go and their lines may mix in any way. Sorting them by tag
  // checks the order within each port without asking for one between the ports; what has no tag
  // must be the summary.
  for (const std::string& line : Lines(run.out)) {
    if (line.starts_with(goodTag)) {
      goodLog += line.substr(goodTag.size()) + "\n";
    } else if (line.starts_with(badTag)) {
      badLog += line.substr(badTag.size()) + "\n";
    } else {
      rest.push_back(line);
    }
  }
  EXPECT_EQ(MaskedTimes(goodLog), kStart + kConnected + kSuccess + Transfer(168));
  EXPECT_EQ(MaskedTimes(badLog), kStart +
                                     "Connected!\nCurrent firmware version:3.0.1\nDevice serial "
                                     "number:KV000002\nUpdate in progress...\n"
                                     "Device not responding!\nUpdate failed!\n" +
                                     Transfer(84));
  ASSERT_EQ(rest.size(), 3u) << run.out;
  EXPECT_EQ(rest[0], "Summary:");
  // Splits a summary row at white space, so that the padding of the columns does not matter. The
  // eight words are the port, "serial", its value, "version", its value, the result, the seconds
  // and "s"; the seconds differ from run to run and are not compared.
  const auto row = [](const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  };
  const auto goodRow = row(rest[1]);
  const auto badRow = row(rest[2]);
  ASSERT_EQ(goodRow.size(), 8u) << rest[1];
  ASSERT_EQ(badRow.size(), 8u) << rest[2];
  EXPECT_EQ(std::vector(goodRow.begin(), goodRow.begin() + 6),
            (std::vector<std::string>{good->PortPath(), "serial", "KV000001", "version", "3.0.1",
                                      "succeeded"}));
  EXPECT_EQ(std::vector(badRow.begin(), badRow.begin() + 6),
            (std::vector<std::string>{bad->PortPath(), "serial", "KV000002", "version", "3.0.1",
                                      "not-responding"}));
  EXPECT_EQ(goodRow[7], "s");
}

TEST_F(CliTest, WorstExitCodeOfSeveralPortsWins) {
  auto device = Device();
  Bytes bytes;
  const std::string image = Image({20}, &bytes);
  const std::string missing = (dir.path() / "ttyNONE").string();
  // One port ends with 0 and the other with 3, and the process reports the 3. The missing port
  // must not keep the present device from getting its whole image.
  const CliRun run = RunCli({"update", "-p", device->PortPath(), "-p", missing, image});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(device->Received(), bytes);
  EXPECT_EQ(Acknowledged(*device), 1);
  // The other port's worker may print between them: its own lines, in order.
  std::string own;
  for (const std::string& line : Lines(run.out)) {
    if (line.starts_with("[" + missing + "] ")) own += line + "\n";
  }
  EXPECT_TRUE(own.starts_with("[" + missing + "] COM Port is busy or don't exist!\n[" + missing +
                              "] Reason: " + missing + ": no such device\n"))
      << run.out;
}

TEST_F(CliTest, JsonLinesFollowTheUpdateAndEndWithTheResult) {
  // "blocks" and "bytes" count what was acknowledged. With silence at index 2 that is two of three
  // blocks, 2 * 10 = 20 of the 30 bytes, while "total_bytes" stays 30 in both cases.
  struct Case {
    const char* name;
    sim::Script script;
    const char* result;
    int exitCode;
    int blocks;
    int bytes;
  };
  sim::Script silent;
  silent.silentAt = 2;
  const Case cases[] = {
      {"success", {}, "succeeded", 0, 3, 30},
      {"third block never answered", silent, "not-responding", 1, 2, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = Device(c.script);
    const std::string image = Image({8, 8, 8});
    const CliRun run = RunCli({"--json", "update", "--port", device->PortPath(),
                               "--block-timeout-ms", kBlockTimeout, image});
    EXPECT_EQ(run.exitCode, c.exitCode);
    const auto objects = JsonLines(run.out);
    ASSERT_FALSE(objects.empty());

    // Goes over the events before the final result and puts the log events together again, one
    // line each. That text must begin as the text-mode log does; what follows depends on the case
    // and is not compared.
    std::string log;
    int identities = 0;
    for (std::size_t i = 0; i + 1 < objects.size(); ++i) {
      const json& o = objects[i];
      EXPECT_EQ(o.value("port", ""), device->PortPath());
      if (o["event"] == "log") log += o["text"].get<std::string>() + "\n";
      if (o["event"] == "identity") {
        ++identities;
        EXPECT_EQ(o["serial"], "KV000001");
        EXPECT_EQ(o["version"], "3.0.1");
      }
    }
    EXPECT_EQ(identities, 1);
    EXPECT_TRUE(log.starts_with(kStart + kConnected)) << log;

    const json& result = objects.back();
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["command"], "update");
    EXPECT_EQ(result["port"], device->PortPath());
    EXPECT_EQ(result["result"], c.result);
    EXPECT_EQ(result["exit_code"], c.exitCode);
    EXPECT_EQ(result["serial"], "KV000001");
    EXPECT_EQ(result["version"], "3.0.1");
    EXPECT_EQ(result["blocks"], c.blocks);
    EXPECT_EQ(result["bytes"], c.bytes);
    EXPECT_EQ(result["total_bytes"], 30);
    EXPECT_GT(result["seconds"].get<double>(), 0.0);
    EXPECT_EQ(result["sha256"], FileSha256(image));
    // A null "stopped_at" says the file was read to its end, and an empty "holders" array that no
    // other program had the port open. Both keys are present in a plain success too.
    EXPECT_TRUE(result["stopped_at"].is_null());
    EXPECT_EQ(result["holders"], json::array());
  }
}

TEST_F(CliTest, JsonIdentityWithoutPaddingAndTheRecordInHex) {
  // The values with 0 bytes are built with an explicit length, since a plain literal would end at
  // the first one. The log drops 0 bytes and keeps spaces, so "  \0  " shows as four spaces; JSON
  // takes both off the ends and keeps spaces inside: " 4 1 " becomes "4 1".
  struct Case {
    const char* name;
    std::string version, serial;  // as the simulator puts them (space padded)
    std::string jsonVersion, jsonSerial;
    std::string logVersion, logSerial;  // as the device sent them
  } cases[] = {
      {"spaces", "3.1", "KV7", "3.1", "KV7", "3.1  ", "KV7     "},
      {"0 bytes", std::string("3.2\0\0", 5), std::string("AB\0\0\0\0\0\0", 8), "3.2", "AB", "3.2",
       "AB"},
      {"inside kept", " 4 1 ", "SN 12 34", "4 1", "SN 12 34", " 4 1 ", "SN 12 34"},
      {"nothing but padding", std::string("  \0  ", 5), "        ", "", "", "    ", "        "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Script script;
    script.version = c.version;
    script.serial = c.serial;
    auto device = Device(script);
    const CliRun text = RunCli({"info", "--port", device->PortPath()});
    EXPECT_NE(text.out.find("Current firmware version:" + c.logVersion +
                            "\nDevice serial number:" + c.logSerial + "\n"),
              std::string::npos)
        << text.out;
    // Both commands report the identity in the same form. update needs an image as well, here one
    // small block.
    for (const std::string command : {"info", "update"}) {
      std::vector<std::string> args = {command, "--json", "--port", device->PortPath()};
      if (command == "update") args.push_back(Image({2}));
      const CliRun run = RunCli(args);
      EXPECT_EQ(run.exitCode, 0) << command;
      // Counts the objects looked at. Without it a run that left out the identity event would
      // pass, because the loop would have had nothing to compare.
      int checked = 0;
      for (const json& o : JsonLines(run.out)) {
        if (o["event"] != "identity" && o["event"] != "result") continue;
        ++checked;
        EXPECT_EQ(o["version"], c.jsonVersion) << command << " " << o.dump();
        EXPECT_EQ(o["serial"], c.jsonSerial) << command;
        // The record is 29 bytes, so 58 hex digits. Padding is kept here, unlike in "version" and
        // "serial".
        const std::string hex = o["identity_hex"];
        ASSERT_EQ(hex.size(), 58u);
        EXPECT_EQ(hex.substr(0, 22), "4B562D44455653494D3031") << "KV-DEVSIM01";
        std::string serialHex;
        // The expected serial is filled up with spaces to 8 bytes, as the simulator sends it. The
        // cast to uint8_t keeps a byte above 0x7F from being sign-extended and printed with more
        // than two digits.
        for (const char ch : (c.serial + "        ").substr(0, 8)) {
          char two[3];
          std::snprintf(two, sizeof two, "%02X", static_cast<uint8_t>(ch));
          serialHex += two;
        }
        // Two digits a byte: byte 21 begins at digit 42, and the 8 bytes of the serial fill the
        // remaining 16 digits.
        EXPECT_EQ(hex.substr(42), serialHex) << "bytes 21..28 as sent";
      }
      EXPECT_EQ(checked, 2) << command << ": the identity event and the result";
    }
  }
}

// A file that cannot be opened reads as empty, so a record file that was not written shows up as a
// wrong line count or text in the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST_F(CliTest, RecordAppendsOneWholeLinePerPortAndUpdate) {
  // The file has a line already, to show that runs add to it. The first run adds one record for
  // each of its two ports and the second adds one for the refused image, which makes four lines.
  const std::string record = dir.Write("updates.jsonl", "{\"earlier\":true}\n");
  sim::Script refuses;
  refuses.serial = "KV9";
  refuses.naks = {{0, 2}};  // two negative replies, then it takes the block
  auto good = Device(refuses);
  const std::string missing = (dir.path() / "ttyNONE").string();
  const std::string image = Image({5, 5});
  const CliRun run =
      RunCli({"update", "--record", record, "-p", good->PortPath(), "-p", missing, image});
  EXPECT_EQ(run.exitCode, 3);
  const CliRun refused = RunCli(
      {"update", "--record", record, "-p", good->PortPath(), dir.Write("bad.hex", "0009 AA")});
  EXPECT_EQ(refused.exitCode, 2);

  const auto lines = Lines(ReadFile(record));
  ASSERT_EQ(lines.size(), 4u) << "appended to what was there";
  EXPECT_EQ(lines[0], "{\"earlier\":true}");
  // The two ports finish in either order, so their records are found by port. A port without a
  // record gives a null value from the map, and the comparisons then fail.
  std::map<std::string, json> byPort;
  for (std::size_t i = 1; i < 3; ++i) {
    const json r = json::parse(lines[i]);
    byPort[r["port"]] = r;
  }
  const json& ok = byPort[good->PortPath()];
  EXPECT_EQ(ok["serial"], "KV9");
  EXPECT_EQ(ok["version"], "3.0.1");
  EXPECT_EQ(ok["result"], "succeeded");
  EXPECT_EQ(ok["negative_replies"], 2);
  EXPECT_EQ(ok["image"], image);
  EXPECT_EQ(ok["sha256"], FileSha256(image));
  EXPECT_GT(ok["seconds"].get<double>(), 0.0);
  // The record's time is in UTC, hence gmtime_r and the final Z. The day is compared with today's;
  // hours, minutes and seconds are checked for their shape only.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%dT", &utc);
  EXPECT_TRUE(std::regex_match(std::string(ok["time"]),
                               std::regex(std::string(today) + R"(\d\d:\d\d:\d\dZ)")))
      << ok["time"] << " (today is " << today << ")";
  // The port was not opened, so there was no device to name: the serial is null, not an empty
  // string.
  const json& away = byPort[missing];
  EXPECT_EQ(away["result"], "port-unavailable");
  EXPECT_TRUE(away["serial"].is_null());
  // An image refused before any port is opened is recorded too, with the hash of the file that was
  // refused.
  const json last = json::parse(lines[3]);
  EXPECT_EQ(last["result"], "image-damaged");
  EXPECT_EQ(last["sha256"], FileSha256(dir.path() / "bad.hex"));
}

// A name on Linux is bytes: the folder below is named in UTF-8, and in
// Latin-1 bytes that are not UTF-8. The record file is made under exactly
// the name given; text lines show a UTF-8 name as it is (other bytes as
// \xNN); JSON carries a UTF-8 name as it is and other bytes one character
// each, the reason and the message that name it too: never a replacement
// character, and never UTF-8 encoded a second time.
TEST_F(CliTest, NamesBeyondAsciiStayTheUsersNames) {
  struct Case {
    const char* name;
    std::string folder;  // the bytes on the disk
    std::string inText;  // how a text line shows them
    std::string inJson;  // the same name in JSON
  };
  // The literals are broken after \xBC and \xFC because "f" is a hex digit too: written in one
  // piece, the escape would take it in and name another character.
  const std::string utf8 =
      "Pr\xC3\xBC"
      "fung \xD0\x96 \xE2\x82\xAC";
  const Case cases[] = {
      {"UTF-8", utf8, utf8, utf8},
      {"Latin-1, not UTF-8",
       "Pr\xFC"
       "fung \xE4",
       "Pr\\xFCfung \\xE4",
       "Pr\xC3\xBC"
       "fung \xC3\xA4"},
  };
  auto device = Device();
  const std::string base = dir.path().string() + "/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(std::filesystem::create_directory(dir.path() / c.folder));
    const std::string image = dir.Write(c.folder + "/fw.hex", ImageText({4}));
    const std::string record = base + c.folder + "/log.jsonl";
    const std::string jsonFolder = base + c.inJson;

    // The missing file makes check name the path in its reason, which shows how a text line prints
    // the folder's bytes. The JSON run after it asks the same of "image" and "reason".
    const CliRun text = RunCli({"check", base + c.folder + "/none.hex"});
    EXPECT_EQ(text.exitCode, 2);
    EXPECT_NE(text.out.find("\nReason: " + base + c.inText + "/none.hex: "), std::string::npos)
        << text.out;
    const CliRun check = RunCli({"--json", "check", base + c.folder + "/none.hex"});
    const auto checked = JsonLines(check.out);
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0]["image"], jsonFolder + "/none.hex");
    EXPECT_TRUE(checked[0]["reason"].get<std::string>().starts_with(jsonFolder + "/none.hex: "))
        << checked[0];

    const CliRun update =
        RunCli({"--json", "update", "--record", record, "-p", device->PortPath(), image});
    EXPECT_EQ(update.exitCode, 0) << update.err;
    const auto results = JsonLines(update.out);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back()["image"], jsonFolder + "/fw.hex");
    // Read back under the raw bytes of the name: had the program made the file under a converted
    // name, this path would give no lines.
    const auto lines = Lines(ReadFile(record));
    ASSERT_EQ(lines.size(), 1u) << "no record under the name given";
    EXPECT_EQ(json::parse(lines[0])["image"], jsonFolder + "/fw.hex");

    // The folder "no" does not exist, so the record file cannot be made. That is a usage error
    // with a single JSON object, whose message has to show the path in the same form as the
    // results do.
    const CliRun refused = RunCli({"--json", "update", "--record", base + c.folder + "/no/log",
                                   "-p", device->PortPath(), image});
    EXPECT_EQ(refused.exitCode, 2);
    const auto usage = JsonLines(refused.out);
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_NE(usage[0]["message"].get<std::string>().find(jsonFolder + "/no/log: "),
              std::string::npos)
        << usage[0];
  }
}

TEST_F(CliTest, RecordIsWrittenWholeOrNotAtAll) {
  auto device = Device();
  const std::string image = Image({5});
  // No room for the whole record: a file size limit lets only part of it in.
  const std::string record = dir.Write("full.jsonl", "{\"earlier\":true}\n");
  // The limit applies to this process as well as to the child, so the image and the record file
  // are written before it is set. Only the soft limit is lowered, which is what lets the old value
  // be put back afterwards.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit tight = before;
  // The line already in the file takes 17 bytes, which leaves 23 for a record that needs far more:
  // the write starts and cannot finish. Pipes are not regular files, so the program's output is
  // not limited.
  tight.rlim_cur = 40;                               // bytes
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);  // the child inherits it: short writes
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  const CliRun run =
      RunCli({"update", "--json", "--record", record, "-p", device->PortPath(), image});
  // Put back before the checks, so that neither the limit nor the ignored signal reaches the runs
  // and files that follow.
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(run.exitCode, 1) << "a lost record fails the run";
  EXPECT_EQ(Acknowledged(*device), 1) << "the update itself went through";
  EXPECT_EQ(ReadFile(record), "{\"earlier\":true}\n") << "the part written was cut off again";
  EXPECT_NE(run.err.find("the record of " + device->PortPath() + " was not written"),
            std::string::npos)
      << run.err;
  const auto objects = JsonLines(run.out);
  ASSERT_FALSE(objects.empty());
  // The result says so as well, so a script that reads JSON learns of the lost record without
  // looking at standard error.
  EXPECT_EQ(objects.back()["recorded"], false);

  // A record file that cannot be opened is a usage error before any port.
  const CliRun folder =
      RunCli({"update", "--record", dir.path().string(), "-p", device->PortPath(), image});
  EXPECT_EQ(folder.exitCode, 2);
  EXPECT_NE(folder.err.find("cannot open the record file"), std::string::npos) << folder.err;
  EXPECT_EQ(device->Sessions(), 1) << "only the first run opened the port";
}

TEST_F(CliTest, BaudIsTheLinesSpeed) {
  // With no option the line runs at 38400, the default; the other cases take one speed below it
  // and one above.
  struct Case {
    std::vector<std::string> option;
    speed_t speed;
  } cases[] = {{{}, B38400}, {{"--baud", "9600"}, B9600}, {{"--baud", "115200"}, B115200}};
  for (const Case& c : cases) {
    for (const std::string command : {"info", "update"}) {
      SCOPED_TRACE(command + (c.option.empty() ? "" : " " + c.option[1]));
      testing::PtyPair pty;  // a silent device; the line's settings are the pair's own
      ASSERT_TRUE(pty.ok());
      std::vector<std::string> args = {command, "--port", pty.path(), "--wait", "0.5"};
      args.insert(args.end(), c.option.begin(), c.option.end());
      if (command == "update") args.push_back(Image({1}));
      // Zero stands for "not seen yet", and the first speed read is kept.
      speed_t seen = 0;
      // The speed has to be read while the program holds the port, because it puts the old
      // settings back when it is done. The waiting line shows that the port has been set up, and
      // the half second of --wait leaves many calls of the watch in which to look.
      RunCli(args, -1, [&](pid_t, const std::string& out) {
        termios t{};
        if (seen == 0 && out.find("Waiting for connection") != std::string::npos &&
            tcgetattr(pty.master(), &t) == 0) {
          seen = cfgetospeed(&t);
        }
      });
      EXPECT_EQ(seen, c.speed);
    }
  }
}

TEST_F(CliTest, UpdateNamesOtherProgramsThatHaveThePortOpenAndGoesOn) {
  testing::PtyPair pty;  // a silent device
  ASSERT_TRUE(pty.ok());
  // This test process plays a terminal program: the port open, not locked.
  const int other = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  const std::string holder = "pid " + std::to_string(getpid()) + " (" + OwnCommandName() + ")";
  const std::string image = Image({3, 3});
  // The warning comes right after the port is open and before the firmware line. Other programs
  // are named but do not stop the update: exit code 1 comes from the missing greeting, whereas a
  // port that is held locked gives 3.
  const CliRun text = RunCli({"update", "--port", pty.path(), "--wait", "0.2", image});
  EXPECT_EQ(text.exitCode, 1) << "the update went on, to the end of its wait";
  EXPECT_EQ(text.out, "COM Port open!\nWarning: the port is also open in " + holder +
                          ", which may take the device's bytes\nFirmware file open!\nWaiting for "
                          "connection...\nNo device found!\nUpdate failed!\n");

  const CliRun inJson = RunCli({"update", "--json", "--port", pty.path(), "--wait", "0.2", image});
  const auto objects = JsonLines(inJson.out);
  ASSERT_GE(objects.size(), 3u);
  const json holders = json::array({{{"pid", getpid()}, {"program", OwnCommandName()}}});
  // Object 0 is the log line of the opened port. The holders are given twice, in the warning as it
  // happens and again in the final result, so a reader that keeps only the result has them too.
  EXPECT_EQ(objects[1]["event"], "warning") << "right after the port opened: " << objects[1];
  EXPECT_EQ(objects[1]["holders"], holders);
  EXPECT_EQ(objects.back()["holders"], holders);
  close(other);
}

// SIGINT, SIGTERM or SIGHUP (the terminal or the SSH session went away)
// while two ports are mid-transfer: every port is cancelled and says so
// last, and the process's exit code tells which signal it was; every result,
// the summary and each port's record carry that same code.
TEST_F(CliTest, SignalCancelsEveryPortWithAResultEach) {
  // The exit codes are 128 plus the signal's number: 130 for SIGINT (2), 143 for SIGTERM (15) and
  // 129 for SIGHUP (1).
  struct Case {
    const char* name;
    int signal;
    bool json;
    int exitCode;
    bool terminalGone;  // standard error on a terminal that is hung up first
  } cases[] = {
      {"SIGINT, JSON", SIGINT, true, 130, false},
      {"SIGTERM, JSON", SIGTERM, true, 143, false},
      {"SIGHUP, JSON, the terminal gone", SIGHUP, true, 129, true},
      {"SIGINT, text", SIGINT, false, 130, false},
      {"SIGHUP, text, the terminal gone", SIGHUP, false, 129, true},
  };
  constexpr int kBlocks = 100;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Script slow;
    slow.replyDelayMs = 30;  // three seconds a port if nothing stops it
    auto first = Device(slow);
    auto second = Device(slow);
    // A record file for each case, so that the count of two records below belongs to this run
    // alone.
    const std::string record = dir.Write("record" + std::to_string(++n) + ".jsonl", "");
    std::vector<std::string> args = {"update",
                                     "--record",
                                     record,
                                     "--port",
                                     first->PortPath(),
                                     "--port",
                                     second->PortPath(),
                                     Image(std::vector<int>(kBlocks, 8))};
    if (c.json) args.insert(args.begin(), "--json");
    // A terminal is made for each case but opened only where it is to be hung up. Otherwise
    // `slave` stays -1 and RunCli captures standard error as usual.
    testing::PtyPair terminal;
    ASSERT_TRUE(terminal.ok());
    const int slave =
        c.terminalGone ? open(terminal.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    // The watch is called many times and the condition stays true once it holds, so this keeps the
    // signal from being sent again and again.
    bool sent = false;
    const CliRun run = RunCli(args, slave, [&](pid_t pid, const std::string& out) {
      // Both ports are sending blocks.
      if (!sent && first->Blocks().size() >= 2 && second->Blocks().size() >= 2 &&
          Count(out, "Update in progress...") == 2) {  // so far the only lines
        sent = true;
        if (c.terminalGone) terminal.Unplug();  // every write to it fails from now on
        kill(pid, c.signal);
        // A hang-up comes from the terminal and again from the shell: the
        // second must not cut the cancel short.
        if (c.signal == SIGHUP) kill(pid, SIGHUP);
      }
    });
    if (slave >= 0) close(slave);
    // If the signal was not sent, the transfer ended before both ports were under way, and nothing
    // below would test a cancel.
    ASSERT_TRUE(sent) << run.out;
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    // A block already on the line when the signal came may still arrive:
    // count once each device has seen its session end.
    EXPECT_TRUE(first->WaitForSessionsEnded(1, 10000));
    EXPECT_TRUE(second->WaitForSessionsEnded(1, 10000));
    // Taken after both sessions have ended. The same numbers are compared again at the end of the
    // case, after a pause, to show that no block followed.
    const std::size_t firstSent = first->Blocks().size();
    const std::size_t secondSent = second->Blocks().size();
    EXPECT_LT(firstSent, static_cast<std::size_t>(kBlocks));
    EXPECT_LT(secondSent, static_cast<std::size_t>(kBlocks));
    EXPECT_EQ(Count(run.out, "Update cancelled!"), 2) << run.out;

    std::map<std::string, json> recorded;
    for (const std::string& line : Lines(ReadFile(record))) {
      const json r = json::parse(line);
      recorded[r["port"]] = r;
    }
    EXPECT_EQ(recorded.size(), 2u) << "one record per port";
    for (const auto* device : {first.get(), second.get()}) {
      const std::string port = device->PortPath();
      EXPECT_EQ(recorded[port]["result"], "cancelled") << port;
      EXPECT_EQ(recorded[port]["exit_code"], c.exitCode) << port;
      if (c.json) {
        // Keeps the last object that names this port, which has to be the result. Objects without
        // a port, such as the summary, are passed over by the empty default.
        json last;
        for (const json& o : JsonLines(run.out)) {
          if (o.value("port", "") == port) last = o;
        }
        EXPECT_EQ(last["event"], "result");
        EXPECT_EQ(last["result"], "cancelled");
        EXPECT_EQ(last["exit_code"], c.exitCode);
        // A result that lacks "blocks" is read as 100 and so fails, instead of passing as a small
        // number.
        EXPECT_LT(last.value("blocks", kBlocks), kBlocks);
        EXPECT_EQ(last["total_blocks"], kBlocks);
      } else {
        // The last line with this port's tag. Each port ends by saying at which block it stopped
        // and that the device is left with incomplete firmware.
        std::string last;
        for (const std::string& line : Lines(run.out)) {
          if (line.starts_with("[" + port + "] ")) last = line;
        }
        EXPECT_TRUE(last.find("Cancelled at block ") != std::string::npos) << last;
        EXPECT_TRUE(last.find(" of 100: the device's firmware is incomplete") != std::string::npos)
            << last;
      }
    }
    if (c.json) {
      const auto objects = JsonLines(run.out);
      ASSERT_FALSE(objects.empty());
      EXPECT_EQ(objects.back()["event"], "summary");
      EXPECT_EQ(objects.back()["exit_code"], c.exitCode);
    }
    // Nothing reaches either device once the program has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(first->Blocks().size(), firstSent);
    EXPECT_EQ(second->Blocks().size(), secondSent);
  }
}

// Under nohup (SIGHUP ignored when the program starts) a hang-up changes
// nothing: the update goes on to its end.
TEST_F(CliTest, HangUpUnderNohupLeavesTheUpdateRunning) {
  // 30 blocks at 20 ms each take about 0.6 s, so a signal sent after the second block arrives well
  // before the end.
  sim::Script slow;
  slow.replyDelayMs = 20;
  auto device = Device(slow);
  constexpr int kBlocks = 30;
  const std::string record = dir.Write("record.jsonl", "");
  const auto oldHandler = signal(SIGHUP, SIG_IGN);  // the child inherits it, as from nohup
  bool sent = false;
  const CliRun run = RunCli(
      {"update", "--record", record, "-p", device->PortPath(), Image(std::vector(kBlocks, 8))}, -1,
      [&](pid_t pid, const std::string&) {
        if (!sent && device->Blocks().size() >= 2) {
          sent = true;
          kill(pid, SIGHUP);
        }
      });
  // Restored before the assertions, since a failing ASSERT leaves the test at once and the ignored
  // signal would stay for the tests after it.
  signal(SIGHUP, oldHandler);
  ASSERT_TRUE(sent);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(Acknowledged(*device), kBlocks);
  // The exit code in the record is looked for as text beside the result, so this also fixes the
  // order of those two fields in the line.
  EXPECT_NE(ReadFile(record).find("\"result\":\"succeeded\",\"exit_code\":0"), std::string::npos)
      << ReadFile(record);
}

// A reader that goes away (`| head`), and a standard error that cannot be
// written, stop the printing, not the update: it runs to its end, writes its
// record, and ends with the exit code the record gives.
TEST_F(CliTest, OutputThatGoesAwayStopsThePrintingNotTheUpdate) {
  struct Case {
    const char* name;
    bool json;
    int linesRead;      // then the reader closes standard output
    bool stderrClosed;  // standard error: a pipe nobody reads from
  } cases[] = {
      {"JSON, the reader stops after 3 lines", true, 3, false},
      {"text, the reader stops after the first line", false, 1, false},
      {"JSON, standard error closed as well", true, 3, true},
  };
  // 40 blocks at 25 ms are about one second. The reader leaves after the first few lines, so most
  // of the transfer runs with nobody reading.
  constexpr int kBlocks = 40;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Script slow;
    slow.replyDelayMs = 25;  // the update goes on for a second after the reader left
    auto device = Device(slow);
    Bytes bytes;
    const std::string image = Image(std::vector<int>(kBlocks, 8), &bytes);
    const std::string record = dir.Write("record" + std::to_string(++n) + ".jsonl", "");
    std::vector<std::string> args = {"update", "--record", record, "-p", device->PortPath(), image};
    if (c.json) args.insert(args.begin(), "--json");
    // Stays -1 when standard error is to be captured, which is what RunCli takes for "not given".
    // Otherwise the read end is closed before the run, so the child's writes to standard error
    // fail from the first one.
    int noReader[2] = {-1, -1};
    if (c.stderrClosed) {
      ASSERT_EQ(pipe2(noReader, O_CLOEXEC), 0);
      close(noReader[0]);
    }
    const CliRun run = RunCli(args, noReader[1], {}, c.linesRead);
    // Closed only after the run, since the child's standard error is made from this descriptor at
    // the spawn.
    if (c.stderrClosed) close(noReader[1]);

    EXPECT_EQ(run.exitCode, 0) << run.err;
    // At least that many, not exactly: a single read may bring more lines than the reader waited
    // for before it closes.
    EXPECT_GE(static_cast<int>(Lines(run.out).size()), c.linesRead);
    EXPECT_TRUE(device->WaitForSessionsEnded(1, 10000));
    EXPECT_EQ(Acknowledged(*device), kBlocks);
    EXPECT_EQ(device->Accepted(), bytes) << "the whole image";
    const auto lines = Lines(ReadFile(record));
    EXPECT_EQ(lines.size(), 1u) << "one record";
    // Without a line this is a null value, so the checks below fail with a message and `lines[0]`
    // is not read past the end.
    const json r = lines.empty() ? json() : json::parse(lines[0]);
    EXPECT_EQ(r["result"], "succeeded");
    EXPECT_EQ(r["exit_code"], 0);
    // The notice goes to standard error, so it can be checked only where that is captured.
    if (!c.stderrClosed) {
      EXPECT_NE(run.err.find("standard output was closed; the update goes on"), std::string::npos)
          << run.err;
    }
  }
}

TEST_F(CliTest, JsonOfSeveralPortsEndsWithTheSummary) {
  auto device = Device();
  const std::string missing = (dir.path() / "ttyNONE").string();
  const CliRun run =
      RunCli({"update", "--json", "-p", device->PortPath(), "-p", missing, Image({5})});
  EXPECT_EQ(run.exitCode, 3);
  const auto objects = JsonLines(run.out);
  ASSERT_GE(objects.size(), 3u);
  // Kept by port, because the results come in the order in which the workers end. What is fixed is
  // that the summary follows them as the last object.
  std::map<std::string, json> results;
  for (const json& o : objects) {
    if (o["event"] == "result") results[o["port"]] = o;
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[device->PortPath()]["result"], "succeeded");
  EXPECT_EQ(results[missing]["result"], "port-unavailable");
  EXPECT_EQ(results[missing]["exit_code"], 3);
  EXPECT_EQ(results[missing]["reason"], missing + ": no such device");
  EXPECT_TRUE(results[missing]["serial"].is_null());
  const json& summary = objects.back();
  EXPECT_EQ(summary["event"], "summary");
  EXPECT_EQ(summary["exit_code"], 3);
  EXPECT_EQ(summary["succeeded"], 1);
  EXPECT_EQ(summary["failed"], 1);
}

TEST_F(CliTest, DeviceIdentityNeverReachesTheTerminalRaw) {
  sim::Script script;
  // Exactly eight bytes, the full length of a serial number, so no padding follows in the expected
  // texts.
  script.serial = "K\x1b]0;X\x07\xff";  // a terminal title change, and a byte above ASCII
  const std::string image = Image({2});
  {
    auto device = Device(script);
    const CliRun run = RunCli({"update", "--port", device->PortPath(), image});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("Device serial number:K\\x1B]0;X\\x07\\xFF\n"), std::string::npos)
        << run.out;
    // Allows the line end and 0x20 to 0x7E. A byte above 0x7F fails whether char is signed (it is
    // then negative) or not (it is then too large).
    for (const char c : run.out) {
      EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "raw byte " << int(c);
    }
  }
  {
    auto device = Device(script);
    const CliRun run = RunCli({"update", "--json", "--port", device->PortPath(), image});
    const auto objects = JsonLines(run.out);
    ASSERT_FALSE(objects.empty());
    // Byte 0xFF becomes the character U+00FF, which is C3 BF in UTF-8. The parser has turned the
    // escapes back into control characters here; the line below looks at the raw output, where
    // they must still be escaped.
    EXPECT_EQ(objects.back()["serial"], "K\x1b]0;X\x07\xc3\xbf") << "bytes as U+0000..U+00FF";
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "JSON escapes control characters";
  }
}

TEST_F(CliTest, QuietPrintsOnlyErrors) {
  const std::string image = Image({6, 6});
  {
    auto device = Device();
    const CliRun run = RunCli({"update", "-q", "--port", device->PortPath(), image});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  {
    sim::Script silent;
    // The very first block goes unanswered. What remains under --quiet is the failure and the
    // closing line; the start lines, the identity and the transfer figures are left out.
    silent.silentAt = 0;
    auto device = Device(silent);
    const CliRun run = RunCli({"--quiet", "update", "--port", device->PortPath(),
                               "--block-timeout-ms", kBlockTimeout, image});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "Device not responding!\nUpdate failed!\n");
  }
}

// kestrava-cli with standard error on a terminal of `columns` columns: the
// bytes it drew there, and the screen they make (TerminalScreen.h) after
// each read and at the end. `watch` is called every few milliseconds with
// the screen's rows so far, and may resize the terminal.
struct TerminalRun {
  // `screens` has an entry for each time something new was drawn, not for each redraw: several
  // drawings taken in together show as one. `resizedAt` divides the list into the screens before
  // and after the resize, and stays 0 when there was none.
  CliRun run;
  std::string shown;
  std::vector<std::vector<std::string>> screens;  // the rows after each read
  std::size_t resizedAt = 0;                      // screens before the last resize
  std::vector<std::string> end;                   // the rows at the end
};
using Resize = std::function<void(int columns)>;
using TerminalWatch =
    std::function<void(const Resize& resize, const std::vector<std::string>& rows)>;

TerminalRun RunOnTerminal(const std::vector<std::string>& args, int columns,
                          const TerminalWatch& watch = {},
                          const std::vector<std::string>& env = {}) {
  TerminalRun result;
  testing::PtyPair terminal;
  if (!terminal.ok()) {
    ADD_FAILURE() << "no pseudo-terminal";
    return result;
  }
  // drain reads until nothing is left while it holds the lock. With a blocking master the last
  // read would wait for the next drawing and keep the watch and the resize out.
  fcntl(terminal.master(), F_SETFL, fcntl(terminal.master(), F_GETFL) | O_NONBLOCK);
  const auto setWidth = [&](int width) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(width);
    ioctl(terminal.master(), TIOCSWINSZ, &size);
  };
  setWidth(columns);
  // Opened before the child starts and kept open until it has ended, so that there is a slave to
  // hand over and the terminal does not hang up between. O_NOCTTY keeps it from becoming this
  // process's controlling terminal.
  const int slave = open(terminal.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    ADD_FAILURE() << "cannot open " << terminal.path();
    return result;
  }
  // Guards `screen`, `result.shown` and `result.screens`, which the reader thread fills while the
  // watch, on the thread that runs RunCli, reads or resizes them.
  std::mutex mutex;
  testing::TerminalScreen screen(columns);
  // Takes in what has been drawn; with the lock held. False when nothing was.
  const auto drain = [&] {
    bool any = false;
    char buffer[4096];
    for (ssize_t n; (n = read(terminal.master(), buffer, sizeof buffer)) > 0;) {
      result.shown.append(buffer, static_cast<std::size_t>(n));
      screen.Write(std::string_view(buffer, static_cast<std::size_t>(n)));
      any = true;
    }
    // One entry for all that was waiting, and none when nothing came, so the list does not fill up
    // with repeats of an unchanged screen.
    if (any) result.screens.push_back(screen.Rows());
    return any;
  };
  // What was drawn before the resize is taken in at the old width.
  const Resize resize = [&](int width) {
    // Takes the lock itself, so it must be called without it. No entry is added for the rewrapped
    // rows: the next one shows the screen after the program has drawn again.
    std::lock_guard lock(mutex);
    drain();
    setWidth(width);
    screen.Resize(width);
    result.resizedAt = result.screens.size();
  };
  std::atomic<bool> stop{false};
  // A thread of its own, because RunCli keeps the calling thread busy until the child ends and the
  // terminal has to be emptied meanwhile: a full one would hold up the program's drawing.
  std::thread reader([&] {
    for (;;) {
      pollfd p{terminal.master(), POLLIN, 0};
      // Returns after 200 ms at the latest, so that `stop` is noticed when nothing is drawn any
      // more.
      const int ready = poll(&p, 1, 200);
      bool any = false;
      {
        std::lock_guard lock(mutex);
        any = drain();
      }
      if (any) continue;
      // Looked at only after a round that found nothing, so bytes drawn just before the program
      // ended are still taken in.
      if (stop) break;
      // Hung up: the child has gone and the slave is about to be closed.
      if (ready > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  result.run = RunCli(
      args, slave,
      [&](pid_t, const std::string&) {
        if (!watch) return;
        // The rows are copied under the lock and the lock is released before the watch is called.
        // The watch may call `resize`, which locks the same mutex, and a std::mutex cannot be
        // taken twice by one thread.
        std::unique_lock lock(mutex);
        const std::vector<std::string> rows = screen.Rows();
        lock.unlock();
        watch(resize, rows);
      },
      0, env);
  // The child is gone here. Closing the slave hangs the terminal up, `stop` lets the reader leave
  // once the rest is read, and after the join the screen can be read without the lock.
  close(slave);
  stop = true;
  reader.join();
  result.end = screen.Rows();
  return result;
}

// The first number before `what` in `row`, e.g. the percentage before "%".
int NumberBefore(const std::string& row, const std::string& what) {
  // Looks at the first place where `what` stands and takes the digits directly before it: " 45%
  // 1836/4080 bytes" with "%" gives 45. Without `what`, or without a digit right before it, the
  // result is -1, which is below any percentage.
  std::size_t end = row.find(what);
  if (end == std::string::npos) return -1;
  std::size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(row[begin - 1])) != 0) --begin;
  return begin == end ? -1 : std::atoi(row.substr(begin, end - begin).c_str());
}

// On a terminal the progress line is redrawn in place, on one row, and
// erased at the end; a terminal that cannot move the cursor (TERM=dumb)
// gets none of it, and not one escape sequence.
TEST_F(CliTest, ProgressLineOnATerminalRedrawsInPlaceAndIsClearedAtTheEnd) {
  // 30 blocks of 102 bytes make the 3060 of the progress line and the transfer line.
  const std::string image = Image(std::vector(30, 100));
  struct Case {
    const char* term;
    bool drawn;
  } cases[] = {{"xterm-256color", true}, {"dumb", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    sim::Script slow;
    slow.baud = 38400;  // about 0.8 s for the image
    auto device = Device(slow);
    // TERM is replaced for the child only. At 100 columns the line has room for the bytes, the
    // blocks and the time left, which are looked for below.
    const TerminalRun t = RunOnTerminal({"update", "--port", device->PortPath(), image}, 100, {},
                                        {std::string("TERM=") + c.term});
    EXPECT_EQ(t.run.exitCode, 0);
    EXPECT_EQ(MaskedTimes(t.run.out), kStart + kConnected + kSuccess + Transfer(3060))
        << "the log is untouched by the progress line";
    EXPECT_TRUE(t.end.empty()) << "erased at the end: " << t.shown;
    if (!c.drawn) {
      EXPECT_EQ(t.shown, "");
      continue;
    }
    // Set when some screen shows the byte total and the time left together. Without this a program
    // that drew nothing would pass the checks on rows and erasing.
    bool moving = false;
    for (const auto& rows : t.screens) {
      ASSERT_LE(rows.size(), 1u) << "one row, redrawn in place: " << t.shown;
      if (rows.empty()) continue;
      moving = moving || (rows[0].find("/3060 bytes  blocks ") != std::string::npos &&
                          rows[0].find(" left") != std::string::npos);
    }
    EXPECT_TRUE(moving) << t.shown;
    EXPECT_EQ(t.shown.find('\n'), std::string::npos) << "the progress line never scrolls";
  }
}

// The line fits the terminal, and follows it when it is narrowed: the
// terminal rewraps the line drawn last into two rows, and the next drawing
// takes both away; no broken line stays behind.
TEST_F(CliTest, ProgressLineFitsTheTerminalAndFollowsAResize) {
  sim::Script slow;
  // 60 blocks of 102 bytes are 6120 bytes, about 1.6 s at ten bits a byte, which leaves time to
  // resize in the middle and to draw several times after it.
  slow.baud = 38400;  // about 1.6 s for the image below
  auto device = Device(slow);
  std::atomic<bool> resized{false};
  const TerminalRun t =
      RunOnTerminal({"update", "--port", device->PortPath(), Image(std::vector(60, 100))}, 40,
                    [&](const Resize& resize, const std::vector<std::string>& rows) {
                      // Narrowed under a line drawn for 40 columns.
                      if (!resized && !rows.empty() && rows[0].size() > 24) {
                        resize(24);
                        resized = true;
                      }
                    });
  EXPECT_EQ(t.run.exitCode, 0);
  ASSERT_TRUE(resized);
  // Both sides of the resize need screens: at least one before it, and at least three after it to
  // show that drawing went on in the new width.
  ASSERT_GT(t.resizedAt, 0u);
  ASSERT_GT(t.screens.size(), t.resizedAt + 2) << "drawn after the resize: " << t.shown;
  for (std::size_t i = 0; i < t.screens.size(); ++i) {
    const auto& rows = t.screens[i];
    EXPECT_LE(rows.size(), 1u) << (i < t.resizedAt ? "fits 40 columns: " : "no broken line: ")
                               << (rows.empty() ? "" : rows[0] + " | " + rows.back());
  }
  // The screen is empty at the end, so the last line drawn is found by searching backwards for a
  // screen that has rows.
  const auto last = std::find_if(t.screens.rbegin(), t.screens.rend(),
                                 [](const auto& rows) { return !rows.empty(); });
  ASSERT_NE(last, t.screens.rend());
  // 23 and not 24: the line has to leave the last column free.
  EXPECT_LE(last->front().size(), 23u) << "the last line drawn fits 24 columns";
  EXPECT_TRUE(t.end.empty()) << "erased at the end: " << t.shown;
}

TEST_F(CliTest, ProgressLineCountsTheSecondsTheDeviceKeepsTheHostWaitingAndTheirLimit) {
  struct Case {
    const char* name;
    sim::Script script;
    std::vector<std::string> options;
    std::string waiting;  // what the line says, before the seconds
    std::string limit;    // and after them
  };
  // Both delays are longer than two seconds, so the counter has to reach at least 2, and short
  // enough for the update to succeed in the end.
  sim::Script lateGreeting;
  lateGreeting.greetDelayMs = 2500;
  sim::Script slowReply;
  slowReply.replyDelayMs = 3500;
  const Case cases[] = {
      {"greeting", lateGreeting, {}, "waiting for the device ", " s"},
      {"greeting within --wait",
       lateGreeting,
       {"--wait", "9.5"},
       "waiting for the device ",
       " s of 9.5 s"},
      // A one-byte read gives up after twice its time-out.
      {"reply", slowReply, {}, "waiting for a reply ", " s of 160 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = Device(c.script);
    std::vector<std::string> args = {"update", "--port", device->PortPath(), Image({4})};
    // Puts the options before the image, which has to stay the last argument.
    args.insert(args.end() - 1, c.options.begin(), c.options.end());
    const TerminalRun t = RunOnTerminal(args, 100);
    EXPECT_EQ(t.run.exitCode, 0);
    // The seconds in the order they were shown, with repeats left out: screens reading 0, 0, 1, 2
    // give 0, 1, 2.
    std::vector<int> seconds;
    for (const auto& rows : t.screens) {
      if (rows.empty()) continue;
      const std::size_t at = rows[0].find(c.waiting);
      if (at == std::string::npos) continue;
      // Begins with the number. Skipping as many characters as the number has digits leaves the
      // part that must begin with the limit: "2 s of 9.5 s" leaves " s of 9.5 s".
      const std::string after = rows[0].substr(at + c.waiting.size());
      const int n = std::atoi(after.c_str());
      EXPECT_TRUE(after.substr(std::to_string(n).size()).starts_with(c.limit)) << rows[0];
      if (seconds.empty() || seconds.back() != n) seconds.push_back(n);
    }
    ASSERT_FALSE(seconds.empty()) << t.shown;
    EXPECT_GE(seconds.back(), 2) << "it counts";
    EXPECT_TRUE(std::is_sorted(seconds.begin(), seconds.end())) << t.shown;
  }
}

// Several ports: a line each, so that one that stalls is seen to stall
// while the other goes on and ends; each percentage only grows.
TEST_F(CliTest, ProgressOfSeveralPortsHasALinePerPort) {
  sim::Script slow;
  slow.baud = 38400;
  auto good = Device(slow);
  sim::Script stalls = slow;
  // The fourth block goes unanswered. With a block time-out of 1500 ms the limit shown is twice
  // that, 3 s.
  stalls.silentAt = 3;
  auto bad = Device(stalls);
  const TerminalRun t =
      RunOnTerminal({"update", "--block-timeout-ms", "1500", "-p", good->PortPath(), "-p",
                     bad->PortPath(), Image(std::vector(40, 100))},
                    120);
  EXPECT_EQ(t.run.exitCode, 1);
  // A port not seen yet counts as 0, so its first percentage passes and each later one is held
  // against the one before.
  std::map<std::string, int> percent;  // the last seen of each port
  bool stalledSeen = false;
  bool goodDoneWhileBadWaits = false;
  for (const auto& rows : t.screens) {
    ASSERT_LE(rows.size(), 2u) << "a row per port: " << t.shown;
    // Screens with fewer than two rows come before both ports have drawn and after the erasing,
    // and say nothing about the rows side by side.
    if (rows.size() < 2) continue;
    for (const auto* device : {good.get(), bad.get()}) {
      const auto row = std::find_if(rows.begin(), rows.end(), [&](const std::string& r) {
        return r.starts_with(device->PortPath() + " ");
      });
      ASSERT_NE(row, rows.end()) << "each port has its own row: " << t.shown;
      const int now = NumberBefore(*row, "%");
      EXPECT_GE(now, percent[device->PortPath()]) << *row;
      percent[device->PortPath()] = now;
      EXPECT_NE(row->find("/4080 bytes"), std::string::npos) << "its own total: " << *row;
    }
    // Found by name, as nothing here relies on which port has the upper row.
    const std::string& badRow = rows[0].starts_with(bad->PortPath()) ? rows[0] : rows[1];
    const std::string& goodRow = rows[0].starts_with(good->PortPath()) ? rows[0] : rows[1];
    // The good device needs about 1.1 s for its 4080 bytes at 38400 baud, and the bad one stalls
    // within the first tenth of a second. At "2 s of 3 s" the good one has therefore ended, and
    // both can be seen in the same screen.
    const bool waiting = badRow.find("waiting for a reply 2 s of 3 s") != std::string::npos;
    stalledSeen = stalledSeen || waiting;
    goodDoneWhileBadWaits =
        goodDoneWhileBadWaits ||
        (waiting && goodRow.find("100%  4080/4080 bytes") != std::string::npos &&
         goodRow.ends_with("  done"));
  }
  EXPECT_TRUE(stalledSeen) << t.shown;
  EXPECT_TRUE(goodDoneWhileBadWaits) << t.shown;
  EXPECT_TRUE(t.end.empty()) << t.shown;
}

// A device that sends bytes but never greets (most often a wrong baud rate)
// is told as such, while the host waits and when it gives up, by update and
// by info.
TEST_F(CliTest, BytesWithoutAGreetingAreSaid) {
  // The number is what the device thread below sends, 300 bytes, so the text also shows that none
  // of them was lost from the count.
  const std::string told = "300 bytes arrived but no greeting: is the baud rate right?";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string log;  // after "Waiting for connection...\n"
  } const cases[] = {
      {"update",
       {"update", "--wait", "1.5", Image({4})},
       "No device found!\n" + told + "\nUpdate failed!\n"},
      {"info", {"info", "--wait", "1.5"}, "No device found!\n" + told + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // A device at another speed: bytes, none of them the greeting.
    std::thread device([&] {
      if (testing::WaitForTheHostsSetUp(pty)) pty.Send(Bytes(300, 0xF0));
    });
    std::vector<std::string> args = c.args;
    // Goes in right after the command's name, so the same line serves update, whose image comes
    // last, and info, which has none.
    args.insert(args.begin() + 1, {"--port", pty.path()});
    // Wide enough for the message and the seconds to stand in one row uncut.
    const TerminalRun t = RunOnTerminal(args, 160);
    device.join();
    EXPECT_EQ(t.run.exitCode, 1);
    const std::string out = t.run.out;
    const std::string waiting = "Waiting for connection...\n";
    ASSERT_NE(out.find(waiting), std::string::npos) << out;
    // Compares everything after the waiting line, so an extra line, such as transfer figures for a
    // device that was never reached, would fail too.
    EXPECT_EQ(out.substr(out.find(waiting) + waiting.size()), c.log);
    if (c.args[0] == "info") continue;  // info draws no progress line
    // The hint and the running wait have to be in the same row at the same time, which shows that
    // the user is told before the program gives up.
    bool shown = false;
    for (const auto& rows : t.screens) {
      shown = shown || (!rows.empty() && rows[0].find(told) != std::string::npos &&
                        rows[0].find(" s of 1.5 s") != std::string::npos);
    }
    EXPECT_TRUE(shown) << t.shown;
  }
}

TEST_F(CliTest, CheckTellsTheFiguresOrTheRefusal) {
  // The blocks are 3, 302 and 22 bytes with their length bytes, 327 together; the smallest and
  // largest in the output count those bytes too.
  Bytes goodBytes;
  const std::string good = Image({1, 300, 20}, &goodBytes);
  // Both hashes, each named: the file's and that of the bytes sent.
  const auto hashes = [](const std::string& path, const Bytes& sent) {
    return "File SHA-256: " + FileSha256(path) +
           "; SHA-256 of the bytes sent: " + BytesSha256(sent) + "\n";
  };
  const Bytes oneBlock = {0x00, 0x01, 0xAA};
  // Differs from `closed` in what follows the comment: another block here, nothing there. That is
  // why this one is refused and the other only brings a warning.
  const std::string half = dir.Write("half.hex", "0001 AA\n# block 2\n0001 BB\n");
  const std::string closed = dir.Write("closed.hex", "0001 AA\n# end\n");
  // 4 GiB of NULs after a closing comment, on no disk: read 4 MiB past the stop, no further.
  const std::string sparse = dir.Write("sparse.hex", "0001AA\n#");
  // Makes the file longer without writing data, so it takes up next to no space. The 4 is an
  // int64_t because 4 << 30 does not fit an int.
  ASSERT_EQ(truncate(sparse.c_str(), int64_t{4} << 30), 0);
  // Positions are columns in the text and bytes in the image: in "0001 AA 0003 BB" the second
  // block begins at column 9 and at image byte 3, after one whole block. The too big file has 2 *
  // (262144 + 1) digits, one byte above the capacity.
  struct Case {
    const char* name;
    std::string path;
    int exitCode;
    std::string out;
  } cases[] = {
      {"good", good, 0,
       "Image OK: 327 bytes, 3 block(s), smallest 3 bytes, largest 302 bytes (length bytes "
       "included)\n" +
           hashes(good, goodBytes)},
      {"image data after a comment line", half, 2,
       "Firmware file is damaged!\nReason: more image data at line 3, column 1 was not read: "
       "reading stopped before it, at line 2, column 1 ('#'), which cannot begin a hex byte, so "
       "only the bytes before that would be sent (comments are not part of the image format)\n"},
      {"a closing comment", closed, 0,
       "Image OK: 3 bytes, 1 block(s), smallest 3 bytes, largest 3 bytes (length bytes "
       "included)\n" +
           hashes(closed, oneBlock) +
           "Warning: reading stopped at line 2, column 1 ('#'); the 5 characters after it "
           "were not read\n"},
      {"a 4 GiB sparse file", sparse, 0,
       "Image OK: 3 bytes, 1 block(s), smallest 3 bytes, largest 3 bytes (length bytes "
       "included)\nFile SHA-256: not taken (the file goes on more than 4 MiB past where reading "
       "stopped, and was not read further); SHA-256 of the bytes sent: " +
           BytesSha256(oneBlock) +
           "\nWarning: reading stopped at line 2, column 1 ('#'); at least the 4259832 characters "
           "after it were not read\n"},
      {"block runs past the end", dir.Write("cut.hex", "0001 AA 0003 BB"), 2,
       "Firmware file is damaged!\nReason: the block at line 1, column 9 (image byte 3) claims 3 "
       "payload bytes, but only 1 byte follows its length bytes\n"},
      {"damaged where reading stopped", dir.Write("cut2.hex", "0001 AA 0003 BB ; CC DD"), 2,
       "Firmware file is damaged!\nReason: the block at line 1, column 9 (image byte 3) claims 3 "
       "payload bytes, but only 1 byte follows its length bytes\nWarning: reading stopped at line "
       "1, column 17 (';'); the 6 characters after it "
       "were not read\n"},
      {"no data", dir.Write("none.hex", "\n"), 2,
       "Firmware file has no data!\nReason: the file holds only white space\n"},
      {"Intel HEX", dir.Write("intel.hex", ":00000001FF\n"), 2,
       "Firmware file has no data!\nReason: the file is Intel HEX (it begins with ':'), not plain "
       "hex bytes; convert it to plain hex bytes\n"},
      {"too big", dir.Write("big.hex", std::string(2 * (kImageCapacity + 1), '0')), 2,
       "Firmware file is too big!\nReason: more than 262144 image bytes\n"},
      {"empty name", "", 2, "File's name is empty!\nReason: no image file was named\n"},
      {"missing", (dir.path() / "gone.hex").string(), 2,
       "File don't exist!\nReason: " + (dir.path() / "gone.hex").string() +
           ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun run = RunCli({"check", c.path});
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, c.out);
  }
}

TEST_F(CliTest, CheckInJson) {
  Bytes goodBytes;
  const std::string good = Image({1, 300, 20}, &goodBytes);
  const CliRun ok = RunCli({"check", "--json", good});
  EXPECT_EQ(ok.exitCode, 0);
  auto objects = JsonLines(ok.out);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["result"], "ok");
  EXPECT_EQ(objects[0]["exit_code"], 0);
  EXPECT_EQ(objects[0]["bytes"], 327);
  EXPECT_EQ(objects[0]["blocks"], 3);
  EXPECT_EQ(objects[0]["smallest"], 3);
  EXPECT_EQ(objects[0]["largest"], 302);
  EXPECT_EQ(objects[0]["sha256"], FileSha256(good));
  EXPECT_EQ(objects[0]["image_sha256"], BytesSha256(goodBytes));
  EXPECT_TRUE(objects[0]["stopped_at"].is_null());
  EXPECT_FALSE(objects[0].contains("reason"));

  const std::string half = dir.Write("half.hex", "0001 AA\r\n  -- 0001 BB\r\n");
  const CliRun stopped = RunCli({"check", "--json", half});
  EXPECT_EQ(stopped.exitCode, 0) << "the exit code does not change";
  objects = JsonLines(stopped.out);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["result"], "ok");
  EXPECT_EQ(objects[0]["stopped_at"], json({{"line", 2},
                                            {"column", 3},
                                            {"character", "-"},
                                            {"byte", 45},
                                            {"offset", 11},
                                            {"unread", 11},
                                            {"unread_at_least", false}}));

  // Every refusal has its reason.
  struct Refused {
    std::string path;
    const char* result;
    std::string message;
  } refusals[] = {
      {dir.Write("cut.hex", "0009 AA"), "image-damaged", "Firmware file is damaged!"},
      {dir.Write("empty.hex", ""), "image-empty", "Firmware file has no data!"},
      {dir.Write("bom.hex",
                 "\xEF\xBB\xBF"
                 "0001AA"),
       "image-empty", "Firmware file has no data!"},
      {"", "file-name-empty", "File's name is empty!"},
      {(dir.path() / "gone.hex").string(), "file-missing", "File don't exist!"},
  };
  // The same result names as update gives for such images, each with a message and a reason that
  // is not empty. The file that begins with a byte order mark counts as having no data, since
  // reading stops before its first hex digit.
  for (const Refused& r : refusals) {
    SCOPED_TRACE(r.path);
    const CliRun bad = RunCli({"check", "--json", r.path});
    EXPECT_EQ(bad.exitCode, 2);
    objects = JsonLines(bad.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["result"], r.result);
    EXPECT_EQ(objects[0]["exit_code"], 2);
    EXPECT_EQ(objects[0]["message"], r.message);
    ASSERT_TRUE(objects[0]["reason"].is_string());
    EXPECT_NE(objects[0]["reason"], "");
  }
}

TEST_F(CliTest, InfoShowsTheIdentityAndSendsNothing) {
  sim::Script script;
  script.version = "2.7.4";
  script.serial = "SN123456";
  auto device = Device(script);
  const CliRun run = RunCli({"info", "--port", device->PortPath()});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out,
            "COM Port open!\nWaiting for connection...\nConnected!\n"
            "Current firmware version:2.7.4\nDevice serial number:SN123456\n");
  // The program may exit before the simulator has noticed the close, so the checks that nothing
  // was received wait for the session's end.
  ASSERT_TRUE(device->WaitForSessionsEnded(1, 5000));
  EXPECT_EQ(device->Sessions(), 1);
  EXPECT_TRUE(device->Received().empty());

  const CliRun inJson = RunCli({"info", "--json", "--port", device->PortPath()});
  EXPECT_EQ(inJson.exitCode, 0);
  const auto objects = JsonLines(inJson.out);
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects.back()["result"], "connected");
  EXPECT_EQ(objects.back()["serial"], "SN123456");
  EXPECT_EQ(objects.back()["version"], "2.7.4");
}

TEST_F(CliTest, InfoGivesUpAfterWait) {
  sim::Script mute;
  mute.greet = false;
  auto device = Device(mute);
  // The log ends with "No device found!" and no "Update failed!", since info updates nothing.
  const CliRun run = RunCli({"info", "--port", device->PortPath(), "--wait", "0.2"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "COM Port open!\nWaiting for connection...\nNo device found!\n");
}

TEST_F(CliTest, PortsListsWhatTheSystemKnows) {
  // The ports differ from machine to machine, so no list is expected here: the text form and the
  // JSON form are held against each other line by line.
  const CliRun text = RunCli({"ports"});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_EQ(text.err, "");
  const CliRun inJson = RunCli({"ports", "--json"});
  EXPECT_EQ(inJson.exitCode, 0);
  const auto objects = JsonLines(inJson.out);
  ASSERT_FALSE(objects.empty());
  const auto lines = Lines(text.out);
  // Checked before the loop, which uses the line's number as the object's index. It also holds on
  // a machine without ports, where the result is the single object.
  ASSERT_EQ(objects.size(), lines.size() + 1) << "one event per port, then the result";
  // The kernel's console (on many servers and virtual machines a ttyS port)
  // is listed and marked, in both forms.
  const std::vector<std::string> consoles = KernelConsoleNames();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string path = objects[i]["path"].get<std::string>();
    EXPECT_EQ(objects[i]["event"], "port");
    EXPECT_TRUE(lines[i].starts_with(path)) << lines[i];
    // Worked out by this test from the kernel's own list and compared with both the JSON field and
    // the mark in the text, so the two forms have to agree with it and with each other.
    const bool console = IsConsolePort(path, consoles);
    EXPECT_EQ(objects[i]["system_console"], console) << path;
    EXPECT_EQ(lines[i].ends_with(" (system console)"), console) << lines[i];
  }
  EXPECT_EQ(objects.back()["count"], lines.size());
}

TEST_F(CliTest, SameDeviceNamedTwiceIsAUsageErrorNamingBoth) {
  testing::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  // Three spellings of one device: a link, the path under /dev and the name without "/dev/".
  // Comparing the given texts would not find them equal, so the program has to resolve them.
  const std::string link = (dir.path() / "ttyKV0").string();
  std::filesystem::create_symlink(pty.path(), link);
  const std::string relative = pty.path().substr(std::string("/dev/").size());  // "pts/N"
  const std::string image = Image({4});
  struct Case {
    std::string first, second;
  } cases[] = {{link, pty.path()}, {relative, pty.path()}, {pty.path(), link}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " " + c.second);
    // The message repeats both names as the user typed them, in that order, with the device they
    // lead to in brackets. The error comes before any log line, so standard output stays empty.
    const CliRun run = RunCli({"update", "-p", c.first, "-p", c.second, image});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(
        run.err.find(c.first + " and " + c.second + " are the same device (" + pty.path() + ")"),
        std::string::npos)
        << run.err;
  }
  EXPECT_TRUE(pty.Receive(1, 100).empty()) << "no port was opened";
}

TEST_F(CliTest, InfoNamesOtherProgramsThatHaveThePortOpen) {
  testing::PtyPair pty;  // a silent device
  ASSERT_TRUE(pty.ok());
  // This test process plays a terminal program: the port open, not locked.
  const int other = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  const std::string holder = "pid " + std::to_string(getpid()) + " (" + OwnCommandName() + ")";
  const CliRun text = RunCli({"info", "--port", pty.path(), "--wait", "0.2"});
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_EQ(text.out, "COM Port open!\nWarning: the port is also open in " + holder +
                          ", which may take the device's bytes\nWaiting for connection...\nNo "
                          "device found!\n");
  const CliRun inJson = RunCli({"info", "--json", "--port", pty.path(), "--wait", "0.2"});
  const auto objects = JsonLines(inJson.out);
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects.back()["holders"],
            json::array({{{"pid", getpid()}, {"program", OwnCommandName()}}}));
  // Closed before the last run, which then finds the port open in nobody but itself and has to
  // report an empty list.
  close(other);

  const CliRun alone = RunCli({"info", "--json", "--port", pty.path(), "--wait", "0.2"});
  const auto after = JsonLines(alone.out);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back()["holders"], json::array()) << "kestrava-cli itself is not listed";
}

// The port's own settings (a cooked terminal at 9600 baud, as a terminal
// program or a login leaves it) are set up raw for the run and given back
// when info or update is done with the port.
TEST_F(CliTest, PortSettingsAreGivenBackAfterInfoAndUpdate) {
  Bytes bytes;
  const std::string image = Image({6}, &bytes);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // How many image bytes the played device has to take: none for info, and for update the whole
    // image, 8 bytes with the length bytes.
    std::size_t blockBytes;
  } const cases[] = {
      {"info", {"info", "--wait", "20"}, 0},
      {"update", {"update", image}, bytes.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // Through the master: on Linux that sets the slave's settings, and the
    // port is opened by nobody but kestrava-cli.
    termios user{};
    ASSERT_EQ(tcgetattr(pty.master(), &user), 0);
    // Chosen to differ from what a raw line at the program's 38400 baud needs: another speed, line
    // editing, echo, translated line ends and two stop bits. Had the test used raw settings, a
    // program that gave nothing back would pass.
    cfsetispeed(&user, B9600);
    cfsetospeed(&user, B9600);
    user.c_iflag |= ICRNL | IXON;
    user.c_oflag |= OPOST | ONLCR;
    user.c_cflag |= CSTOPB | HUPCL;
    user.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    user.c_cc[VMIN] = 3;
    ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &user), 0);
    ASSERT_EQ(tcgetattr(pty.master(), &user), 0);  // as the kernel keeps them

    // Written by the device thread and read only after the join, which is why it needs no lock.
    bool played = false;
    std::thread device([&] { played = testing::PlayDevice(pty, c.blockBytes); });
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--port", pty.path()});
    const CliRun run = RunCli(args);
    device.join();
    EXPECT_TRUE(played);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;

    // Read through the master again, in the same way as before the run, and compared field by
    // field with what the kernel kept, not with what was asked for.
    termios after{};
    ASSERT_EQ(tcgetattr(pty.master(), &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&user));
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&user));
    EXPECT_EQ(after.c_iflag, user.c_iflag);
    EXPECT_EQ(after.c_oflag, user.c_oflag);
    EXPECT_EQ(after.c_cflag, user.c_cflag);
    EXPECT_EQ(after.c_lflag, user.c_lflag);
    EXPECT_TRUE(std::equal(after.c_cc, after.c_cc + NCCS, user.c_cc));
  }
}

// The port that carries the kernel's console is refused by info and update
// unless --allow-console is given. A test cannot use the real console: the
// hidden --console-list points the program at a list of its own in place of
// the kernel's list of active consoles; the decision that follows is the
// program's own (a port is the console when the last part of the path of the
// device it names is in the list; /dev/console always is).
TEST_F(CliTest, SystemConsoleIsRefusedUnlessAllowed) {
  testing::PtyPair console;
  testing::PtyPair other;
  ASSERT_TRUE(console.ok() && other.ok());
  // The last part of the pseudo-terminal's path, for instance "7" for /dev/pts/7, since the
  // console list holds names without folders.
  const std::string consoleName = std::filesystem::path(console.path()).filename();
  const std::string list = dir.Write("active", "tty0 ttyS0 " + consoleName + "\n");
  const std::string linkToConsole = (dir.path() / "serial-by-id-0").string();
  std::filesystem::create_symlink(console.path(), linkToConsole);
  // The counterpart of the link above: its own name is in the list, but the device it leads to is
  // not. It must not be refused, because the decision goes by the device and not by the name
  // given.
  const std::string namedLikeAConsole = (dir.path() / "ttyS0").string();
  std::filesystem::create_symlink(other.path(), namedLikeAConsole);
  const std::string image = Image({4});
  const std::string refusal = " is the system console";
  // Every run waits 0.2 s at most for a device: one that was not refused ends
  // with 1 at once instead of waiting for a greeting that never comes.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string message;  // in the error and the JSON result; "" when not refused
  } const cases[] = {
      {"info on the console",
       {"info", "-p", console.path(), "--wait", "0.2"},
       2,
       console.path() + refusal},
      {"update through a link to it",
       {"update", "-p", linkToConsole, "--wait", "0.2", image},
       2,
       linkToConsole + refusal + " (" + console.path() + ")"},
      {"update with the console as the second port",
       {"update", "-p", other.path(), "-p", console.path(), "--wait", "0.2", image},
       2,
       console.path() + refusal},
      {"a link named like a console, to another port",
       {"info", "-p", namedLikeAConsole, "--wait", "0.2"},
       1,
       ""},
      {"--allow-console",
       {"info", "-p", console.path(), "--allow-console", "--wait", "0.2"},
       1,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Watches the console's path for being opened, from before the first run until after the
    // second, so one look at the end covers the text and the JSON run. IN_NONBLOCK lets that look
    // return at once when nothing happened.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, console.path().c_str(), IN_OPEN), 0);
    std::vector<std::string> args = c.args;
    // Goes in after the command's name, in front of the case's own options, so each of the runs
    // uses the test's list.
    args.insert(args.begin() + 1, {"--console-list", list});
    const CliRun text = RunCli(args);
    EXPECT_EQ(text.exitCode, c.exitCode) << text.out << text.err;
    args.push_back("--json");
    const CliRun inJson = RunCli(args);
    EXPECT_EQ(inJson.exitCode, c.exitCode);
    const auto objects = JsonLines(inJson.out);
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(objects.back()["exit_code"], c.exitCode);
    // Aligned for the event structure and large enough for one event with the longest file name.
    // What the event says is not looked at, only whether one came.
    alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
    const bool opened = read(watch, events, sizeof events) > 0;
    close(watch);
    // In the cases that are not refused, the run ends with 1 for want of a greeting and may well
    // have opened the port, so the checks on the refusal do not apply.
    if (c.message.empty()) continue;
    EXPECT_EQ(text.out, "");
    EXPECT_NE(text.err.find(c.message), std::string::npos) << text.err;
    EXPECT_NE(text.err.find("--allow-console"), std::string::npos) << text.err;
    EXPECT_EQ(objects.back()["result"], "usage-error");
    EXPECT_NE(objects.back()["message"].get<std::string>().find(c.message), std::string::npos)
        << objects.back();
    EXPECT_FALSE(opened) << "the console's line was never opened";
  }
  // The kernel's own console device, asked without any process: a run would
  // open the real console if the refusal failed.
  EXPECT_NE(cli::ConsoleRefusal({"/dev/console"}, {list, list}).find("/dev/console" + refusal),
            std::string::npos);
  // An empty text means that no port is refused. Two ports are asked about together here: one by
  // its plain path, one through the link that is named like a console.
  EXPECT_EQ(cli::ConsoleRefusal({other.path(), namedLikeAConsole}, {list, list}), "");
}

TEST_F(CliTest, UsageErrorsAreExitCode2WithAClearMessage) {
  // The ports and files named here need not exist: each of these command lines is refused while it
  // is read, with 2 and not with the 3 of a port that cannot be opened.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"update", "--port", "/dev/ttyS0", "--bogus", "x.hex"}, "--bogus"},
      {{"update", "--port", "/dev/ttyS0"}, "IMAGE is required"},
      {{"update", "x.hex"}, "--port is required"},
      {{"update", "--port", "/dev/ttyS0", "--wait", "-1", "x.hex"}, "above 0"},
      {{"update", "--port", "/dev/ttyS0", "--wait", "soon", "x.hex"}, "above 0"},
      {{"update", "-p", "ttyS0", "-p", "/dev/ttyS0", "x.hex"},
       "ttyS0 and /dev/ttyS0 are the same device (/dev/ttyS0)"},
      {{"update", "-p", "/dev/ttyS0", "-p", "/dev/ttyS0", "x.hex"},
       "/dev/ttyS0 is given more than once"},
      {{"info", "--port", "/dev/ttyS0", "--wait", "0"}, "above 0"},
      {{"update", "-p", "/dev/ttyS0", "--baud", "12345", "x.hex"},
       "--baud: 12345 is not one of the baud rates 1200, 2400,"},
      {{"info", "-p", "/dev/ttyS0", "--baud", "fast"},
       "--baud: fast is not a number of baud; the rates are 1200, 2400,"},
      {{"update", "-p", "", "x.hex"}, "--port: a port name cannot be empty"},
      {{"info", "-p", ""}, "--port: a port name cannot be empty"},
      {{"check"}, "IMAGE is required"},
      {{"-q"}, "A subcommand is required"},
      {{"flash"}, "unknown command: flash"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const CliRun run = RunCli(c.args);
    EXPECT_EQ(run.exitCode, 2);
    // In text mode a usage error goes to standard error alone. With --json the same message has to
    // come as an object on standard output instead.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;

    // A script that asked for JSON reads one result, even with --json after
    // the error.
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const CliRun inJson = RunCli(args);
    EXPECT_EQ(inJson.exitCode, 2);
    const auto objects = JsonLines(inJson.out);
    ASSERT_EQ(objects.size(), 1u) << inJson.out;
    EXPECT_EQ(objects[0]["event"], "result");
    EXPECT_EQ(objects[0]["result"], "usage-error");
    EXPECT_EQ(objects[0]["exit_code"], 2);
    EXPECT_NE(objects[0]["message"].get<std::string>().find(c.message), std::string::npos)
        << objects[0];
  }
}

TEST_F(CliTest, HelpAndVersion) {
  const CliRun help = RunCli({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  // Exactly once, since the help is put together from the commands and a repeated section would
  // still contain the text.
  EXPECT_EQ(Count(help.out, "Exit codes:"), 1) << help.out;
  EXPECT_NE(help.out.find("Examples:\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("    kestrava-cli update -p /dev/ttyUSB0 firmware.hex\n"),
            std::string::npos)
      << help.out;
  EXPECT_EQ(help.out.find("block-timeout"), std::string::npos) << "test-only option stays hidden";
  EXPECT_NE(help.out.find("-v,--verbose"), std::string::npos) << help.out;

  // A bare kestrava-cli is asked how it is used: it says, as a usage error.
  const CliRun bare = RunCli({});
  EXPECT_EQ(bare.exitCode, 2);
  EXPECT_EQ(bare.out, "");
  // The same text as --help, but on standard error and with exit code 2, so a script that lost its
  // arguments does not take it for success.
  EXPECT_EQ(bare.err, help.out);

  // The exit codes once, on the main help; each command's help points there.
  for (const std::string command : {"update", "info", "check", "ports", "records"}) {
    SCOPED_TRACE(command);
    // Searched for with its line end: the footer "Exit codes and more examples" would otherwise
    // count as the section itself.
    const CliRun commandHelp = RunCli({command, "--help"});
    EXPECT_EQ(commandHelp.exitCode, 0);
    EXPECT_EQ(commandHelp.out.find("Exit codes:\n"), std::string::npos) << commandHelp.out;
    EXPECT_TRUE(commandHelp.out.ends_with("Exit codes and more examples: kestrava-cli --help\n"))
        << commandHelp.out;
  }
  const CliRun updateHelp = RunCli({"update", "--help"});
  EXPECT_NE(updateHelp.out.find("--wait SECONDS "), std::string::npos) << updateHelp.out;
  EXPECT_NE(updateHelp.out.find("--record FILE "), std::string::npos) << updateHelp.out;
  EXPECT_NE(updateHelp.out.find("-p,--port PORT "), std::string::npos) << updateHelp.out;
  EXPECT_EQ(updateHelp.out.find("block-timeout"), std::string::npos);
  EXPECT_EQ(updateHelp.out.find("console-list"), std::string::npos) << "test-only, hidden";
  EXPECT_NE(updateHelp.out.find("--allow-console"), std::string::npos) << updateHelp.out;
  EXPECT_NE(RunCli({"info", "--help"}).out.find("--allow-console"), std::string::npos);
  // The baud rates, every one of them, on lines of their own that fit.
  std::string rates;
  for (const std::string& line : Lines(updateHelp.out)) {
    if (!std::regex_match(line, std::regex(R"( *[0-9][0-9, ]*)"))) continue;
    EXPECT_LE(line.size(), 80u) << line;
    rates += line;
  }
  for (const int32_t baud : {1200, 9600, 38400, 115200, 921600, 4000000}) {
    EXPECT_NE(rates.find(std::to_string(baud)), std::string::npos) << baud << ": " << rates;
  }

  const CliRun version = RunCli({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // KESTRAVA_VERSION is a string literal, so the compiler joins it with the text around it. The
  // same macro is taken apart in the version test below.
  EXPECT_EQ(version.out, "kestrava-cli " KESTRAVA_VERSION "\n");
}

// What a shell command printed, without its line end.
std::string CommandOutput(const std::string& command) {
  // Reads the output in pieces of up to 255 characters and then takes off the line ends at its
  // end. A command that cannot be started or prints nothing gives an empty string; what it writes
  // to standard error is not captured.
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A build from a git checkout that is not the release's tagged commit says
// which commit it is, so that an installed package names its source and a
// newer build replaces it.
TEST(Version, NamesTheCommitOfAGitBuild) {
  const std::string version = KESTRAVA_VERSION;
  // Group 1 is the whole "+git" part and may be missing; group 2 is the number of commits and
  // group 3 the first nine digits of the commit. "3.0.0" alone matches as well as
  // "3.0.0+git.12.0123abcde".
  std::smatch parts;
  ASSERT_TRUE(
      std::regex_match(version, parts, std::regex(R"(3\.0\.0(\+git\.([0-9]+)\.([0-9a-f]{9}))?)")))
      << version;
  if (!parts[1].matched) return;  // a release or a tree without git: nothing more to check
  // The source folder is in single quotes because the command goes through a shell, where a space
  // in the path would split it. git prints the full hash, of which the first nine digits are
  // compared.
  const std::string head = CommandOutput("git -C '" KESTRAVA_SOURCE_DIR "' rev-parse HEAD");
  EXPECT_EQ(head.substr(0, 9), parts[3].str()) << "the build is older than the checkout";
  // Compared as numbers. If git printed nothing, std::stoul would throw and the test would fail
  // there instead of passing without a comparison.
  EXPECT_EQ(std::stoul(CommandOutput("git -C '" KESTRAVA_SOURCE_DIR "' rev-list --count HEAD")),
            std::stoul(parts[2].str()));
}

}  // namespace
}  // namespace kestrava
