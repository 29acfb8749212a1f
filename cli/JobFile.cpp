/*
 * Parses a file with CLI11's own TOML reader, then files the keys that stand outside a section
 * under one subcommand.
 */
#include "cli/JobFile.h"

namespace kestrava::cli {
namespace {

class SectionedJob final : public CLI::ConfigTOML {
 public:
  explicit SectionedJob(std::string command) : command_(std::move(command)) {}

  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    std::vector<CLI::ConfigItem> read = CLI::ConfigTOML::from_config(input);
    for (CLI::ConfigItem& item : read) {
      // A key under a [section] heading keeps its own parents; only bare keys are redirected.
      if (item.parents.empty()) item.parents.push_back(command_);
    }
    return read;
  }

 private:
  std::string command_;
};

}  // namespace

std::shared_ptr<CLI::Config> JobFileFormat(const std::string& command) {
  return std::make_shared<SectionedJob>(command);
}

}  // namespace kestrava::cli
