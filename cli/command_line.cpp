/*
 * Turns the words of argv into a CommandLine in two stages. A single pass over the words only
 * collects the global options with their raw texts, and the collected options are then applied
 * through a table that pairs each option with the function storing its value. Because of that
 * delay --format takes effect before another mistake is thrown, and a request for help or the
 * version wins over mistakes in the other options. At the end the device is bound to its port, and
 * environment variables fill in for options that were not given.
 */
#include "command_line.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>

namespace qm4170cli {

namespace {

// The ranges that qm4170_init_device checks its arguments against.
constexpr int kPorts = 4;
constexpr int kLowestBaud = 1200;
constexpr int kHighestBaud = 38400;
constexpr double kLongestTimeout = 72000.0;

// One row of the option table. apply receives the raw text of the value, "" for an option without
// one, and throws a UsageError when the text is not acceptable.
struct GlobalOption {
  const char* name;
  bool takes_value;
  std::function<void(GlobalOptions&, const std::string&)> apply;
};

// Gives the index pair that GlobalOptions::rs485 holds: "rts" becomes {0, 1} and "dtr:low" becomes
// {1, 0}. A colon with nothing after it is refused, since "" is neither state.
std::pair<int, int> parse_rs485(const std::string& text) {
  const std::size_t colon = text.find(':');
  const std::string line = text.substr(0, colon);
  const std::string state = colon == std::string::npos ? "high" : text.substr(colon + 1);
  const auto index = [](const std::string& word, std::initializer_list<const char*> names) {
    const auto found = std::find_if(names.begin(), names.end(), [&](const char* n) { return word == n; });
    return found == names.end() ? -1 : static_cast<int>(found - names.begin());
  };
  const int control = index(line, {"rts", "dtr"});
  const int active = index(state, {"low", "high"});
  if (control < 0 || active < 0)
    throw UsageError("--rs485: rts or dtr, with :low or :high (default high), not " + text);
  return {control, active};
}

// Built once and never changed afterwards: parse_command_line keeps pointers to the rows while it
// collects options, so the rows must not move.
const std::vector<GlobalOption>& global_options() {
  static const std::vector<GlobalOption> kAll{
      {"--port", true, [](GlobalOptions& o, const std::string& v) { o.port = parse_int_in(v, "--port", 1, kPorts); }},
      {"--device", true,
       [](GlobalOptions& o, const std::string& v) {
         // An empty device in GlobalOptions means that none was given, so without this test
         // "--device=" would pass silently as the default.
         if (v.empty()) {
           throw UsageError(
               "--device: a path, tcp://HOST:PORT or rfc2217://HOST:PORT, not an empty text (leave it out for the "
               "port's default, /dev/ttyS<N-1>)");
         }
         o.device = v;
       }},
      {"--baud", true,
       [](GlobalOptions& o, const std::string& v) {
         o.baud = parse_int_in(v, "--baud", kLowestBaud, kHighestBaud, " baud");
       }},
      {"--timeout", true,
       [](GlobalOptions& o, const std::string& v) {
         o.timeout = parse_real_in(v, "--timeout", 0.0, kLongestTimeout, " seconds");
       }},
      {"--block-check", true,
       [](GlobalOptions& o, const std::string& v) { o.block_check = parse_int_in(v, "--block-check", 0, 1); }},
      {"--address", true,
       [](GlobalOptions& o, const std::string& v) {
         o.addresses = parse_addresses(v);
         // front() relies on parse_addresses giving at least one address. "2:7,5:1" makes group 2
         // and user 7 the instrument of the single-instrument commands.
         std::tie(o.group, o.user) = o.addresses.front();
       }},
      {"--rs485", true, [](GlobalOptions& o, const std::string& v) { o.rs485 = parse_rs485(v); }},
      {"--format", true,
       [](GlobalOptions& o, const std::string& v) {
         // The index of the name is cast to Format, so this list has to keep the order of the
         // enumerators.
         o.format = static_cast<Format>(parse_choice(v, {"table", "csv", "json"}, "--format"));
       }},
      {"--trace", false, [](GlobalOptions& o, const std::string&) { o.trace = true; }},
  };
  return kAll;
}

// Matches whole names only, without abbreviations. A null result is how the parser learns that a
// word is not a global option.
const GlobalOption* global_option(const std::string& name) {
  for (const GlobalOption& option : global_options()) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// Variables of the environment that stand in for an option the command line
// does not give; an empty one counts as not set.
struct EnvironmentOption {
  const char* variable;
  const char* option;
};
constexpr EnvironmentOption kEnvironment[] = {{"QM4170_DEVICE", "--device"}, {"QM4170_ADDRESS", "--address"}};

// A mistake in a variable's value names the variable where the option's
// message names the option.
void apply_environment(CommandLine& line, const std::vector<std::pair<const GlobalOption*, std::string>>& given) {
  for (const EnvironmentOption& entry : kEnvironment) {
    const char* variable = entry.variable;
    const char* option = entry.option;
    const char* value = std::getenv(variable);
    const bool on_command_line =
        std::any_of(given.begin(), given.end(), [&](const auto& g) { return std::strcmp(g.first->name, option) == 0; });
    // The command line has precedence: a variable whose option was given is not even checked, so a
    // bad value in it does no harm there.
    if (value == nullptr || *value == '\0' || on_command_line) continue;
    try {
      // The lookup needs no null test as long as every option named in kEnvironment is also in the
      // table.
      global_option(option)->apply(line.options, value);
      // The caller bound the port before the environment was read, so a device that comes from a
      // variable needs a binding of its own.
      if (std::strcmp(option, "--device") == 0) bind_device(line.options);  // the library checks a device's name
    } catch (const UsageError& e) {
      std::string what = e.what();
      // Only a leading option name is exchanged, so "--address: ..." becomes "QM4170_ADDRESS: ..."
      // and the rest of the message stays.
      if (what.starts_with(option)) what.replace(0, std::strlen(option), variable);
      throw UsageError(what);
    }
  }
}

}  // namespace

void parse_command_line(int argc, const char* const* argv, CommandLine& line) {
  std::vector<std::pair<const GlobalOption*, std::string>> given;
  std::optional<std::string> mistake;  // the first one, reported once --format is known
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    const bool before_command = line.command.empty();
    if (!options_end) {
      if (word == "--") {
        options_end = true;
        continue;
      }
      if (word == "-h" || word == "--help") {
        line.help = true;
        continue;
      }
      if (word == "-V" || word == "--version") {
        line.version = true;
        continue;
      }
      // --name=value as well as --name value.
      const std::size_t equals = word.starts_with("--") ? word.find('=') : std::string::npos;
      // Only the first '=' splits the word, so "--baud=9600" gives "--baud" and "9600", and a
      // value may itself contain '='. Without '=' the position is npos and substr takes the whole
      // word.
      if (const GlobalOption* option = global_option(word.substr(0, equals)); option != nullptr) {
        if (equals != std::string::npos && !option->takes_value) {
          if (!mistake) mistake = std::string(option->name) + " takes no value";
        } else if (equals != std::string::npos) {
          given.emplace_back(option, word.substr(equals + 1));
        } else if (!option->takes_value) {
          given.emplace_back(option, "");
        } else if (i + 1 < argc) {
          // The following word is the value whatever it looks like, even when it starts with a
          // dash; advancing i keeps it from being read again.
          given.emplace_back(option, argv[++i]);
        } else if (!mistake) {
          mistake = word + " needs a value";
        }
        continue;
      }
      // After the command, other options are the command's own.
      if (before_command && word.size() > 1 && word.starts_with('-')) {
        if (!mistake) mistake = "unknown option " + word;
        continue;
      }
    }
    if (before_command) {
      line.command = std::move(word);
    } else {
      line.words.push_back(std::move(word));
    }
  }
  const auto is_format = [](const auto& entry) { return std::string(entry.first->name) == "--format"; };
  for (const auto& entry : given) {
    if (is_format(entry)) entry.first->apply(line.options, entry.second);
  }
  // Comes before the mistakes are thrown and before anything is bound, so help is available on a
  // faulty command line; a bad --format has already thrown above.
  if (line.help || line.version) return;
  if (mistake) throw UsageError(*mistake);
  // Applied in the order given, so the last one wins when an option is repeated.
  for (const auto& entry : given) {
    if (!is_format(entry)) entry.first->apply(line.options, entry.second);
  }
  bind_device(line.options);
  apply_environment(line, given);
}

}  // namespace qm4170cli
