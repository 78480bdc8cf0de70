#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>

#include "cli.h"

namespace qm4170cli {

namespace {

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
// control characters named: "COM1 > 04(EOT) 30 30 ..."; a note of the
// library's as its text: "COM1 : RS-485: ...".
void QM4170_CALL print_trace(void*, int port, int direction, const unsigned char* bytes, int count) {
  std::string line = "COM" + std::to_string(port);
  if (direction == QM4170_TRACE_NOTE) {
    std::fprintf(stderr, "%s : %.*s\n", line.c_str(), count, reinterpret_cast<const char*>(bytes));
    return;
  }
  line += direction == QM4170_TRACE_WRITE ? " >" : " <";
  for (int i = 0; i < count; ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
    line += hex;
    if (const char* name = control_name(bytes[i]); name != nullptr) line += std::string("(") + name + ")";
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The system's words for a failure of the port itself, on a line of their
// own under the error: "  /dev/ttyUSB0: No such file or directory".
std::string port_failure(int port, int status) {
  if (status < qm4170_ERR_PORT_BUSY || status > qm4170_ERR_PORT_BAD_NUMBER) return "";
  std::array<char, qm4170_MAX_CMD> text{};
  if (qm4170_port_error_text(port, text.data()) != 0 || text[0] == '\0') return "";
  return "\n  " + std::string(text.data());
}

}  // namespace

Session::~Session() {
  if (handle_ > 0) qm4170_close(handle_);
  if (options_.trace) qm4170_set_trace(nullptr, nullptr);
}

void Session::prepare_port() {
  if (prepared_) return;
  prepared_ = true;
  if (!options_.device.empty() && qm4170_set_port_device(options_.port, options_.device.c_str()) != 0) {
    throw UsageError(
        "--device: a path of at most 255 bytes, or tcp://HOST:PORT or rfc2217://HOST:PORT with a port 1..65535 "
        "and an IPv6 address in brackets");
  }
  if (options_.trace) qm4170_set_trace(print_trace, nullptr);
}

int Session::handle() {
  if (handle_ > 0) return handle_;
  prepare_port();
  std::array<char, qm4170_MAX_CMD> id{};
  int handle = 0;
  check(qm4170_init_device(options_.port, options_.baud, options_.timeout, options_.block_check, options_.group,
                           options_.user, id.data(), 0, &handle),
        "open COM" + std::to_string(options_.port));
  handle_ = handle;
  identification_ = id.data();
  apply_rs485();
  return handle_;
}

void Session::apply_rs485() const {
  if (options_.rs485) check(qm4170_init_rs485(options_.rs485->first, options_.rs485->second), "RS-485 mode");
}

std::string Session::address() const { return std::to_string(options_.group) + ":" + std::to_string(options_.user); }

void Session::check(int status, const std::string& operation) const {
  if (status == qm4170_SUCCESS) return;
  const std::string name = status_name(status);
  throw CallFailed(address() + " " + operation + ": " + qm4170_status_text(status) + " (" + std::to_string(status) +
                       (name.empty() ? "" : " " + name) + ")" + port_failure(options_.port, status),
                   status);
}

const char* status_name(int status) {
  struct Named {
    int status;
    const char* name;
  };
  static constexpr Named kNames[] = {
#define QM4170_STATUS(status, name, text) {status, name},
#include "qm4170_status_codes.inc"
#undef QM4170_STATUS
  };
  for (const Named& n : kNames) {
    if (n.status == status) return n.name;
  }
  return "";
}

int parse_int(std::string_view text, std::string_view what) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    throw UsageError(std::string(what) + ": not a whole number: " + std::string(text));
  }
  return value;
}

double parse_real(std::string_view text, std::string_view what) {
  double value = 0.0;
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty()) {
    throw UsageError(std::string(what) + ": not a number: " + std::string(text));
  }
  return value;
}

std::pair<int, int> parse_address(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) throw UsageError("--address: G:U, not " + std::string(text));
  const int group = parse_int(text.substr(0, colon), "--address");
  const int user = parse_int(text.substr(colon + 1), "--address");
  if (group < 0 || group > 15 || user < 0 || user > 15) throw UsageError("--address: 0..15 each");
  return {group, user};
}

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
