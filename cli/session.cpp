#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "cli.h"

namespace qm4170cli {

namespace {

// Gives nullptr for a byte without a name; print_trace then leaves its hex digits alone.
const char* control_name(unsigned char byte) {
  switch (byte) {
    case NUL:
      return "NUL";
    case STX:
      return "STX";
    case ETX:
      return "ETX";
    case EOT:
      return "EOT";
    case ENQ:
      return "ENQ";
    case ACK:
      return "ACK";
    case '\n':
      return "LF";
    case CR:
      return "CR";
    case NAK:
      return "NAK";
    default:
      return nullptr;
  }
}

// "--trace": one line per block the library writes or reads, in hex with the
// control characters named, and the printable bytes as text beside it, the
// others as dots: "COM1 > 04(EOT) 30 30 ... DF  |.0033sr.*IDN?...|"; a block
// of control characters alone has no text. A note of the library's stands as
// its text: "COM1 : RS-485: ...".
void QM4170_CALL print_trace(void*, int port, int direction, const unsigned char* bytes, int count) {
  std::string line = "COM" + std::to_string(port);
  if (direction == QM4170_TRACE_NOTE) {
    // The precision limits the output to count bytes, so the note needs no terminating zero.
    std::fprintf(stderr, "%s : %.*s\n", line.c_str(), count, reinterpret_cast<const char*>(bytes));
    return;
  }
  line += direction == QM4170_TRACE_WRITE ? " >" : " <";
  std::string text;
  bool printable = false;
  for (int i = 0; i < count; ++i) {
    // A blank, two hex digits and the terminating zero take four of the eight bytes.
    char hex[8];
    std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
    line += hex;
    if (const char* name = control_name(bytes[i]); name != nullptr) line += std::string("(") + name + ")";
    // 0x20 to 0x7E go into the text as they are; 0x7F and the bytes from 0x80 up become dots, so
    // the text keeps one character per byte.
    const bool shown = bytes[i] >= 0x20 && bytes[i] < 0x7F;
    printable = printable || shown;
    text += shown ? static_cast<char>(bytes[i]) : '.';
  }
  if (printable) line += "  |" + text + "|";
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The words for the port's latest failure, with its path: "/dev/ttyUSB0: No
// such file or directory"; or "".
std::string port_words(int port) {
  std::array<char, qm4170_MAX_CMD> text{};
  if (qm4170_port_error_text(port, text.data()) != 0) return "";
  return text.data();
}

// The port's words for a failure of the port itself; "" for other failures.
std::string port_failure(int port, int status) {
  return status < qm4170_ERR_PORT_LOST || status > qm4170_ERR_PORT_BAD_NUMBER ? "" : port_words(port);
}

// A user outside the group that owns serial devices may not open them.
std::string permission_hint(const std::string& reason, const std::string& device) {
  if (reason.find("Permission denied") == std::string::npos) return "";
  return "serial ports belong to the group dialout: join it (sudo usermod -aG dialout $USER) and log in again, "
         "or see the device's group with ls -l " +
         device;
}

// A reading takes a result only when it came within 10 s (it polls for 30 s),
// and a measurement of N conversions takes N x 10 ms: a count of about 1000
// or more times out every time.
std::string hint_at_slow_result(int handle) {
  int averaging = 0;
  int count = 0;
  int mode = 0;
  int decimals = 0;
  int unit = 0;
  int start = 0;
  if (handle <= 0 || qm4170_read_config(handle, &averaging, &count, &mode, &decimals, &unit, &start) != 0 ||
      count < 990) {
    return "";
  }
  return "average-count is " + std::to_string(count) + ": a result of " + std::to_string(count) +
         " conversions takes about " + std::to_string((count + 50) / 100) +
         " s (10 ms each), and a reading takes one only within 10 s; a count below 1000 keeps within it "
         "(qm4170 set average-count=100)";
}

// Lets an absent name, reason or hint appear in the error's record as null instead of as an empty
// text.
Value text_or_null(const std::string& text) { return text.empty() ? null_value() : text_value(text); }

}  // namespace

// The port is closed before the trace is switched off, so what the close sends can still be
// traced.
Session::~Session() {
  if (handle_ > 0) qm4170_close(handle_);
  if (options_.trace) qm4170_set_trace(nullptr, nullptr);
}

// Does its work once per session. The device has to be bound before the first open, and the trace
// set by then too, or the opening would go untraced.
void Session::prepare_port() {
  if (prepared_) return;
  prepared_ = true;
  bind_device(options_);
  if (options_.trace) qm4170_set_trace(print_trace, nullptr);
}

// Returns the status instead of throwing, and takes the block check as a parameter, because the
// hints call it to try an opening that may well fail. The other connection settings come from the
// options.
int Session::open(int block_check, char* identification, int& handle) const {
  return qm4170_init_device(options_.port, options_.baud, options_.timeout, block_check, options_.group, options_.user,
                            identification, 0, &handle);
}

// Commands get their handle here, so nothing is opened until one asks. Calls after a successful
// opening return the stored handle at once.
int Session::handle() {
  if (handle_ > 0) return handle_;
  prepare_port();
  std::array<char, qm4170_MAX_CMD> id{};
  int handle = 0;
  // Goes to fail() directly, not through check(), because the hint for an opening differs from the
  // one for calls on an open device.
  if (const int status = open(options_.block_check, id.data(), handle); status != qm4170_SUCCESS) {
    fail(status, "open", hint_at_open(status));
  }
  // Stored before RS-485 is applied: if that step throws, the destructor still finds a handle to
  // close.
  handle_ = handle;
  identification_ = id.data();
  apply_rs485();
  return handle_;
}

// Must follow the opening, since an initialisation puts the port back into RS-232 mode and would
// undo it.
void Session::apply_rs485() {
  if (!options_.rs485) return;
  check(qm4170_init_rs485(options_.rs485->first, options_.rs485->second), "RS-485 mode");
  // Set only after success, so a failure of the call above gets no hint that blames the line
  // switching.
  rs485_applied_ = true;
}

std::string Session::address() const { return std::to_string(options_.group) + ":" + std::to_string(options_.user); }

std::string Session::device() const {
  // Port numbers count from 1 and the ttyS names from 0, so port 1 without a device option is
  // /dev/ttyS0.
  return options_.device.empty() ? "/dev/ttyS" + std::to_string(options_.port - 1) : options_.device;
}

void Session::check(int status, const std::string& operation) {
  if (status == qm4170_SUCCESS) return;
  fail(status, operation, status == qm4170_ERR_TIMEOUT ? hint_at_slow_result(handle_) : hint_under_rs485(status));
}

// An instrument set to the other block check takes no frame of this one's (it
// waits for a block check that does not come, or refuses one it does not
// expect), so silence at the opening is asked again with the other setting.
std::string Session::hint_at_open(int status) const {
  if (status != qm4170_ERR_SERIAL_IO && status != qm4170_ERR_RETRIES_EXHAUSTED) return "";
  const int other = 1 - options_.block_check;
  std::array<char, qm4170_MAX_CMD> id{};
  int handle = 0;
  if (open(other, id.data(), handle) == qm4170_SUCCESS) {
    qm4170_close(handle);
    return "the instrument at " + address() + " answers with --block-check " + std::to_string(other) +
           ": its block-check setting differs from --block-check " + std::to_string(options_.block_check);
  }
  if (status != qm4170_ERR_SERIAL_IO) return "";
  // The device went in the exchange: a server that hung up says why.
  if (std::string lost = port_words(options_.port); !lost.empty()) return lost;
  return "no instrument answered at " + address() + " on " + device() +
         "; `qm4170 scan` lists the addresses that answer";
}

// Under direction control by the library every write fails on a device that
// has no RTS or DTR to switch. An initialisation sets RS-232 mode again: when
// the instrument answers there, the switching is what failed.
std::string Session::hint_under_rs485(int status) {
  // The hint makes sense only for an I/O failure on an open port on which this session has
  // switched RS-485 on.
  if (status != qm4170_ERR_SERIAL_IO || !rs485_applied_ || handle_ == 0) return "";
  int mode = QM4170_RS485_MODE_OFF;
  // In other modes the library does not switch the line itself, so a missing RTS or DTR would not
  // explain the failure.
  if (qm4170_rs485_mode(options_.port, &mode) != qm4170_SUCCESS || mode != QM4170_RS485_MODE_LIBRARY) return "";
  std::array<char, qm4170_MAX_CMD> id{};
  int handle = 0;
  if (open(options_.block_check, id.data(), handle) != qm4170_SUCCESS) return "";
  // The successful opening has left RS-485 mode, so the flag no longer holds; clearing it also
  // keeps this test from running again on a later failure.
  rs485_applied_ = false;
  const char* line = options_.rs485->first == qm4170_RS485_CTRL_RTS ? "RTS" : "DTR";
  return "--rs485: " + device() + " cannot switch " + line +
         " (a pseudo-terminal, a raw TCP port and some adapters have no modem lines); without --rs485 the "
         "instrument at " +
         address() + " answers";
}

void Session::fail(int status, const std::string& operation, const std::string& given_hint) const {
  const std::string name = status_name(status);
  const std::string text = qm4170_status_text(status);
  const std::string reason = port_failure(options_.port, status);
  const std::string hint = given_hint.empty() ? permission_hint(reason, device()) : given_hint;
  std::string what = address() + " on " + device() + ": " + operation + ": " + text + " (" + std::to_string(status) +
                     (name.empty() ? "" : " " + name) + ")";
  for (const std::string& more : {reason, hint}) {
    if (!more.empty()) what += "\n  " + more;
  }
  throw CallFailed(what, status,
                   {{"code", int_value(status)},
                    {"name", text_or_null(name)},
                    {"text", text_value(text)},
                    {"operation", text_value(operation)},
                    {"address", text_value(address())},
                    {"device", text_value(device())},
                    {"reason", text_or_null(reason)},
                    {"hint", text_or_null(hint)}});
}

void bind_device(const GlobalOptions& options) {
  if (options.device.empty() || qm4170_set_port_device(options.port, options.device.c_str()) == qm4170_SUCCESS) {
    return;
  }
  if (options.device.starts_with("tcp://") || options.device.starts_with("rfc2217://")) {
    // The library's words say what is wrong with the name ("no port after the host").
    std::array<char, qm4170_MAX_CMD> words{};
    qm4170_port_error_text(options.port, words.data());
    throw UsageError("--device: " + std::string(words[0] != '\0' ? words.data() : options.device.c_str()) +
                     " (tcp://HOST:PORT or rfc2217://HOST:PORT with a port 1..65535 and an IPv6 address in brackets)");
  }
  throw UsageError("--device: a path of at most 255 bytes");
}

const char* status_name(int status) {
  struct Named {
    int status;
    const char* name;
  };
  // The rows come from the included list: the macro keeps the status and the name of each entry
  // and drops its text. A code added to that list is known here without further change.
  static constexpr Named kNames[] = {
#define QM4170_STATUS(status, name, text) {status, name},
#include "qm4170_status_codes.inc"
#undef QM4170_STATUS
  };
  for (const Named& n : kNames) {
    if (n.status == status) return n.name;
  }
  // An unknown code gives an empty name, which fail() leaves out of the message.
  return "";
}

namespace {

// Takes the text only if the whole of it is a number. from_chars accepts no leading plus, so one
// is cut off first: "+5" gives 5. The last test refuses "+-5", whose rest "-5" would otherwise
// pass. "5x", an empty text and a number too large for the type give nullopt.
template <typename Number>
std::optional<Number> read_number(std::string_view text) {
  Number value{};
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty() ||
      (digits.size() < text.size() && digits.starts_with('-'))) {
    return std::nullopt;
  }
  return value;
}

template <typename Number>
std::string number_text(Number value) {
  std::array<char, 32> digits{};
  return {digits.data(), std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr};
}

template <typename Number>
Number read_in(std::string_view text, std::string_view what, Number lowest, Number highest, std::string_view unit) {
  const std::optional<Number> value = read_number<Number>(text);
  // Written so that NaN is out of every range.
  if (value && *value >= lowest && *value <= highest) return *value;
  // An infinite upper bound means there is none, and the message then says "at least". The cast
  // lets int bounds, which are never infinite, share this test.
  const std::string range = std::isinf(static_cast<double>(highest))
                                ? "at least " + number_text(lowest)
                                : number_text(lowest) + ".." + number_text(highest);
  throw UsageError(std::string(what) + ": " + range + std::string(unit) + ", not " + std::string(text));
}

}  // namespace

int parse_int(std::string_view text, std::string_view what) {
  if (const std::optional<int> value = read_number<int>(text)) return *value;
  throw UsageError(std::string(what) + ": not a whole number: " + std::string(text));
}

// "inf" and "nan" count as numbers here, as from_chars reads them; a caller that wants finite
// values has to check for itself.
double parse_real(std::string_view text, std::string_view what) {
  if (const std::optional<double> value = read_number<double>(text)) return *value;
  throw UsageError(std::string(what) + ": not a number: " + std::string(text));
}

int parse_int_in(std::string_view text, std::string_view what, int lowest, int highest, std::string_view unit) {
  return read_in(text, what, lowest, highest, unit);
}

double parse_real_in(std::string_view text, std::string_view what, double lowest, double highest,
                     std::string_view unit) {
  return read_in(text, what, lowest, highest, unit);
}

namespace {

// "3:12" gives (3, 12). Without a colon the user part is missing, and "3:12:1" fails because
// "12:1" is no number. The nullopt lets each of the two callers word its own error.
std::optional<std::pair<int, int>> read_address(std::string_view text) {
  const std::size_t colon = text.find(':');
  const auto group = read_number<int>(text.substr(0, colon));
  const auto user = colon == std::string_view::npos ? std::nullopt : read_number<int>(text.substr(colon + 1));
  const auto in_range = [](std::optional<int> part) { return part && *part >= 0 && *part <= 15; };
  if (!in_range(group) || !in_range(user)) return std::nullopt;
  return std::pair{*group, *user};
}

}  // namespace

std::pair<int, int> parse_address(std::string_view text) {
  if (const auto address = read_address(text)) return *address;
  throw UsageError("--address: G:U, the group and the user address 0..15 each, not " + std::string(text));
}

std::vector<std::pair<int, int>> parse_addresses(std::string_view text) {
  std::vector<std::pair<int, int>> all;
  // The loop also runs when from equals the size, so an empty text or a trailing comma yields an
  // empty part, which is refused. In "0:1,0:2" the parts start at 0 and 4, and from = 8 ends the
  // loop.
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    const auto address = read_address(text.substr(from, comma - from));
    if (!address) {
      throw UsageError("--address: G:U (measure takes G:U,G:U,...), the group and the user address 0..15 each, not " +
                       std::string(text));
    }
    // Compares the numbers, not the text, so "0:1,00:1" is a repetition too.
    if (std::find(all.begin(), all.end(), *address) != all.end()) {
      throw UsageError("--address: " + std::to_string(address->first) + ":" + std::to_string(address->second) +
                       " given twice");
    }
    all.push_back(*address);
    from = comma + 1;
  }
  return all;
}

// The result is a position in names. An exact name is tried first, then a position: with "off" and
// "on", both "on" and "1" give 1, while "2" is an error that lists the names.
int parse_choice(std::string_view text, const std::vector<std::string>& names, std::string_view what) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<int>(i);
  }
  int number = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error == std::errc{} && end == text.data() + text.size() && number >= 0 &&
      number < static_cast<int>(names.size())) {
    return number;
  }
  std::string known;
  for (const std::string& n : names) known += (known.empty() ? "" : ", ") + n;
  throw UsageError(std::string(what) + ": unknown value " + std::string(text) + " (one of " + known + ")");
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace qm4170cli
