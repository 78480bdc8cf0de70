// qm4170-sim: a bus of simulated instruments on a pseudo-terminal.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bus.h"
#include "pty_line.h"

namespace {

using qm4170sim::Address;
using qm4170sim::Fault;
using qm4170sim::FaultPlan;

constexpr const char* kUsage = R"(usage: qm4170-sim --link PATH [options]

Creates a pseudo-terminal, links PATH to its device, prints PATH on the first
line of standard output, and serves a bus of simulated instruments on it until
SIGINT or SIGTERM. Bind the library's port to PATH (qm4170_set_port_device).

Line:
  --link PATH            the symbolic link to create (required)
  --instruments LIST     addresses G:U, comma-separated (default 0:0)
  --block-check 0|1      the block-check switch every instrument starts with (default 1)
  --pace                 hold every byte back for its wire time at the line's rate
  --baud N               the rate for --pace (default: the rate the library set)
Signal at every instrument's input:
  --signal KIND          constant, ramp, sine or noise (default constant)
  --level X              constant value, ramp start, sine and noise centre (default 1.0)
  --amplitude X          ramp slope per second, sine amplitude, noise spread (default 0)
  --period S             sine period in seconds (default 1.0)
Status:
  --device-error WHEN    what raises the device-dependent error bit of *ESR?
                         while a voltage or current error lasts: per-result,
                         each measurement result (default), or
                         every-conversion, every 10 ms, measuring or not
Faults, for the whole line, or for one instrument after --at G:U:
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
  --random-start N       start value of the random faults and noise (default 1)
Record:
  --journal PATH         write a line to PATH for every message taken or refused
                         and every answer meant, before faults change it
  -h, --help             this text
)";

FaultPlan with_late_by(double seconds) {
  FaultPlan plan;
  plan.late_by = seconds;
  return plan;
}

struct Options {
  std::string link;
  std::string journal;
  std::vector<Address> instruments{{0, 0}};
  bool block_check = true;
  qm4170sim::LineOptions line;
  qm4170sim::Signal signal;
  qm4170sim::ErrorEvents error_events = qm4170sim::ErrorEvents::kPerResult;
  std::uint32_t random_start = 1;
  FaultPlan line_faults = with_late_by(0.5);
  std::map<std::pair<int, int>, FaultPlan> instrument_faults;
};

[[noreturn]] void usage_error(const std::string& message) { throw std::invalid_argument(message); }

template <typename Number>
Number number_of(std::string_view option, std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    usage_error(std::string(option) + ": not a number: " + std::string(text));
  }
  return value;
}

Address address_of(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) usage_error("an address is G:U, not " + std::string(text));
  const Address address{number_of<int>("address", text.substr(0, colon)),
                        number_of<int>("address", text.substr(colon + 1))};
  if (address.group < 0 || address.group > 15 || address.user < 0 || address.user > 15) {
    usage_error("addresses are 0..15: " + std::string(text));
  }
  return address;
}

std::vector<Address> addresses_of(std::string_view list) {
  std::vector<Address> out;
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    out.push_back(address_of(list.substr(start, comma - start)));
    start = comma + 1;
  }
  return out;
}

// The value of an option that takes one of a few words.
template <typename Value>
Value choice_of(std::string_view option, const std::map<std::string_view, Value>& choices, std::string_view word) {
  const auto found = choices.find(word);
  if (found == choices.end()) usage_error(std::string(option) + ": unknown choice " + std::string(word));
  return found->second;
}

const std::map<std::string_view, qm4170sim::Signal::Shape> kShapes{{"constant", qm4170sim::Signal::kConstant},
                                                                   {"ramp", qm4170sim::Signal::kRamp},
                                                                   {"sine", qm4170sim::Signal::kSine},
                                                                   {"noise", qm4170sim::Signal::kNoise}};
const std::map<std::string_view, qm4170sim::ErrorEvents> kErrorEvents{
    {"per-result", qm4170sim::ErrorEvents::kPerResult}, {"every-conversion", qm4170sim::ErrorEvents::kEveryConversion}};

