// The terminals that carry the kernel's console. A port in that list is the
// system's own line (boot messages, often a login): it stays in the port list,
// marked, and is never the port picked for the user.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrava {

// Where the kernel tells which terminals carry its console: the sysfs list of
// the active console devices ("tty0 ttyS0") and the kernel's command line
// ("... console=ttyS0,115200n8 ..."). Tests point these at files of their own.
struct ConsoleFiles {
  std::filesystem::path active = "/sys/class/tty/console/active";
  std::filesystem::path commandLine = "/proc/cmdline";
};

// The names ("ttyS0") of the terminals that either file names as the console,
// each once, in the order found (active list first). A file that is missing
// or unreadable adds nothing: on a system without them (Windows) the answer
// is empty. Never throws for a file's sake.
std::vector<std::string> KernelConsoleNames(const ConsoleFiles& files = {});

// The console names in the text of the active-console list: words separated
// by blanks.
std::vector<std::string> ConsoleNamesFromActiveList(std::string_view text);

// The device names of the "console=" parameters of a kernel command line,
// without their options ("console=ttyS0,115200n8" gives "ttyS0") or a leading
// "/dev/". What follows a lone "--" belongs to init and is not read.
std::vector<std::string> ConsoleNamesFromCommandLine(std::string_view text);

// True when `portPath` ("/dev/ttyS0") names one of `consoleNames`.
bool IsConsolePort(std::string_view portPath, const std::vector<std::string>& consoleNames);

// What the port list adds to a console port's description, in the window's
// tooltip and in "kestrava-cli ports": "<description> (system console)".
inline constexpr std::string_view kSystemConsoleNote = " (system console)";

}  // namespace kestrava
