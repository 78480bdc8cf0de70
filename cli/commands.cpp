/*
 * Holds the one table that ties each command name to its summary, its usage text and the function
 * that runs it, and looks commands up in it. A new command needs a row here besides its
 * declarations in commands.h.
 */
#include "commands.h"

namespace qm4170cli {

// The table is built at the first call and lives until the program ends, so references to its rows
// stay valid.
const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> kAll{
      {"ports", "the serial ports of this machine", kPortsUsage, run_ports},
      {"scan", "find every instrument on the bus", kScanUsage, run_scan},
      {"idn", "the instrument's identification", kIdnUsage, run_idn},
      {"send", "send a command text", kSendUsage, run_send},
      {"query", "send a query text and print the answer", kQueryUsage, run_query},
      {"shell", "an interactive session: a command text a line", kShellUsage, run_shell},
      {"status", "the instrument's evaluated status", kStatusUsage, run_status},
      {"show", "every readable setting, by class", kShowUsage, run_show},
      {"set", "change settings: NAME=VALUE ...", kSetUsage, run_set},
      {"peak", "peak detection: its state and values; on, off, reset", kPeakUsage, run_peak},
      {"tare", "tare: its state and value; on, off", kTareUsage, run_tare},
      {"memory", "store or recall the settings: memory store|recall N", kMemoryUsage, run_memory},
      {"measure", "start measuring and print readings", kMeasureUsage, run_measure},
      {"logger", "the data logger: state, select, clear, set, dump", kLoggerUsage, run_logger},
      {"calibrate", "the calibration steps", kCalibrateUsage, run_calibrate},
      {"demo", "a complete session on a simulated bus", kDemoUsage, run_demo},
      {"help", "the help of a command: help COMMAND", kHelpUsage, run_help},
  };
  return kAll;
}

const Subcommand& find_subcommand(std::string_view name) {
  // Names are compared whole, so an abbreviation, or an empty name, ends in the UsageError below.
  for (const Subcommand& s : subcommands()) {
    if (name == s.name) return s;
  }
  throw UsageError("unknown command " + std::string(name));
}

}  // namespace qm4170cli
