// A station's job file: the options of `kestrava-cli station`, one per line,
// in the TOML subset CLI11 reads (the parser the command line already uses):
//
//   # Release 3.1 for the KV-200 boards
//   image = "fw-3.1.hex"
//   sha256 = "9f2c..."
//   watch = ["/dev/serial/by-path"]
//   greeting-wait = 10
//   retries = 1
//
// A key is an option's long name without the dashes; an option given on the
// command line wins over the file's.
#pragma once

#include <memory>

#include <CLI/CLI.hpp>

namespace kestrava::cli {

// Reads the file's keys as options of the subcommand `command`: CLI11 reads a
// configuration file into the main program only, where a key without a
// section would find no option.
std::shared_ptr<CLI::Config> JobFileFormat(const std::string& command);

}  // namespace kestrava::cli
