// The words of the tool's command line: the global options, which may stand
// before or after the command, the command and its own words.
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace qm4170cli {

struct CommandLine {
  GlobalOptions options;
  std::string command;             // empty when none was given
  std::vector<std::string> words;  // the command's own, in order
  bool help = false;               // -h or --help
  bool version = false;            // -V or --version
};

// Reads argv into `line`, checking every option's value before anything is
// opened: a UsageError names the option and its valid range. --format is
// taken first, so that `line.options.format` holds when any other mistake is
// reported. After "--" every word is the command's. QM4170_DEVICE and
// QM4170_ADDRESS stand in for --device and --address when they are not given.
void parse_command_line(int argc, const char* const* argv, CommandLine& line);

}  // namespace qm4170cli
