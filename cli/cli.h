// The qm4170 tool: shared pieces of its subcommands. The tool is written
// against the public header only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"
#include "qm4170.h"

namespace qm4170cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the instrument or the link failed
inline constexpr int kExitUsage = 2;

// A mistake in the command line: reported with the usage, exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failed call of the library: reported as a line with the reason and a hint
// under it, exit status 1. `details` are the fields of the error in JSON.
struct CallFailed : std::runtime_error {
  CallFailed(const std::string& what, int status, Record details)
      : std::runtime_error(what), status(status), details(std::move(details)) {}
  int status;
  Record details;
};

struct GlobalOptions {
  int port = 1;
  std::string device;  // bound to the port when given
  int baud = 9600;
  double timeout = 1.0;
  int block_check = 1;
  int group = 0;
  int user = 0;
  std::vector<std::pair<int, int>> addresses;  // every one of --address G:U,G:U (measure); the first is group:user
  std::optional<std::pair<int, int>> rs485;    // control line, active state
  Format format = Format::kTable;
  bool trace = false;
};

// The instrument named by the global options, opened on first use and closed
// at the end.
class Session {
 public:
  explicit Session(GlobalOptions options) : options_(std::move(options)) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const GlobalOptions& options() const { return options_; }
  // Binds the port and sets the trace; every subcommand that talks does this.
  void prepare_port();
  // The handle, opening the instrument (and RS-485 mode) first if needed.
  int handle();
  // RS-485 mode, when --rs485 asks for it; every initialisation sets RS-232
  // again, so this follows the last one.
  void apply_rs485();
  const std::string& identification() { return handle(), identification_; }
  // "G:U" of the instrument.
  std::string address() const;
  // The port's device: --device, or the port's default.
  std::string device() const;

  // Throws CallFailed naming the instrument, its device and `operation`,
  // with a hint at the likely mistake, unless status is 0.
  void check(int status, const std::string& operation);

 private:
  int open(int block_check, char* identification, int& handle) const;
  [[noreturn]] void fail(int status, const std::string& operation, const std::string& hint) const;
  std::string hint_at_open(int status) const;
  std::string hint_under_rs485(int status);

  GlobalOptions options_;
  int handle_ = 0;
  bool prepared_ = false;
  bool rs485_applied_ = false;
  std::string identification_;
};

// Binds the port of `options` to its --device, if one is given; a UsageError
// when the library refuses the name. Binding opens nothing.
void bind_device(const GlobalOptions& options);

// The header's name of a status code ("qm4170_ERR_NO_ANSWER",
// "qm4170_ERR_ARGUMENT(2)"); "" for a code it does not know. Its text is the
// library's, qm4170_status_text.
const char* status_name(int status);

// One subcommand: its words after the global options, with its session.
struct Subcommand {
  const char* name;
  const char* summary;
  const char* usage;  // the text of `qm4170 NAME --help`
  std::function<int(Session&, Output&, const std::vector<std::string>&)> run;
};

// The subcommands, in the order `--help` lists them.
const std::vector<Subcommand>& subcommands();
// The subcommand of that name; a UsageError for none.
const Subcommand& find_subcommand(std::string_view name);

// Reading numbers and names from the command line.
int parse_int(std::string_view text, std::string_view what);
double parse_real(std::string_view text, std::string_view what);
// A number in lowest..highest, or a UsageError that gives the range:
// "--baud: 1200..38400, not 115200".
int parse_int_in(std::string_view text, std::string_view what, int lowest, int highest, std::string_view unit = "");
double parse_real_in(std::string_view text, std::string_view what, double lowest, double highest,
                     std::string_view unit = "");
std::pair<int, int> parse_address(std::string_view text);
// "G:U,G:U,...", at least one, none twice.
std::vector<std::pair<int, int>> parse_addresses(std::string_view text);
// The index of `text` in `names`, or its number when it is one in range.
int parse_choice(std::string_view text, const std::vector<std::string>& names, std::string_view what);

// Whether standard output / error is a terminal (for progress lines).
bool stderr_is_terminal();

}  // namespace qm4170cli
