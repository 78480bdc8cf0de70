// The subcommands of the qm4170 tool, each in the file of its kind.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli.h"

namespace qm4170cli {

using Words = std::vector<std::string>;

// A mistake in the words of one command: its pointer goes to `qm4170 help
// COMMAND` rather than to the tool's help.
struct CommandUsageError : UsageError {
  CommandUsageError(const std::string& what, std::string command) : UsageError(what), command(std::move(command)) {}
  std::string command;
};

// checked_command.cpp
// Runs `call` with the instrument's handle and fails with an execution error
// (309) when the instrument refused what it was sent: it takes a refused
// command with ACK and tells only in its event status, which is read before
// (clearing what earlier messages left there) and after. The failure names
// the newest entry of the instrument's error queue.
void run_checked(Session& session, const std::string& operation, const std::function<int(int)>& call);

// scan.cpp
int run_scan(Session& session, Output& out, const Words& words);
// The extern matters: a const at namespace scope is otherwise local to its source file, and the
// definition would not be found from others.
extern const char* const kScanUsage;

// commands_basic.cpp
int run_idn(Session& session, Output& out, const Words& words);
// Prints nothing on success; its Output is unused.
int run_send(Session& session, Output& out, const Words& words);
int run_query(Session& session, Output& out, const Words& words);
// Some error statuses count as results here and still end with exit status 0.
int run_status(Session& session, Output& out, const Words& words);
extern const char* const kIdnUsage;
extern const char* const kSendUsage;
extern const char* const kQueryUsage;
extern const char* const kStatusUsage;

// peak_tare.cpp
int run_peak(Session& session, Output& out, const Words& words);
int run_tare(Session& session, Output& out, const Words& words);
extern const char* const kPeakUsage;
extern const char* const kTareUsage;

// memory.cpp
int run_memory(Session& session, Output& out, const Words& words);
extern const char* const kMemoryUsage;

// settings.cpp
int run_show(Session& session, Output& out, const Words& words);
int run_set(Session& session, Output& out, const Words& words);
extern const char* const kShowUsage;
extern const char* const kSetUsage;

// calibrate.cpp
int run_calibrate(Session& session, Output& out, const Words& words);
// Assembled from the step table during start-up, so initialisers in other source files must not
// read it.
extern const char* const kCalibrateUsage;

// measure.cpp
int run_measure(Session& session, Output& out, const Words& words);
extern const char* const kMeasureUsage;

// logger.cpp
int run_logger(Session& session, Output& out, const Words& words);
extern const char* const kLoggerUsage;

// ports.cpp
int run_ports(Session& session, Output& out, const Words& words);
extern const char* const kPortsUsage;

// help.cpp
int run_help(Session& session, Output& out, const Words& words);
extern const char* const kHelpUsage;
// The text of `qm4170 --help`.
std::string tool_usage();

// shell.cpp
int run_shell(Session& session, Output& out, const Words& words);
extern const char* const kShellUsage;

// demo.cpp
int run_demo(Session& session, Output& out, const Words& words);
// The text is also where the options that the demo ignores are listed.
extern const char* const kDemoUsage;

}  // namespace qm4170cli
