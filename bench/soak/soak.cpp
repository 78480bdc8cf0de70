// qm4170_soak: the function set against the simulator in its random-fault mode,
// every result checked. A call must return a code it documents, finish within
// its bound and stay inside its buffers; a call that succeeds must deliver what
// the same call delivers from the answers the instruments meant to send; and
// the heap must be the same size after the run as before it.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "heap_count.h"
#include "library_state.h"
#include "lines.h"
#include "qm4170.h"
#include "replay.h"
#include "verdict.h"
#include "workload.h"

namespace {

using namespace qm4170::soak;
using qm4170sim::Address;
using qm4170sim::JournalEntry;

constexpr const char* kUsage = R"(usage: qm4170_soak [options]

Runs calls of the function set against simulated instruments that fault at
random, checks every result, and ends with the line
  N exchanges, F false successes, B bound overruns, U undocumented codes, L bytes leaked
Exits 0 when F, B, U and L are all 0.

  --exchanges N     calls to make (default 10000)
  --fault-rate R    chance of a fault per frame (default 0.05)
  --random-start N  start of the random choice of calls and faults (default 1)
  --pty             over a pseudo-terminal against qm4170-sim, in real time;
                    else in process on a virtual clock
  --timeout S       the port time-out (default 0.5 in process, 0.2 over the pty)
  --baud N          the line's rate (default 9600 in process, 38400 over the pty)
  --late-by S       the longest hold-back of a late reply (default: 0.8 of the
                    shortest time-out the port has, the bus scan's probe)
  --device-lost R   with --pty: chance per call that the device goes during it,
                    for 0.1 to 1 s (the simulator stops; a new one starts
                    behind the port's link)
  --verbose         a line for every fault found
)";

const std::vector<Address> kInstruments{{0, 3}, {2, 7}};

struct Options {
  long exchanges = 10000;
  double fault_rate = 0.05;
  unsigned random_start = 1;
  bool pty = false;
  double timeout = 0.0;
  int baud = 0;
  double late_by = 0.0;
  double device_lost = 0.0;
  bool verbose = false;
};

template <typename Number>
Number number_of(std::string_view option, std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    throw std::invalid_argument(std::string(option) + ": not a number: " + std::string(text));
  }
  return value;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "-h" || option == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (option == "--pty" || option == "--verbose") {
      (option == "--pty" ? o.pty : o.verbose) = true;
      continue;
    }
    if (i + 1 >= argc) throw std::invalid_argument(std::string(option) + ": needs a value, or is unknown");
    const std::string_view value = argv[++i];
    if (option == "--exchanges")
      o.exchanges = number_of<long>(option, value);
    else if (option == "--fault-rate")
      o.fault_rate = number_of<double>(option, value);
    else if (option == "--random-start")
      o.random_start = number_of<unsigned>(option, value);
    else if (option == "--timeout")
      o.timeout = number_of<double>(option, value);
    else if (option == "--baud")
      o.baud = number_of<int>(option, value);
    else if (option == "--late-by")
      o.late_by = number_of<double>(option, value);
    else if (option == "--device-lost")
      o.device_lost = number_of<double>(option, value);
    else
      throw std::invalid_argument("unknown option " + std::string(option));
  }
  if (o.timeout <= 0.0) o.timeout = o.pty ? 0.2 : 0.5;
  if (o.baud <= 0) o.baud = o.pty ? 38400 : 9600;
  // A reply later than the time-out may be taken for the reply to the next
  // frame: the link has no sequence numbers. Late replies stay within it.
  if (o.late_by <= 0.0) o.late_by = 0.8 * std::min(o.timeout, o.timeout / 10 + 0.1);
  if (o.device_lost > 0.0 && !o.pty) throw std::invalid_argument("--device-lost: only with --pty");
  return o;
}

