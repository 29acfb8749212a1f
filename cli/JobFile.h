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
// command line wins over the file's. The file forgives no typo: an unknown
// key, a key given twice, a value of the wrong kind and a line that does not
// read are each an error "FILE:LINE: ..." (exit 2) before anything is opened.
#pragma once

#include <memory>

#include <CLI/CLI.hpp>

namespace kestrava::cli {

// Reads the file's keys as options of the subcommand `command`: CLI11 reads a
// configuration file into the main program only, where a key without a
// section would find no option.
// `app` names the file (its --job) and holds the subcommand, whose options
// give the keys and what each takes.
std::shared_ptr<CLI::Config> JobFileFormat(CLI::App& app, const std::string& command);

}  // namespace kestrava::cli
