// File names are UTF-8 inside the programs. std::filesystem::path reads a
// plain std::string in the system's narrow encoding, which on Windows is the
// ANSI code page, where a name such as C:\Prüfung\aufzeichnung ä.db is not
// (or not whole): names go into and out of paths through these instead, the
// same on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrava {

inline std::filesystem::path PathFromUtf8(std::string_view name) {
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

inline std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

}  // namespace kestrava