Options parse(int argc, char** argv) {
  Options options;
  FaultPlan* faults = &options.line_faults;
  const std::map<std::string_view, Fault> counted{{"--nak", Fault::kNak},
                                                  {"--eot", Fault::kEot},
                                                  {"--stray", Fault::kStray},
                                                  {"--silent", Fault::kSilence},
                                                  {"--corrupt-check", Fault::kCorruptCheck},
                                                  {"--drop-closing", Fault::kDropClosing},
                                                  {"--corrupt-answer", Fault::kCorruptAnswer},
                                                  {"--late", Fault::kLate}};
  using Handler = std::function<void(std::string_view)>;
  const std::map<std::string_view, Handler> with_value{
      {"--link", [&](std::string_view v) { options.link = v; }},
      {"--instruments", [&](std::string_view v) { options.instruments = addresses_of(v); }},
      {"--block-check", [&](std::string_view v) { options.block_check = number_of<int>("--block-check", v) != 0; }},
      {"--baud", [&](std::string_view v) { options.line.baud = number_of<int>("--baud", v); }},
      {"--signal", [&](std::string_view v) { options.signal.shape = choice_of("--signal", kShapes, v); }},
      {"--level", [&](std::string_view v) { options.signal.level = number_of<double>("--level", v); }},
      {"--amplitude", [&](std::string_view v) { options.signal.amplitude = number_of<double>("--amplitude", v); }},
      {"--period", [&](std::string_view v) { options.signal.period = number_of<double>("--period", v); }},
      {"--device-error",
       [&](std::string_view v) { options.error_events = choice_of("--device-error", kErrorEvents, v); }},
      {"--random-start",
       [&](std::string_view v) { options.random_start = number_of<std::uint32_t>("--random-start", v); }},
      {"--at",
       [&](std::string_view v) {
         const Address a = address_of(v);
         faults = &options.instrument_faults[{a.group, a.user}];
       }},
      {"--delay", [&](std::string_view v) { faults->reply_delay = number_of<double>("--delay", v); }},
      {"--late-by", [&](std::string_view v) { faults->late_by = number_of<double>("--late-by", v); }},
      {"--journal", [&](std::string_view v) { options.journal = v; }},
      {"--refuse", [&](std::string_view v) { faults->refused = v; }},
      {"--fault-rate", [&](std::string_view v) { faults->random_rate = number_of<double>("--fault-rate", v); }},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "-h" || option == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (option == "--pace") {
      options.line.pace = true;
      continue;
    }
    if (i + 1 >= argc) usage_error(std::string(option) + ": needs a value, or is unknown");
    const std::string_view value = argv[++i];
    if (auto c = counted.find(option); c != counted.end()) {
      faults->count(c->second) = number_of<int>(option, value);
    } else if (auto h = with_value.find(option); h != with_value.end()) {
      h->second(value);
    } else {
      usage_error("unknown option " + std::string(option));
    }
  }
  if (options.link.empty()) usage_error("--link PATH is required");
  return options;
}

// Each line is flushed before the reply it records goes out, so a reader that
// has the reply finds the line.
class FileJournal final : public qm4170sim::Journal {
 public:
  explicit FileJournal(const std::string& path) : file_(std::fopen(path.c_str(), "w")) {
    if (file_ == nullptr) throw std::runtime_error("--journal: cannot write " + path);
  }
  ~FileJournal() override { std::fclose(file_); }
  FileJournal(const FileJournal&) = delete;
  FileJournal& operator=(const FileJournal&) = delete;

  void record(const qm4170sim::JournalEntry& entry) override {
    std::fprintf(file_, "%s\n", qm4170sim::journal_line(entry).c_str());
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
};

std::atomic<bool> stop_requested{false};

void request_stop(int) { stop_requested = true; }

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qm4170-sim: %s\n%s", e.what(), kUsage);
    return 2;
  }
  try {
    qm4170sim::Bus bus(options.block_check, options.random_start);
    options.signal.random_start = options.random_start;
    for (const Address& a : options.instruments) bus.add(a, options.signal, options.error_events);
    bus.line_faults() = options.line_faults;
    for (const auto& [address, plan] : options.instrument_faults) {
      FaultPlan* target = bus.faults_of({address.first, address.second});
      if (target == nullptr) throw std::runtime_error("--at names no instrument of --instruments");
      *target = plan;
    }
    std::optional<FileJournal> journal;
    if (!options.journal.empty()) bus.set_journal(&journal.emplace(options.journal));
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    qm4170sim::PtyLine line(options.link);
    std::printf("%s\n", options.link.c_str());
    std::fflush(stdout);
    line.serve(bus, options.line, stop_requested);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qm4170-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
