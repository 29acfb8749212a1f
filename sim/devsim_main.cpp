// kestrava-devsim: a simulated device on a pseudo-terminal, for trying the
// updater by hand. Prints "Port: <path>" first, then one line per session.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "sim/DeviceSimulator.h"

namespace {

using kestrava::sim::DeviceSimulator;
using kestrava::sim::Script;
using kestrava::sim::SessionSummary;

constexpr const char* kUsage =
    "Usage: kestrava-devsim [options]\n"
    "  --version-string V     firmware version in the identity record (default 3.0.1)\n"
    "  --serial S             serial number in the identity record (default KV000001)\n"
    "  --noise N              send N noise bytes before the greeting\n"
    "  --no-greeting          never greet (and never answer)\n"
    "  --nak BLOCK:COUNT      answer block BLOCK negatively COUNT times first (repeatable)\n"
    "  --nak-byte HEX         the negative reply byte (default 00)\n"
    "  --silent-at BLOCK      never answer block BLOCK\n"
    "  --stop-reading-at BLOCK  stop reading when block BLOCK begins\n"
    "  --reply-delay MS       wait MS milliseconds before each reply\n"
    "  --hangup-at-block BLOCK  hang up after receiving block BLOCK\n"
    "  --baud N               take 10 bits of time per byte at N baud\n"
    "  --link PATH            make PATH a symbolic link to the port while running\n"
    "  --ctty                 take the port as this program's controlling terminal,\n"
    "                         in a session of its own (for hosts under wine)\n"
    "  --once                 serve one session, then exit\n";

std::optional<int> ParseInt(std::string_view text, int base = 10) {
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct Options {
  Script script;
  std::string link;
};

// False (after a message on stderr) when the command line is wrong.
bool ParseOptions(int argc, char** argv, Options& options) {
  Script& s = options.script;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool hasValue = false;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    const auto takeValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    const auto number = [&](int minimum) -> std::optional<int> {
      if (!takeValue()) return std::nullopt;
      const auto n = ParseInt(value);
      if (!n || *n < minimum) return std::nullopt;
      return n;
    };
    const auto bad = [&]() {
      std::cerr << "kestrava-devsim: bad or missing value for " << arg << "\n" << kUsage;
      return false;
    };

    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--no-greeting" && !hasValue) {
      s.greet = false;
    } else if (arg == "--once" && !hasValue) {
      s.serveAgain = false;
    } else if (arg == "--ctty" && !hasValue) {
      s.controllingTerminal = true;
    } else if (arg == "--version-string") {
      if (!takeValue()) return bad();
      s.version = value;
    } else if (arg == "--serial") {
      if (!takeValue()) return bad();
      s.serial = value;
    } else if (arg == "--link") {
      if (!takeValue() || value.empty()) return bad();
      options.link = value;
    } else if (arg == "--noise") {
      const auto n = number(0);
      if (!n) return bad();
      s.noiseBytes = static_cast<std::size_t>(*n);
    } else if (arg == "--nak") {
      if (!takeValue()) return bad();
      const auto colon = value.find(':');
      if (colon == std::string_view::npos) return bad();
      const auto block = ParseInt(value.substr(0, colon));
      const auto count = ParseInt(value.substr(colon + 1));
      if (!block || !count || *block < 0 || *count < 0) return bad();
      s.naks[*block] = *count;
    } else if (arg == "--nak-byte") {
      if (!takeValue()) return bad();
      const auto byte = ParseInt(value, 16);
      if (!byte || *byte < 0 || *byte > 0xFF) return bad();
      s.nakByte = static_cast<uint8_t>(*byte);
    } else if (arg == "--silent-at") {
      const auto n = number(0);
      if (!n) return bad();
      s.silentAt = *n;
    } else if (arg == "--stop-reading-at") {
      const auto n = number(0);
      if (!n) return bad();
      s.stopReadingAt = *n;
    } else if (arg == "--reply-delay") {
      const auto n = number(0);
      if (!n) return bad();
      s.replyDelayMs = *n;
    } else if (arg == "--hangup-at-block") {
      const auto n = number(0);
      if (!n) return bad();
      s.hangupAtBlock = *n;
    } else if (arg == "--baud") {
      const auto n = number(1);
      if (!n) return bad();
      s.baud = *n;
    } else {
      std::cerr << "kestrava-devsim: unknown option " << argv[i] << "\n" << kUsage;
      return false;
    }
  }
  return true;
}

// Points `link` at `target`, replacing an older symbolic link but nothing else.
bool MakeLink(const std::string& link, const std::string& target) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::symlink(target.c_str(), link.c_str()) == 0) return true;
    if (errno != EEXIST) break;
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0) continue;  // gone meanwhile: try again
    if (!S_ISLNK(st.st_mode)) {
      std::cerr << "kestrava-devsim: " << link << " exists and is not a symbolic link\n";
      return false;
    }
    if (::unlink(link.c_str()) != 0) break;
  }
  std::cerr << "kestrava-devsim: cannot create " << link << ": " << std::strerror(errno) << "\n";
  return false;
}

// Removes `link` only if it still points at `target`.
void RemoveLink(const std::string& link, const std::string& target) {
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n >= 0 && std::string(buffer, static_cast<std::size_t>(n)) == target) {
    ::unlink(link.c_str());
  }
}

void PrintSession(int number, const SessionSummary& s) {
  std::cout << "Session " << number << ": ";
  if (!s.greeted) std::cout << "not greeted, ";
  std::cout << s.blocksAcknowledged << " blocks acknowledged, " << s.imageBytes << " image bytes, "
            << s.bytesReceived << " bytes received, "
            << (s.hungUp ? "device hung up" : "host closed the port") << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;

  // Signals are taken with sigtimedwait below; blocked before the device
  // thread starts so that it inherits the mask and never gets them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  if (options.script.controllingTerminal) {
    // Our own hang-up of the port sends SIGHUP to us, the terminal's
    // controlling process: it must not end the program before the session
    // line is out.
    signal(SIGHUP, SIG_IGN);
    sigdelset(&stopSignals, SIGHUP);
  }

  const bool once = !options.script.serveAgain;
  DeviceSimulator device(options.script);
  std::string error;
  if (!device.Start(&error)) {
    std::cerr << "kestrava-devsim: " << error << "\n";
    return 1;
  }
  const std::string port = device.PortPath();
  if (!options.link.empty() && !MakeLink(options.link, port)) return 1;
  std::cout << "Port: " << port << std::endl;

  std::size_t printed = 0;
  const timespec tick{0, 50'000'000};
  for (;;) {
    const auto ended = device.EndedSessions();
    for (; printed < ended.size(); ++printed) {
      PrintSession(static_cast<int>(printed) + 1, ended[printed]);
    }
    // After a hang-up the port is gone; with --once one session is all.
    if (!ended.empty() && (once || ended.back().hungUp)) break;
    const int signal = sigtimedwait(&stopSignals, nullptr, &tick);
    if (signal > 0) break;
    if (signal < 0 && errno != EAGAIN && errno != EINTR) break;
  }

  if (!options.link.empty()) RemoveLink(options.link, port);
  return 0;
}
