// qm4170: talk to QM4170 instruments from the command line.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "cli.h"

namespace qm4170cli {
namespace {

// Turns the command line into options, a command and its words, runs the command and makes its
// outcome the exit status. parse_globals fills GlobalOptions and stops at the first word that is
// not an option; run looks that word up in subcommands() and hands on the rest as they stand. An
// Output and a Session are made once the command is known and no help was asked for. Problems
// travel up as exceptions, which main turns into a message on standard error and a status.
constexpr const char* kVersion = "qm4170 " QM4170_VERSION;

std::string tool_usage() {
  std::string text = R"(usage: qm4170 [options] COMMAND [arguments]

Talks to a QM4170 instrument on a serial port, or scans an RS-485 bus.

Options:
  --port N               COM port 1..4 (default 1)
  --device PATH          the device of that port (default /dev/ttyS<N-1>), or a terminal
                         server's tcp://HOST:PORT or rfc2217://HOST:PORT
  --baud N               1200..38400 (default 9600)
  --timeout S            read time-out in seconds (default 1.0)
  --block-check 0|1      frames carry a block check (default 1)
  --address G:U          the instrument's group and user address (default 0:0);
                         measure takes several: G:U,G:U,...
  --rs485 LINE[:STATE]   RS-485 direction control: rts or dtr, low or high (default high)
  --format F             table (default), csv or json
  --trace                every frame written and every byte read, in hex, on standard error
  -h, --help             this text; COMMAND --help for a command's own
  --version              the tool's version

Commands:
)";
  for (const Subcommand& s : subcommands()) {
    std::string name = s.name;
    // Fills with blanks, or cuts, to 12 characters, so that the summaries line up in one column.
    name.resize(12, ' ');
    text += "  " + name + " " + s.summary + "\n";
  }
  text += R"(
Exit status: 0 on success, 1 when the instrument or the line failed, 2 for a usage error.
Environment: QM4170_PORTS_ROOT names a directory that "ports" reads instead of / (for tests).
)";
  return text;
}

// Looks at all the words, not just the first, so "logger clear 2 --help" prints the help and
// clears nothing.
bool wants_help(const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (w == "-h" || w == "--help") return true;
  }
  return false;
}

// Global options up to the command; returns the index of the command word.
int parse_globals(int argc, char** argv, GlobalOptions& options) {
  // The options that take a value; those without one are dealt with in the loop below. The
  // handlers write into the caller's options by reference.
  const std::map<std::string, std::function<void(const std::string&)>> with_value{
      {"--port", [&](const std::string& v) { options.port = parse_int(v, "--port"); }},
      {"--device", [&](const std::string& v) { options.device = v; }},
      {"--baud", [&](const std::string& v) { options.baud = parse_int(v, "--baud"); }},
      {"--timeout", [&](const std::string& v) { options.timeout = parse_real(v, "--timeout"); }},
      {"--block-check", [&](const std::string& v) { options.block_check = parse_int(v, "--block-check"); }},
      {"--address",
       [&](const std::string& v) {
         // A repeated --address replaces the earlier list instead of adding to it.
         options.addresses.clear();
         // For "0:1,0:2" the first turn takes the text up to the comma at 3 and goes on at 4; the
         // second runs to the end, 7, and sets from to 8, which stops the loop. from may equal the
         // size, so even an empty value gives parse_address one item, and front() below has an
         // element.
         for (std::size_t from = 0; from <= v.size();) {
           const std::size_t comma = std::min(v.find(',', from), v.size());
           options.addresses.push_back(parse_address(v.substr(from, comma - from)));
           from = comma + 1;
         }
         std::tie(options.group, options.user) = options.addresses.front();
       }},
      {"--rs485",
       [&](const std::string& v) {
         const std::size_t colon = v.find(':');
         const int line = parse_choice(v.substr(0, colon), {"rts", "dtr"}, "--rs485");
         // Without a colon the whole value is the line and the state is 1, high; "dtr:low" gives
         // {1, 0}.
         const int state =
             colon == std::string::npos ? 1 : parse_choice(v.substr(colon + 1), {"low", "high"}, "--rs485");
         options.rs485 = {line, state};
       }},
      {"--format",
       [&](const std::string& v) {
         // The cast needs these names in the order of Format's values.
         options.format = static_cast<Format>(parse_choice(v, {"table", "csv", "json"}, "--format"));
       }},
  };
  int i = 1;
  // For "--port 2 idn", i goes from 1 to 3 and stops at idn. A value is taken by argv[++i] below
  // and never tested here, so it may itself begin with '-'.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string option = argv[i];
    if (option == "-h" || option == "--help") {
      std::fputs(tool_usage().c_str(), stdout);
      std::exit(kExitOk);
    }
    if (option == "--version") {
      std::printf("%s\n", kVersion);
      std::exit(kExitOk);
    }
    if (option == "--trace") {
      options.trace = true;
      continue;
    }
    const auto handler = with_value.find(option);
    if (handler == with_value.end()) throw UsageError("unknown option " + option);
    if (i + 1 >= argc) throw UsageError(option + " needs a value");
    handler->second(argv[++i]);
  }
  return i;
}

int run(int argc, char** argv) {
  GlobalOptions options;
  const int command_at = parse_globals(argc, argv, options);
  if (command_at >= argc) throw UsageError("no command given");
  const std::string name = argv[command_at];
  const std::vector<std::string> words(argv + command_at + 1, argv + argc);
  for (const Subcommand& s : subcommands()) {
    if (name != s.name) continue;
    if (options.addresses.size() > 1 && name != "measure") {
      throw UsageError("--address: several addresses are for measure; " + name + " takes one");
    }
    if (wants_help(words)) {
      std::fputs(s.usage, stdout);
      return kExitOk;
    }
    // The session is made last and so destroyed first, while output still exists.
    Output output(options.format, stdout);
    Session session(options);
    return s.run(session, output, words);
  }
  throw UsageError("unknown command " + name);
}

}  // namespace
}  // namespace qm4170cli

int main(int argc, char** argv) {
  using namespace qm4170cli;
  // Handlers are tried in order, so the two specific types stand before std::exception. A usage
  // error ends with kExitUsage and a pointer to --help; a failed call or another exception ends
  // with kExitFailure.
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "qm4170: %s\nTry 'qm4170 --help'.\n", e.what());
    return kExitUsage;
  } catch (const CallFailed& e) {
    std::fprintf(stderr, "qm4170: %s\n", e.what());
    return kExitFailure;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qm4170: %s\n", e.what());
    return kExitFailure;
  }
}