// Opens the instrument at `a`, through the faults if need be, and waiting
// for a device that has gone to come back.
int open_instrument(const LinkSettings& link, const Address& a) {
  int handle = 0;
  char id[qm4170_MAX_CMD];
  for (int attempt = 0, status;
       (status = qm4170_init_device(link.port, link.baud, link.timeout, 1, a.group, a.user, id, 0, &handle)) != 0;
       ++attempt) {
    if (attempt == 250) {
      throw std::runtime_error("cannot open the instrument at " + std::to_string(a.group) + ':' +
                               std::to_string(a.user));
    }
    if (status == qm4170_ERR_PORT_LOST) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return handle;
}

// How long the calls took to work again after the device came back.
struct Recoveries {
  double last_back = -1.0;
  int count = 0;
  double total = 0.0;
  double longest = 0.0;

  void call_ended(SoakLine& line, int status) {
    const double back = line.back_at();
    if (back <= last_back || (status != qm4170_SUCCESS && status != qm4170_SCAN_IN_PROGRESS)) return;
    const double took = line.now() - back;
    last_back = back;
    ++count;
    total += took;
    longest = std::max(longest, took);
  }
  void report(std::FILE* out) const {
    if (count == 0) return;
    std::fprintf(out,
                 "device lost %d times; from its return to the first call that worked: mean %.1f ms, longest %.1f ms\n",
                 count, 1e3 * total / count, 1e3 * longest);
  }
};

std::vector<int> open_instruments(const LinkSettings& link) {
  std::vector<int> handles;
  for (const Address& a : kInstruments) handles.push_back(open_instrument(link, a));
  return handles;
}

// A probe that an open instrument does not answer frees its slot, as an
// instrument gone from the bus; an application opens it again, and so does
// the soak, before the handle can name another instrument.
void reopen_lost(const LinkSettings& link, std::vector<int>& handles) {
  for (std::size_t i = 0; i < handles.size(); ++i) {
    const qm4170::InstrumentSlot& slot = qm4170::library_state().slots[static_cast<std::size_t>(handles[i])];
    if (slot.group != kInstruments[i].group || slot.user != kInstruments[i].user) {
      handles[i] = open_instrument(link, kInstruments[i]);
    }
  }
}

// On a sound line every select frame the library writes carries a new message.
void count_select_frames(void* count, int, int direction, const unsigned char* bytes, int length) {
  const std::string_view frame(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  if (direction == QM4170_TRACE_WRITE && frame.size() > 7 && frame.substr(5, 2) == "sr") ++*static_cast<int*>(count);
}

// The messages each call sends on a sound line, from a run of every scenario
// against a fault-free simulator in process.
MessageCounts count_messages(const LinkSettings& link) {
  MessageCounts counts;
  {
    auto line = in_process_line({.baud = link.baud, .fault_rate = 0.0}, kInstruments);
    const int handle = open_instruments(link).front();
    int messages = 0;
    qm4170_set_trace(count_select_frames, &messages);
    for (const Scenario& scenario : scenarios()) {
      for (const Call& call : scenario.calls) {
        Outputs out;
        messages = 0;
        call.run(handle, out);
        counts[&call] = messages;
      }
    }
    qm4170_set_trace(nullptr, nullptr);
  }
  qm4170::library_state() = qm4170::LibraryState{};
  qm4170::call_state() = qm4170::CallState{};
  return counts;
}

// The bytes of the call on the line, for --verbose: ">" what the library
// wrote, "<" what it read.
void record_wire(void* wire, int, int direction, const unsigned char* bytes, int length) {
  auto& text = *static_cast<std::string*>(wire);
  text += direction == QM4170_TRACE_WRITE ? " >" : " <";
  for (int i = 0; i < length; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    text += hex;
  }
}

// The line with its instruments open, faults on.
struct Session {
  std::unique_ptr<SoakLine> line;
  std::vector<int> handles;
};

Session start_session(const Options& options) {
  const LineOptions line_options{options.baud, options.fault_rate, options.late_by, options.random_start};
  Session session;
  session.line = options.pty ? pty_line(line_options, kInstruments) : in_process_line(line_options, kInstruments);
  session.line->faults_on(false);
  session.handles = open_instruments({1, options.baud, options.timeout});
  session.line->faults_on(true);
  session.line->journal();
  return session;
}

void run(const Options& options, Session& session, Verdict& verdict, Recoveries& recoveries) {
  std::string wire;
  if (options.verbose) qm4170_set_trace(record_wire, &wire);
  const LinkSettings link{1, options.baud, options.timeout};
  set_scan_settings({link.port, link.baud, link.timeout});
  std::mt19937 choose(options.random_start);
  SoakLine* line = session.line.get();
  std::vector<int>& handles = session.handles;
  const auto scenario_list = scenarios();
  std::uniform_int_distribution<std::size_t> pick(0, scenario_list.size() - 1);
  std::uniform_int_distribution<std::size_t> pick_instrument(0, handles.size() - 1);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  for (long made = 0; made < options.exchanges;) {
    const Scenario& scenario = scenario_list[pick(choose)];
    const std::size_t which = pick_instrument(choose);
    bool going = true;
    for (int round = 0; going && round < scenario.repeat; ++round) {
      for (const Call& call : scenario.calls) {
        if (made == options.exchanges) break;
        line->journal();  // what came after the last call ended belongs to it
        if (options.device_lost > 0.0 && chance(choose) < options.device_lost) {
          line->lose_device(chance(choose) * options.timeout, 0.1 + 0.9 * chance(choose));
        }
        Outputs out;
        wire.clear();
        const double start = line->now();
        const int status = call.run(handles[which], out);
        const double took = line->now() - start;
        ++made;
        recoveries.call_ended(*line, status);
        const auto meant = line->journal();
        verdict.judge(call, kInstruments[which], status, took, out, meant, wire,
                      [&](std::span<const JournalEntry> entries, bool failed_first_pass) {
                        return replay(call, handles[which], entries, link, failed_first_pass);
                      });
        if (call.scans) reopen_lost(link, handles);
        going = status == qm4170_SUCCESS || status == qm4170_SCAN_IN_PROGRESS;
        if (!going) break;
      }
    }
  }
  qm4170_set_trace(nullptr, nullptr);
  for (int handle : handles) qm4170_close(handle);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qm4170_soak: %s\n%s", e.what(), kUsage);
    return 2;
  }
  try {
    const LinkSettings link{1, options.baud, options.timeout};
    Verdict verdict(count_messages(link), Bounds{link.timeout, 10.0 / link.baud, options.pty}, options.verbose);
    std::printf("soak: %s, %ld exchanges at fault rate %g, random start %u, %d baud, time-out %g s, block check on\n",
                options.pty ? "over a pseudo-terminal" : "in process on the virtual clock", options.exchanges,
                options.fault_rate, options.random_start, options.baud, options.timeout);
    const auto wall_start = std::chrono::steady_clock::now();
    // The simulator in process shares the heap, and its state may grow by
    // right (the logger's blocks): it is made after the first count and gone
    // before the second. qm4170-sim over the pty has a heap of its own, and
    // the port is open before the first count.
    Session session;
    if (options.pty) session = start_session(options);
    const std::size_t heap_before = heap_bytes_live();
    if (!options.pty) session = start_session(options);
    Recoveries recoveries;
    run(options, session, verdict, recoveries);
    if (!options.pty) session = Session{};
    qm4170::library_state() = qm4170::LibraryState{};
    qm4170::call_state() = qm4170::CallState{};
    const std::size_t heap_after = heap_bytes_live();
    session = Session{};
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    verdict.set_leaked(heap_after > heap_before ? heap_after - heap_before : 0);
    recoveries.report(stdout);
    verdict.report(stdout, wall);
    return verdict.clean() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qm4170_soak: %s\n", e.what());
    return 1;
  }
}
