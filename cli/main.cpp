// qm4170: talk to QM4170 instruments from the command line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "command_line.h"
#include "shown_text.h"
#include "commands.h"
#include "measuring.h"

namespace qm4170cli {
namespace {

// Turns the command line into options, a command and its words, runs the command and makes its
// outcome the exit status. parse_globals fills GlobalOptions and stops at the first word that is
// not an option; run looks that word up in subcommands() and hands on the rest as they stand. An
// Output and a Session are made once the command is known and no help was asked for. Problems
// travel up as exceptions, which main turns into a message on standard error and a status.
constexpr const char* kVersion = "qm4170 " QM4170_VERSION;

// The signal that ended the command early: SIGINT or SIGTERM, else 0.
int interrupting_signal() {
  const int signal = interrupt_signal;
  return signal == SIGINT || signal == SIGTERM ? signal : 0;
}

int run(const CommandLine& line) {
  Output output(line.options.format, stdout);
  if (line.version) {
    output.text(std::string(kVersion) + "\n");
    return kExitOk;
  }
  if (line.command.empty()) {
    if (!line.help) throw UsageError("no command given");
    output.text(tool_usage());
    return kExitOk;
  }
  const Subcommand& command = find_subcommand(line.command);
  if (line.help) {
    output.text(command.usage);
    return kExitOk;
  }
  if (line.options.addresses.size() > 1 && line.command != "measure") {
    throw UsageError("--address: several addresses are for measure; " + line.command + " takes one");
  }
  // Ctrl-C cancels the library's call on the port, which then fails with
  // qm4170_ERR_CANCELLED; commands that measure over time catch it themselves.
  // A reader that goes away ends the others as it always does.
  const InterruptFlag interrupt(line.options.port);
  std::signal(SIGPIPE, SIG_DFL);
  Session session(line.options);
  int status = kExitFailure;
  try {
    status = command.run(session, output, line.words);
  } catch (const UsageError& e) {
    throw CommandUsageError(e.what(), command.name);
  }
  output.finish();  // what the command printed itself, too
  // A failure has said what went wrong.
  const int signal = interrupting_signal();
  if (signal == 0 || status == kExitFailure) return status;
  std::fprintf(stderr, "qm4170: interrupted\n");
  return 128 + signal;
}

// A standard descriptor that is closed gets /dev/null opened for reading, so
// that no device the tool opens takes its number: writes to it fail with EBADF
// as they would on the closed one.
void hold_closed_standard_descriptors() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDONLY);  // takes the lowest free number: fd
  }
}

// The help that a usage error points to: the command's own, except for help.
std::string help_pointer(const UsageError& e) {
  const auto* in_command = dynamic_cast<const CommandUsageError*>(&e);
  return in_command == nullptr || in_command->command == "help" ? "qm4170 --help"
                                                                : "qm4170 help " + in_command->command;
}

// Under --format json an error is also an object on standard output, for the
// script that reads it: {"error": {...}}.
void json_error(const CommandLine& line, const Record& details) {
  if (line.options.format == Format::kJson) std::printf("{\"error\": %s}\n", json_object(details).c_str());
}

}  // namespace
}  // namespace qm4170cli

int main(int argc, char** argv) {
  using namespace qm4170cli;
  hold_closed_standard_descriptors();
  CommandLine line;
  try {
    parse_command_line(argc, argv, line);
    return run(line);
  } catch (const WriteFailed& e) {
    std::fprintf(stderr, "qm4170: %s\n", e.what());
    return kExitFailure;
  } catch (const UsageError& e) {
    json_error(line, {{"usage", text_value(e.what())}});
    std::fprintf(stderr, "qm4170: %s\nTry '%s'.\n", shown(e.what()).c_str(), help_pointer(e).c_str());
    return kExitUsage;
  } catch (const CallFailed& e) {
    if (const int signal = interrupting_signal(); signal != 0 && e.status == qm4170_ERR_CANCELLED) {
      std::fprintf(stderr, "qm4170: interrupted\n");
      return 128 + signal;
    }
    json_error(line, e.details);
    std::fprintf(stderr, "qm4170: %s\n", shown(e.what()).c_str());
    return kExitFailure;
  } catch (const std::exception& e) {
    json_error(line, {{"text", text_value(e.what())}});
    std::fprintf(stderr, "qm4170: %s\n", shown(e.what()).c_str());
    return kExitFailure;
  }
}
