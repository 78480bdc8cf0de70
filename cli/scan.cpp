// scan: the instruments on the bus, each printed as it answers.
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "commands.h"
#include "measuring.h"

namespace qm4170cli {

// Probes bus addresses one after another and prints a row for each instrument that answers. An
// address travels as a single number, its place, which sets the probing order and the progress
// shown. run_scan picks between opening a chosen range address by address and stepping the
// library's own scan; both hand their results to a shared Finds, which keeps the handles open
// until the command ends, decides when enough have answered and turns the outcome into a summary
// and exit status.
const char* const kScanUsage = R"(usage: qm4170 [options] scan [--from G:U] [--to G:U] [--max N]

Lists the instruments that answer on the port with their identification, each
as soon as it answers: table rows under a header, CSV rows under a header,
JSON one object a line. Fields: group, user, handle, identification.

Without --from and --to it runs the library's own bus scan, the full cycle of
qm4170_init_all_devices over every address 0:0 .. 15:15 (about --timeout / 10
+ 0.1 s for each empty one); a probe that fails (a port error, a full table)
counts as probed and the scan goes on. With --from or --to (defaults 0:0 and
15:15) it probes only the addresses from one to the other, group by group, by
opening each with qm4170_init_device (about --timeout for each empty one).
--max N (1..256) ends the scan once N instruments have answered.

Ctrl-C ends the scan at once: the instruments found so far stay printed, and
the exit status is 130. The exit status is 1 when no instrument answered. A
progress line goes to standard error on a terminal.
)";

namespace {

// Seconds; the least time-out scan_all identifies with, so --timeout 0.1 still gives an instrument
// 0.5 there.
constexpr double kIdentifyTimeout = 0.5;
constexpr int kAddresses = 16;

// An address as its place in the scan's order, 0:0 = 0 .. 15:15 = 255.
int place_of(const std::pair<int, int>& address) { return address.first * kAddresses + address.second; }
// The reverse of place_of: place 37 is 37 / 16 = 2 and 37 % 16 = 5, so "2:5".
std::string address_text(int place) {
  return std::to_string(place / kAddresses) + ":" + std::to_string(place % kAddresses);
}

struct ScanArguments {
  std::optional<int> from;  // none: the library's full scan
  std::optional<int> to;
  std::size_t most = kAddresses * kAddresses;  // instruments to find
  // Asks whether an option was given, not its value: --from 0:0 is place 0 and still selects the
  // partial scan.
  bool partial() const { return from || to; }
};

ScanArguments parse_scan(const Words& words) {
  ScanArguments arguments;
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string& word = words[i];
    // Options come in pairs, so a known option standing last without its value is refused here
    // too.
    if ((word != "--from" && word != "--to" && word != "--max") || i + 1 == words.size()) {
      throw UsageError("scan: unexpected " + word + "; usage: qm4170 scan [--from G:U] [--to G:U] [--max N]");
    }
    const std::string& value = words[i + 1];
    if (word == "--max") {
      arguments.most = static_cast<std::size_t>(parse_int_in(value, "--max", 1, kAddresses * kAddresses));
    } else {
      (word == "--from" ? arguments.from : arguments.to) = place_of(parse_address(value));
    }
  }
  // Places run from 0 to 255, so with one end left to its default this cannot hold; both optionals
  // are set when the message reads them.
  if (arguments.from.value_or(0) > arguments.to.value_or(kAddresses * kAddresses - 1)) {
    throw UsageError("scan: --from " + address_text(*arguments.from) + " lies after --to " +
                     address_text(*arguments.to));
  }
  return arguments;
}

// What the scan has found and how it went; each instrument printed at once.
class Finds {
 public:
  Finds(Session& session, Output& out, std::size_t most) : session_(session), out_(out), most_(most) {}
  // Runs when run_scan returns or throws, after the summary, so the handles printed stay open
  // during the whole scan.
  ~Finds() {
    for (const int handle : handles_) qm4170_close(handle);
  }
  // A copy would close the same handles a second time.
  Finds(const Finds&) = delete;
  Finds& operator=(const Finds&) = delete;

  void add(int place, int handle, const std::string& identification) {
    // Kept before the row is written: if stream throws WriteFailed, the destructor still closes
    // this handle.
    handles_.push_back(handle);
    out_.stream({{"group", int_value(place / kAddresses)},
                 {"user", int_value(place % kAddresses)},
                 {"handle", int_value(handle)},
                 {"identification", text_value(identification)}},
                {5, 4, 6});
  }
  // A probe that failed otherwise than by silence, for the summary.
  void failed(int place, int status) {
    if (status != qm4170_ERR_SERIAL_IO)
      last_failure_ = address_text(place) + ": " + qm4170_status_text(status) + " (" + std::to_string(status) + " " +
                      status_name(status) + ")";
  }
  std::size_t count() const { return handles_.size(); }
  // Whether --max instruments have answered.
  bool enough() const { return count() >= most_; }
  // The summary line (tables only); the exit status.
  int finish(const InterruptFlag& interrupt, int place) const {
    const std::string found = std::to_string(count()) + " instrument" + (count() == 1 ? "" : "s") + " found";
    // Comes before the test for none found, so an interrupted scan without finds gives the
    // interrupt's exit status instead of an error.
    if (interrupt.raised()) {
      out_.note(found + " before the scan was interrupted at " + address_text(place));
      return interrupt.exit_status();
    }
    if (count() == 0) {
      const GlobalOptions& o = session_.options();
      throw std::runtime_error("no instrument answered on COM" + std::to_string(o.port) +
                               (o.device.empty() ? "" : " (" + o.device + ")") +
                               (last_failure_.empty() ? "" : "; the last probe that failed, " + last_failure_));
    }
    out_.note(found);
    return kExitOk;
  }

