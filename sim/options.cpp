/*
 * Turns the command line into one Options value or throws UsageError, which main prints with a
 * hint at --help before it returns 2. parse_options walks the arguments once, left to right, and
 * looks each one up, --pace aside, in three tables: requests that end the walk, counted faults,
 * and handlers that take a value. The converters above it accept a text only as a whole and report
 * a bad one through refuse. The fault options share a pointer to the plan being filled, so their
 * place relative to --at matters. Checks that need the complete command line run after the walk.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <functional>
#include <string_view>

namespace qm4170sim {

// The ranges and defaults here are plain text that nothing ties to the checks below: a changed
// limit, such as the 50..4000000 of --baud, has to be changed in both places.
const char* const kUsage = R"(usage: qm4170-sim --link PATH [options]

Creates a pseudo-terminal, links PATH to its device, prints PATH on the first
line of standard output, and serves a bus of simulated instruments on it until
SIGINT or SIGTERM. Bind the library's port to PATH (qm4170_set_port_device).

Line:
  --link PATH            the symbolic link to create (required); a dangling
                         link there is replaced, anything else refused; on exit
                         the link is removed while it still leads here
  --instruments LIST     addresses G:U (0..15:0..15), comma-separated, each
                         once (default 0:0)
  --block-check 0|1      the block-check switch every instrument starts with (default 1)
  --pace                 hold every byte back for its wire time at the line's
                         rate; the input waits in a queue of 4096 bytes, and
                         what arrives while it is full is lost (an overrun,
                         counted on exit and in the journal)
  --baud N               the rate for --pace, 50..4000000 (default: the rate
                         the library set)
Signal at every instrument's input, in millivolts:
  --signal KIND          constant, ramp, sine or noise (default constant)
  --level X              constant value, ramp start, sine and noise centre,
                         -1e9..1e9 (default 1.0)
  --amplitude X          ramp slope per second, sine amplitude, noise spread,
                         -1e9..1e9 (default 0)
  --period S             sine period in seconds, 0.001 or more (default 1.0)
Status:
  --device-error WHEN    what raises the device-dependent error bit of *ESR?
                         while a voltage or current error lasts: per-result,
                         each measurement result (default), or
                         every-conversion, every 10 ms, measuring or not
Faults, for the whole line, or for one instrument after --at G:U (counts are
whole numbers from 0, times seconds in 0..3600):
  --at G:U               the following fault options apply to this instrument only
  --nak K                NAK the next K select frames
  --eot K                answer the next K frames with EOT
  --stray K              answer the next K select frames with a stray byte
  --silent K             say nothing to the next K frames
  --corrupt-check K      send the next K answers with a wrong block check
  --drop-closing K       leave out the closing EOT after the next K answers
  --corrupt-answer K     flip bits of one or two bytes of the next K answers
  --late K               hold the next K replies back for up to --late-by seconds
  --late-by S            the longest hold-back of a late reply (default 0.5)
  --delay S              hold every reply back S seconds
  --refuse TEXT          answer EOT to every message that starts with TEXT
  --fault-rate R         strike each frame with a random fault with chance R (0..1)
  --random-start N       start value of the random faults and noise,
                         0..4294967295 (default 1)
Record:
  --journal PATH         write a line to PATH for every message taken or refused,
                         every answer meant, before faults change it, and
                         every overrun
  -h, --help             this text
  -V, --version          the version

Examples:
  Four instruments with a sine of 10 to 90 mV at their inputs, for qm4170 --device ./com1:
    qm4170-sim --link ./com1 --instruments 0:3,2:7,5:1,9:12 --signal sine --level 50 --amplitude 40 --period 3
  A line that strikes one frame in fifty, with a journal of every message:
    qm4170-sim --link ./com1 --instruments 0:3 --fault-rate 0.02 --journal sim.log
)";

namespace {

// Never returns, so callers go on as if the value were good. An empty text is shown as a pair of
// quotes to keep the message readable; a rate of 20 gives "--baud: 20 is not a rate in
// 50..4000000".
[[noreturn]] void refuse(std::string_view option, std::string_view text, std::string_view valid) {
  const std::string shown = text.empty() ? "\"\"" : std::string(text);
  throw UsageError(std::string(option) + ": " + shown + " is not " + std::string(valid));
}

// `text` as a number within lowest..highest (a real also finite), or the
// usage error that says what `option` takes.
template <typename Number>
Number number_in(std::string_view option, std::string_view text, Number lowest, Number highest,
                 std::string_view valid) {
  Number value{};
  // from_chars skips no blanks and takes no leading plus sign, and it stops at the first character
  // that does not fit. Comparing `end` with the end of the text is therefore what refuses "12x",
  // while a number too large for the type comes back as an error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reads "inf" and "nan" as reals. A NaN would pass both range comparisons, since each
  // is false for it, and infinity would pass where the upper bound is HUGE_VAL, as for --period.
  const bool finite = !std::is_floating_point_v<Number> || std::isfinite(static_cast<double>(value));
  if (error != std::errc{} || end != text.data() + text.size() || !finite || value < lowest || value > highest) {
    refuse(option, text, valid);
  }
  return value;
}

double seconds_of(std::string_view option, std::string_view text) {
  return number_in(option, text, 0.0, 3600.0, "a time in 0..3600 s");
}

double millivolts_of(std::string_view option, std::string_view text) {
  return number_in(option, text, -1e9, 1e9, "a value in -1e9..1e9 (millivolts)");
}

constexpr std::string_view kAddress = "an address G:U with G and U in 0..15";

// Both halves go through `part`, which refuses with the whole text, so the message shows "3:16"
// and not just "16". The split is at the first colon; in "1:2:3" the second half is "2:3", which
// is not a number to its end and is refused.
Address address_of(std::string_view option, std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) refuse(option, text, kAddress);
  const auto part = [&](std::string_view digits) {
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size() || value < 0 || value > 15) {
      refuse(option, text, kAddress);
    }
    return value;
  };
  return {part(text.substr(0, colon)), part(text.substr(colon + 1))};
}

std::vector<Address> addresses_of(std::string_view option, std::string_view list) {
  std::vector<Address> out;
  // The bound is <= so that an empty item at the end is still looked at: "0:3," has length 4, the
  // second round starts at 4, and the empty item is refused by address_of. Without a trailing
  // comma `start` ends one past the length. An empty list is refused the same way.
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view item = list.substr(start, comma - start);
    const Address address = address_of(option, item);
    // Compares the parsed addresses, not their spelling, so "0:3,0:03" counts as a repeat.
    if (std::ranges::find(out, address) != out.end()) {
      throw UsageError(std::string(option) + ": " + std::string(item) + " is there twice");
    }
    out.push_back(address);
    start = comma + 1;
  }
  return out;
}

// Only the empty text is refused. An empty link or journal path stands for "not given" in Options,
// and an empty --refuse text would be the start of every message.
std::string text_of(std::string_view option, std::string_view text, std::string_view valid) {
  if (text.empty()) refuse(option, text, valid);
  return std::string(text);
}

// The value of an option that takes one of a few words.
template <typename Value>
Value choice_of(std::string_view option, const std::map<std::string_view, Value>& choices, std::string_view word) {
  const auto found = choices.find(word);
  if (found != choices.end()) return found->second;
  std::string valid = "one of";
  // "one of" is six characters long, so the first name follows a blank and the later ones a comma.
  // The map sorts its keys, which gives "one of constant, noise, ramp, sine" for --signal.
  for (const auto& [name, value] : choices) valid += std::string(valid.size() > 6 ? ", " : " ") + std::string(name);
  refuse(option, word, valid);
}

const std::map<std::string_view, Signal::Shape> kShapes{
    {"constant", Signal::kConstant}, {"ramp", Signal::kRamp}, {"sine", Signal::kSine}, {"noise", Signal::kNoise}};
const std::map<std::string_view, ErrorEvents> kErrorEvents{{"per-result", ErrorEvents::kPerResult},
                                                           {"every-conversion", ErrorEvents::kEveryConversion}};
// These options differ only in the counter they set, so they share one range check in
// parse_options instead of a handler each.
const std::map<std::string_view, Fault> kCounted{{"--nak", Fault::kNak},
                                                 {"--eot", Fault::kEot},
                                                 {"--stray", Fault::kStray},
                                                 {"--silent", Fault::kSilence},
                                                 {"--corrupt-check", Fault::kCorruptCheck},
                                                 {"--drop-closing", Fault::kDropClosing},
                                                 {"--corrupt-answer", Fault::kCorruptAnswer},
                                                 {"--late", Fault::kLate}};
const std::map<std::string_view, Options::Request> kRequests{{"-h", Options::kHelp},
                                                             {"--help", Options::kHelp},
                                                             {"-V", Options::kVersion},
                                                             {"--version", Options::kVersion}};

// main looks up the instrument of each plan on the bus and dereferences the result without a test,
// so every address given to --at has to be among those it adds from --instruments.
void check_faults_have_instruments(const Options& options) {
  for (const auto& [at, plan] : options.instrument_faults) {
    const Address address{at.first, at.second};
    if (std::ranges::find(options.instruments, address) == options.instruments.end()) {
      throw UsageError("--at " + std::to_string(at.first) + ':' + std::to_string(at.second) +
                       " names no instrument of --instruments");
    }
  }
}

}  // namespace

Options parse_options(int argc, char** argv) {
  Options options;
  options.line_faults.late_by = 0.5;
  // The plan that fault options write to: the whole line's until the first --at, then that
  // instrument's. Nothing points it back at the line, so faults for the whole line have to come
  // before any --at.
  FaultPlan* faults = &options.line_faults;
  using Handler = std::function<void(std::string_view option, std::string_view value)>;
  // Built anew in each call because the handlers capture `options` and `faults` by reference. They
  // read the pointer when they run, so a --delay after --at reaches the instrument's plan.
  const std::map<std::string_view, Handler> with_value{
      {"--link", [&](auto o, auto v) { options.link = text_of(o, v, "a path"); }},
      {"--instruments", [&](auto o, auto v) { options.instruments = addresses_of(o, v); }},
      {"--block-check", [&](auto o, auto v) { options.block_check = number_in(o, v, 0, 1, "0 or 1") == 1; }},
      {"--baud", [&](auto o, auto v) { options.line.baud = number_in(o, v, 50, 4000000, "a rate in 50..4000000"); }},
      {"--signal", [&](auto o, auto v) { options.signal.shape = choice_of(o, kShapes, v); }},
      {"--level", [&](auto o, auto v) { options.signal.level = millivolts_of(o, v); }},
      {"--amplitude", [&](auto o, auto v) { options.signal.amplitude = millivolts_of(o, v); }},
      {"--period",
       [&](auto o, auto v) {
         options.signal.period = number_in(o, v, 0.001, HUGE_VAL, "a period of 0.001 s or more");
       }},
      {"--device-error", [&](auto o, auto v) { options.error_events = choice_of(o, kErrorEvents, v); }},
      {"--random-start",
       [&](auto o, auto v) {
         // The type is spelled out because the two bounds, an int and an unsigned, would not
         // deduce to one Number. With an unsigned type from_chars accepts no minus sign, so "-1"
         // is refused and does not wrap round.
         options.random_start =
             number_in<std::uint32_t>(o, v, 0, UINT32_MAX, "a whole number in 0..4294967295");
       }},
      {"--at",
       [&](auto o, auto v) {
         const Address a = address_of(o, v);
         // The lookup creates the plan at once, so an --at with no fault option after it is still
         // checked against --instruments. Naming the same address again returns to its earlier
         // plan and adds to it.
         faults = &options.instrument_faults[{a.group, a.user}];
       }},
      {"--delay", [&](auto o, auto v) { faults->reply_delay = seconds_of(o, v); }},
      {"--late-by", [&](auto o, auto v) { faults->late_by = seconds_of(o, v); }},
      {"--journal", [&](auto o, auto v) { options.journal = text_of(o, v, "a path"); }},
      {"--refuse", [&](auto o, auto v) { faults->refused = text_of(o, v, "the start of a message"); }},
      {"--fault-rate",
       [&](auto o, auto v) { faults->random_rate = number_in(o, v, 0.0, 1.0, "a chance in 0..1"); }},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    // Help and version return at once: later arguments are not read, and neither --link nor the
    // --at addresses are checked. A mistake in an earlier argument has already thrown by then.
    if (const auto request = kRequests.find(option); request != kRequests.end()) {
      options.request = request->second;
      return options;
    }
    if (option == "--pace") {
      options.line.pace = true;
      continue;
    }
    const auto counted = kCounted.find(option);
    const auto handler = with_value.find(option);
    if (counted == kCounted.end() && handler == with_value.end()) {
      throw UsageError(option.starts_with('-') ? "unknown option " + std::string(option)
                                               : "unexpected argument " + std::string(option));
    }
    // Tested after the name is known, so a misspelt last option is reported as unknown and not as
    // lacking a value.
    if (i + 1 >= argc) throw UsageError(std::string(option) + " needs a value");
    // The next argument is taken whatever it looks like, which lets "--level -5" work; it also
    // means that "--link --pace" makes "--pace" the path. The extra step of `i` keeps the value
    // from being read as an option.
    const std::string_view value = argv[++i];
    if (counted != kCounted.end()) {
      // Assigns the counter and does not add to it: "--nak 2 --nak 3" leaves 3 for the same plan.
      faults->count(counted->second) = number_in(option, value, 0, INT_MAX, "a count of 0 or more");
    } else {
      handler->second(option, value);
    }
  }
  if (options.link.empty()) throw UsageError("--link PATH is required");
  // Has to wait for the end of the walk, since --instruments may follow the --at that names one of
  // its addresses.
  check_faults_have_instruments(options);
  return options;
}

}  // namespace qm4170sim
