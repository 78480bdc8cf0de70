// The tool's help, and `help COMMAND`.
#include <cstdio>

#include "commands.h"

namespace qm4170cli {

// Builds and prints the tool's help. tool_usage joins a fixed head, one row for each entry of
// subcommands() and a fixed tail, so the command list follows that table and needs no edit here.
// run_help prints this text when no command is named, and otherwise the usage string held in that
// command's own entry. Both go to standard output.
std::string tool_usage() {
  std::string text = R"(usage: qm4170 [options] COMMAND [arguments]

Talks to a QM4170 instrument on a serial port, or scans an RS-485 bus. The
options may stand after the command as well ("qm4170 idn --port 2"); after
"--" every word is the command's.

Options:
  --port N               COM port 1..4 (default 1)
  --device PATH          the device of that port (default /dev/ttyS<N-1>), or a terminal
                         server's tcp://HOST:PORT or rfc2217://HOST:PORT
  --baud N               1200..38400 (default 9600)
  --timeout S            read time-out, 0..72000 seconds (default 1.0)
  --block-check 0|1      frames carry a block check (default 1), as the instrument is set
  --address G:U          the instrument's group and user address, 0..15 each (default 0:0);
                         measure takes several: G:U,G:U,...
  --rs485 LINE[:STATE]   RS-485 direction control: rts or dtr, low or high (default high)
  --format F             table (default), csv or json; under json an error is also an
                         object on standard output: {"error": {"code": ..., ...}}
  --trace                every frame written and every byte read, in hex and as text,
                         on standard error
  -h, --help             this text; COMMAND --help or help COMMAND for a command's own
  -V, --version          the tool's version

Commands:
)";
  for (const Subcommand& s : subcommands()) {
    std::string name = s.name;
    // Pads the name so that the summaries line up: "idn" gets nine blanks, and with the two before
    // it and the one after, its summary starts in column 16. resize also cuts, so a name longer
    // than 12 characters would lose its end.
    name.resize(12, ' ');
    text += "  " + name + " " + s.summary + "\n";
  }
  text += R"(
Exit status: 0 on success, 1 when the instrument, the line or standard output
(a full disk) failed, 2 for a usage error, 130 when interrupted by Ctrl-C (143
by SIGTERM).
Environment: QM4170_DEVICE and QM4170_ADDRESS stand in for --device and
--address where the command line leaves them out; QM4170_PORTS_ROOT names a
directory that "ports" reads instead of / (for tests).

Examples:
  Log two instruments to a CSV file, one round a second for an hour:
    qm4170 --device /dev/ttyUSB0 --address 0:3,2:7 --format csv measure --interval 1 -n 3600 > run.csv
  Find every instrument on an RS-485 bus:
    qm4170 --device /dev/ttyUSB0 --baud 38400 scan
  An instrument behind a terminal server, on its Telnet port:
    qm4170 --device rfc2217://10.0.0.5:4001 --address 0:3 idn
  Command texts at the keyboard, and the same from a script:
    qm4170 --device /dev/ttyUSB0 --address 0:3 shell
    printf 'SENS:AVER:COUN 50\nSENS:AVER:COUN?\n' | qm4170 --device /dev/ttyUSB0 --address 0:3 shell
)";
  return text;
}

const char* const kHelpUsage = R"(usage: qm4170 help [COMMAND]

Prints the help of COMMAND, as "qm4170 COMMAND --help" does; without one, the
tool's help.
)";

int run_help(Session&, Output&, const Words& words) {
  // More than one word is refused before anything is printed; below, words holds either nothing or
  // exactly the command's name, so words[0] exists in the else branch.
  if (words.size() > 1) throw UsageError("wrong arguments; usage: qm4170 help [COMMAND]");
  if (words.empty()) {
    // The temporary string lives until fputs returns, which keeps the c_str() pointer valid for
    // the call.
    std::fputs(tool_usage().c_str(), stdout);
  } else {
    std::fputs(find_subcommand(words[0]).usage, stdout);
  }
  return kExitOk;
}

}  // namespace qm4170cli
