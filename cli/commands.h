// The subcommands of the qm4170 tool, each in the file of its kind.
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace qm4170cli {

using Words = std::vector<std::string>;

// scan.cpp
int run_scan(Session& session, Output& out, const Words& words);
extern const char* const kScanUsage;

// commands_basic.cpp
int run_idn(Session& session, Output& out, const Words& words);
int run_send(Session& session, Output& out, const Words& words);
int run_query(Session& session, Output& out, const Words& words);
int run_status(Session& session, Output& out, const Words& words);
extern const char* const kIdnUsage;
extern const char* const kSendUsage;
extern const char* const kQueryUsage;
extern const char* const kStatusUsage;

// settings.cpp
int run_show(Session& session, Output& out, const Words& words);
int run_set(Session& session, Output& out, const Words& words);
extern const char* const kShowUsage;
extern const char* const kSetUsage;

// calibrate.cpp
int run_calibrate(Session& session, Output& out, const Words& words);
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
extern const char* const kDemoUsage;

}  // namespace qm4170cli
