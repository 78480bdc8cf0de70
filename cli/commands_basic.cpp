// idn, send, query, status.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <iterator>

#include "commands.h"

namespace qm4170cli {

namespace {

// Compares the number of words exactly; `usage` is the one-line form quoted in the message, not
// the long text shown by --help.
void expect_words(const Words& words, std::size_t count, const char* usage) {
  if (words.size() != count) throw UsageError(std::string("wrong arguments; usage: ") + usage);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A register's answer as instruments write it: blanks, a '+', digits.
int condition_bits(const std::string& query, const char* answer) {
  std::string_view digits = answer;
  // find_first_not_of gives npos when the answer is empty or only blanks. The minimum turns that
  // into the length, since remove_prefix must not go beyond the end; the parse below then fails on
  // the empty rest.
  digits.remove_prefix(std::min(digits.find_first_not_of(" +"), digits.size()));
  int bits = 0;
  // from_chars accepts no leading '+', which is why it was removed above. It stops at the first
  // character that is no digit, so " +2" gives 2 and text after the number is ignored, while a
  // number too large for an int is reported as an error.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), bits).ec != std::errc{}) {
    throw std::runtime_error("the instrument answered " + query + " with \"" + answer + "\", not a number");
  }
  return bits;
}

}  // namespace

const char* const kIdnUsage = R"(usage: qm4170 [options] idn

Opens the instrument at --address and prints its identification ("*IDN?").
Fields: address, identification.
)";

int run_idn(Session& session, Output& out, const Words& words) {
  expect_words(words, 0, "qm4170 idn");
  // identification() opens the instrument if that has not happened yet, so a failure to open
  // throws before any record is printed.
  out.records({{{"address", text_value(session.address())}, {"identification", text_value(session.identification())}}});
  return kExitOk;
}

const char* const kSendUsage = R"(usage: qm4170 [options] send [--check] TEXT

Sends TEXT as it is (the library appends the line feed), e.g.
  qm4170 send "SENS:VOLT:RANG 10V"
The instrument takes a command it refuses without a word; with --check the
tool reads its event status before and after and fails when it reports an
execution error (309, exit status 1), naming the newest entry of its error
queue.
)";

// --check is recognised at any position among the words, which also means that it cannot itself be
// sent as the text.
int run_send(Session& session, Output&, const Words& words) {
  Words texts;
  std::copy_if(words.begin(), words.end(), std::back_inserter(texts),
               [](const std::string& w) { return w != "--check"; });
  expect_words(texts, 1, "qm4170 send [--check] TEXT");
  // Filtering shortened the list only if --check was there: two words in and one text left means a
  // checked send.
  const bool checked = texts.size() < words.size();
  std::string text = texts[0];
  const std::string operation = "send " + quoted(texts[0]);
  // Captures the text by reference and takes the handle as its parameter, so the same call serves
  // run_checked, which supplies the handle itself, and the plain path below.
  const auto send = [&](int handle) { return qm4170_send_scpi(handle, text.data()); };
  if (checked) {
    run_checked(session, operation, send);
  } else {
    session.check(send(session.handle()), operation);
  }
  return kExitOk;
}

const char* const kQueryUsage = R"(usage: qm4170 [options] query TEXT

Sends the query TEXT and prints the answer. Fields: query, answer.
  qm4170 query "SENS:VOLT:RANG?"
)";

int run_query(Session& session, Output& out, const Words& words) {
  expect_words(words, 1, "qm4170 query TEXT");
  std::string text = words[0];
  // Starts zeroed and has the size qm4170_MAX_CMD, the limit the header sets, because the call is
  // told no length.
  std::array<char, qm4170_MAX_CMD> answer{};
  session.check(qm4170_receive_scpi(session.handle(), text.data(), answer.data()), "query " + quoted(words[0]));
  // The query is printed from the words as typed, not from the buffer that was handed to the
  // library.
  out.records({{{"query", text_value(words[0])}, {"answer", text_value(answer.data())}}});
  return kExitOk;
}

const char* const kStatusUsage = R"(usage: qm4170 [options] status

Evaluates the instrument's status registers ("*ESR?", "STAT:QUES:COND?") and
prints the resulting code with its name; then the questionable condition
register as it stands ("STAT:QUES:COND?" again), whose bits hold for as long
as their cause does, while the event status tells of an error once; and who
switches the port's RS-485 transmitter: off (RS-232), library (RTS or DTR
around every write) or kernel (the driver's RS-485 mode).
Fields:
  status, name, meaning   the evaluated code: 0, 309 (execution error), 310
                          (voltage error) or 311 (current error)
  condition               the condition register's value
  voltage_error           its bit 1: the input beyond the full scale of the
                          selected range (over range)
  current_error           its bit 2: the current of the analogue output
                          outside 0..20 mA (its points put the value off scale)
  rs485                   off, library or kernel
An error status is a result, not a failure: the exit status is 0.
)";

// By QM4170_RS485_MODE_*.
constexpr std::array<const char*, 3> kRs485Modes{"off", "library", "kernel"};

int run_status(Session& session, Output& out, const Words& words) {
  expect_words(words, 0, "qm4170 status");
  const int status = qm4170_get_status(session.handle());
  // These codes are evaluations to be printed. Any other code means that the exchange itself went
  // wrong, and check throws for it.
  if (status != qm4170_SUCCESS && status != qm4170_ERR_EXECUTION && status != qm4170_ERR_VOLTAGE &&
      status != qm4170_ERR_CURRENT) {
    session.check(status, "status");
  }
  // The evaluation reads the condition only behind a device-dependent error
  // in the event status, which tells of a lasting condition once.
  std::string query = "STAT:QUES:COND?";
  std::array<char, qm4170_MAX_CMD> answer{};
  // A second exchange after the evaluation: the two can differ when the input changes in between,
  // for instance status 0 beside a condition bit that is set.
  session.check(qm4170_receive_scpi(session.handle(), query.data(), answer.data()), "questionable condition");
  const int condition = condition_bits(query, answer.data());
  int mode = QM4170_RS485_MODE_OFF;
  // Asks about the port, not the instrument, so it takes the port number where the calls above
  // take a handle.
  session.check(qm4170_rs485_mode(session.options().port, &mode), "RS-485 mode");
  // The mode indexes kRs485Modes through at(), so a mode beyond the three names throws and does
  // not read past the table.
  out.records({{{"status", int_value(status)},
                {"name", text_value(status_name(status))},
                {"meaning", text_value(qm4170_status_text(status))},
                {"condition", int_value(condition)},
                {"voltage_error", flag_value((condition & qm4170_VOLTAGE_ERROR) != 0)},
                {"current_error", flag_value((condition & qm4170_CURRENT_ERROR) != 0)},
                {"rs485", text_value(kRs485Modes.at(static_cast<std::size_t>(mode)))}}});
  return kExitOk;
}

}  // namespace qm4170cli
