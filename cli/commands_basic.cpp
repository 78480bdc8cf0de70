// idn, send, query, status.
#include <algorithm>
#include <array>
#include <cstdio>

#include "commands.h"

namespace qm4170cli {

namespace {

// Called first in each command here, so a wrong count is reported before the instrument is opened
// and before words[0] is read.
void expect_words(const Words& words, std::size_t count, const char* usage) {
  if (words.size() != count) throw UsageError(std::string("wrong arguments; usage: ") + usage);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

const char* const kIdnUsage = R"(usage: qm4170 [options] idn

Opens the instrument at --address and prints its identification ("*IDN?").
Fields: address, identification.
)";

int run_idn(Session& session, Output& out, const Words& words) {
  expect_words(words, 0, "qm4170 idn");
  // Reading the identification opens the instrument. If that fails the exception leaves before
  // records is called, and nothing is printed.
  out.records({{{"address", text_value(session.address())}, {"identification", text_value(session.identification())}}});
  return kExitOk;
}

const char* const kSendUsage = R"(usage: qm4170 [options] send TEXT

Sends TEXT as it is (the library appends the line feed), e.g.
  qm4170 send "SENS:VOLT:RANG 10V"
)";

int run_send(Session& session, Output&, const Words& words) {
  expect_words(words, 1, "qm4170 send TEXT");
  // The call takes a pointer to writable characters, so it gets a copy. The message is made from
  // words[0], which the call cannot alter.
  std::string text = words[0];
  session.check(qm4170_send_scpi(session.handle(), text.data()), "send " + quoted(words[0]));
  return kExitOk;
}

const char* const kQueryUsage = R"(usage: qm4170 [options] query TEXT

Sends the query TEXT and prints the answer. Fields: query, answer.
  qm4170 query "SENS:VOLT:RANG?"
)";

int run_query(Session& session, Output& out, const Words& words) {
  expect_words(words, 1, "qm4170 query TEXT");
  std::string text = words[0];
  // Sized to the library's longest text and zeroed, so it reads as an empty string until an answer
  // is written.
  std::array<char, qm4170_MAX_CMD> answer{};
  session.check(qm4170_receive_scpi(session.handle(), text.data(), answer.data()), "query " + quoted(words[0]));
  out.records({{{"query", text_value(words[0])}, {"answer", text_value(answer.data())}}});
  return kExitOk;
}

const char* const kStatusUsage = R"(usage: qm4170 [options] status

Evaluates the instrument's status registers ("*ESR?", "STAT:QUES:COND?") and
prints the resulting code with its name, and who switches the port's RS-485
transmitter: off (RS-232), library (RTS or DTR around every write) or kernel
(the driver's RS-485 mode). Fields: status, name, meaning, rs485.
An error status is a result, not a failure: the exit status is 0.
)";

// By QM4170_RS485_MODE_*.
constexpr std::array<const char*, 3> kRs485Modes{"off", "library", "kernel"};

// Two kinds of status share one code: what the instrument reports about itself, which is printed,
// and a failed exchange, which is thrown.
int run_status(Session& session, Output& out, const Words& words) {
  expect_words(words, 0, "qm4170 status");
  const int status = qm4170_get_status(session.handle());
  // These codes describe the instrument's state and go into the record. Any other non-zero code
  // means that the status could not be obtained, and check throws.
  if (status != qm4170_SUCCESS && status != qm4170_ERR_EXECUTION && status != qm4170_ERR_VOLTAGE &&
      status != qm4170_ERR_CURRENT) {
    session.check(status, "status");
  }
  int mode = QM4170_RS485_MODE_OFF;
  // Asked after handle() has opened the instrument, since opening is also what applies --rs485;
  // earlier the answer could still be off.
  session.check(qm4170_rs485_mode(session.options().port, &mode), "RS-485 mode");
  out.records({{{"status", int_value(status)},
                {"name", text_value(status_name(status))},
                {"meaning", text_value(qm4170_status_text(status))},
                {"rs485", text_value(kRs485Modes.at(static_cast<std::size_t>(mode)))}}});
  return kExitOk;
}

}  // namespace qm4170cli