 private:
  Session& session_;
  Output& out_;
  std::size_t most_;
  std::vector<int> handles_;
  std::string last_failure_;
};

void show_progress(int place) {
  std::fprintf(stderr, "\rscanning %-5s  %3d/256", address_text(place).c_str(), place + 1);
}

// Each address from..to opened by itself.
int scan_part(Session& session, Finds& finds, const InterruptFlag& interrupt, int from, int to) {
  const GlobalOptions& o = session.options();
  const bool progress = stderr_is_terminal();
  int place = from;
  // The count is tested before each probe, so with --max 2 nothing is opened after the second
  // answer.
  for (; place <= to && !interrupt.raised() && !finds.enough(); ++place) {
    if (progress) show_progress(place);
    std::array<char, qm4170_MAX_CMD> id{};
    int handle = 0;
    const int status = qm4170_init_device(o.port, o.baud, o.timeout, o.block_check, place / kAddresses,
                                          place % kAddresses, id.data(), 0, &handle);
    // Tested before the status is judged, so a probe cut short by the interrupt is not reported as
    // a failure.
    if (interrupt.cancelled(status)) break;
    // check throws for these and ends the scan; other failures are noted by failed() and the next
    // address is tried.
    if (status >= -4 && status <= -1) session.check(status, "open " + address_text(place));
    // An initialisation puts the port back in RS-232 mode, so the mode asked for is set again
    // after each probe, answered or not.
    session.apply_rs485();
    if (status == qm4170_SUCCESS) {
      finds.add(place, handle, id.data());
    } else {
      finds.failed(place, status);
    }
  }
  // 24 blanks cover the progress text, which is 23 characters long: 9 + 5 + 2 + 3 + 4.
  if (progress) std::fprintf(stderr, "\r%-24s\r", "");
  // A loop that ran to its end leaves place at to + 1.
  return finds.finish(interrupt, std::min(place, to));
}

// The library's scan, one address a call; an instrument that answers is
// identified at once.
int scan_all(Session& session, Finds& finds, const InterruptFlag& interrupt) {
  const GlobalOptions& o = session.options();
  std::array<int, qm4170_MAX_INSTR> handles{};
  std::array<int, qm4170_MAX_INSTR> groups{};
  std::array<int, qm4170_MAX_INSTR> users{};
  int found = 0;
  const bool progress = stderr_is_terminal();
  // The scan leaves the port at the given time-out, which may be too short to
  // identify anything: the identification gets one that an answer fits in.
  const double identify_timeout = std::max(o.timeout, kIdentifyTimeout);
  int place = 0;
  for (;; ++place) {
    // The loop ends on the library's status, not on a count, so the place is held at the last
    // address, 255.
    if (progress) show_progress(std::min(place, 255));
    const int status = qm4170_init_all_devices(o.port, o.baud, o.timeout, o.block_check, handles.data(), groups.data(),
                                               users.data(), &found);
    if (status == qm4170_SUCCESS || interrupt.cancelled(status)) break;
    if (status >= -4 && status <= -1) session.check(status, "scan");
    if (status != qm4170_SCAN_IN_PROGRESS) finds.failed(std::min(place, 255), status);
    // A probe that an instrument answered has filled the next entry.
    for (auto at = finds.count(); at < handles.size() && handles[at] != 0; at = finds.count()) {
      std::array<char, qm4170_MAX_CMD> id{};
      int handle = 0;
      // Opens the address again just for its identification. If that fails the instrument is still
      // listed, with a placeholder text and the handle from the scan.
      if (qm4170_init_device(o.port, o.baud, identify_timeout, o.block_check, groups[at], users[at], id.data(), 0,
                             &handle) != qm4170_SUCCESS) {
        std::snprintf(id.data(), id.size(), "(no answer to *IDN?)");
      }
      session.apply_rs485();
      finds.add(groups[at] * kAddresses + users[at], handles[at], id.data());
    }
    if (interrupt.raised() || finds.enough()) break;
  }
  if (progress) std::fprintf(stderr, "\r%-24s\r", "");
  if (interrupt.raised() || finds.enough()) qm4170_reset_scan(o.port);  // the next scan starts at 0:0
  return finds.finish(interrupt, std::min(place, 255));
}

}  // namespace

int run_scan(Session& session, Output& out, const Words& words) {
  // Parsed first, so wrong words fail before the port is set up.
  const ScanArguments arguments = parse_scan(words);
  // Used instead of handle(), which would open the instrument at the --address options and fail if
  // it were silent.
  session.prepare_port();
  session.apply_rs485();
  const InterruptFlag interrupt(session.options().port);
  // Declared after interrupt and so destroyed before it: the handles are closed while the flag
  // still exists.
  Finds finds(session, out, arguments.most);
  if (arguments.partial()) {
    return scan_part(session, finds, interrupt, arguments.from.value_or(0),
                     arguments.to.value_or(kAddresses * kAddresses - 1));
  }
  return scan_all(session, finds, interrupt);
}

}  // namespace qm4170cli
