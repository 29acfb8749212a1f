/*
 * Collects the console names from two kernel text files and checks port paths against them. Each
 * file is read whole and cut into words at blanks; the words, or the device part of the "console="
 * ones, go through AddOnce, which drops empty names and repeats while keeping the order.
 * KernelConsoleNames joins both results, and its list is what IsConsolePort expects. No state is
 * kept between calls.
 */
#include "serial/SystemConsole.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kestrava {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// The words are views into `text`, so its characters must outlive them.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t start = text.find_first_not_of(kBlanks); start != std::string_view::npos;) {
    // The last word may have no blank after it: min turns npos into the text's length.
    const std::size_t end = std::min(text.find_first_of(kBlanks, start), text.size());
    words.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(kBlanks, end);
  }
  return words;
}

// The whole file, or "" when it cannot be read.
std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void AddOnce(std::vector<std::string>& names, std::string_view name) {
  if (name.empty()) return;
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

}  // namespace

std::vector<std::string> ConsoleNamesFromActiveList(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view word : Words(text)) AddOnce(names, word);
  return names;
}

std::vector<std::string> ConsoleNamesFromCommandLine(std::string_view text) {
  constexpr std::string_view kKey = "console=";
  std::vector<std::string> names;
  for (std::string_view word : Words(text)) {
    if (word == "--") break;
    if (!word.starts_with(kKey)) continue;
    // "console=/dev/ttyS0,115200n8" becomes "/dev/ttyS0,115200n8", then "/dev/ttyS0", then
    // "ttyS0". Without a comma, find gives npos and substr keeps everything. A bare "console="
    // leaves an empty name, which AddOnce ignores.
    std::string_view device = word.substr(kKey.size());
    device = device.substr(0, device.find(','));
    if (device.starts_with("/dev/")) device.remove_prefix(5);
    AddOnce(names, device);
  }
  return names;
}

std::vector<std::string> KernelConsoleNames(const ConsoleFiles& files) {
  std::vector<std::string> names = ConsoleNamesFromActiveList(FileText(files.active));
  for (const std::string& name : ConsoleNamesFromCommandLine(FileText(files.commandLine))) {
    AddOnce(names, name);
  }
  return names;
}

// Only the part after the last slash is compared, and it must match whole: "/dev/ttyS1" does not
// match "ttyS10". A path ending in a slash has no name and is never a console.
bool IsConsolePort(std::string_view portPath, const std::vector<std::string>& consoleNames) {
  const std::size_t slash = portPath.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? portPath : portPath.substr(slash + 1);
  return !name.empty() &&
         std::find(consoleNames.begin(), consoleNames.end(), name) != consoleNames.end();
}

}  // namespace kestrava
