// scan, idn, send, query, status.
#include <algorithm>
#include <array>
#include <cstdio>

#include "commands.h"

namespace qm4170cli {

namespace {

void expect_words(const Words& words, std::size_t count, const char* usage) {
  if (words.size() != count) throw UsageError(std::string("wrong arguments; usage: ") + usage);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

constexpr double kIdentifyTimeout = 0.5;

}  // namespace

const char* const kScanUsage = R"(usage: qm4170 [options] scan

Probes every address 0:0 .. 15:15 on the port (about --timeout / 10 + 0.1 s for
each empty one) and lists the instruments that answer with their
identification. Fields: group, user, handle, identification. A progress line
goes to standard error on a terminal.
)";

int run_scan(Session& session, Output& out, const Words& words) {
  expect_words(words, 0, "qm4170 scan");
  session.prepare_port();
  session.apply_rs485();
  const GlobalOptions& o = session.options();
  std::array<int, qm4170_MAX_INSTR> handles{};
  std::array<int, qm4170_MAX_INSTR> groups{};
  std::array<int, qm4170_MAX_INSTR> users{};
  int found = 0;
  const bool progress = stderr_is_terminal();
  for (int probed = 1;; ++probed) {
    const int status = qm4170_init_all_devices(o.port, o.baud, o.timeout, o.block_check, handles.data(), groups.data(),
                                               users.data(), &found);
    if (status == qm4170_SUCCESS) break;
    if (status != qm4170_SCAN_IN_PROGRESS) session.check(status, "scan");
    if (progress) std::fprintf(stderr, "\rscanning %d:%-2d  %3d/256", (probed - 1) / 16, (probed - 1) % 16, probed);
  }
  if (progress) std::fprintf(stderr, "\r%-24s\r", "");
  // The scan leaves the port at the given time-out, which may be too short to
  // identify anything: the identification gets one that an answer fits in.
  const double identify_timeout = std::max(o.timeout, kIdentifyTimeout);
  std::vector<Record> records;
  for (int i = 0; i < found; ++i) {
    const auto at = static_cast<std::size_t>(i);
    std::array<char, qm4170_MAX_CMD> id{};
    int handle = 0;
    if (qm4170_init_device(o.port, o.baud, identify_timeout, o.block_check, groups[at], users[at], id.data(), 0,
                           &handle) != qm4170_SUCCESS) {
      std::snprintf(id.data(), id.size(), "(no answer to *IDN?)");
    }
    session.apply_rs485();
    records.push_back({{"group", int_value(groups[at])},
                       {"user", int_value(users[at])},
                       {"handle", int_value(handles[at])},
                       {"identification", text_value(id.data())}});
    qm4170_close(handles[at]);
  }
  out.records(records);
  out.note(std::to_string(found) + " instrument" + (found == 1 ? "" : "s") + " found");
  return kExitOk;
}

const char* const kIdnUsage = R"(usage: qm4170 [options] idn

Opens the instrument at --address and prints its identification ("*IDN?").
Fields: address, identification.
)";

int run_idn(Session& session, Output& out, const Words& words) {
  expect_words(words, 0, "qm4170 idn");
  out.records({{{"address", text_value(session.address())}, {"identification", text_value(session.identification())}}});
  return kExitOk;
}

const char* const kSendUsage = R"(usage: qm4170 [options] send TEXT

Sends TEXT as it is (the library appends the line feed), e.g.
  qm4170 send "SENS:VOLT:RANG 10V"
)";

int run_send(Session& session, Output&, const Words& words) {
  expect_words(words, 1, "qm4170 send TEXT");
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

int run_status(Session& session, Output& out, const Words& words) {
  expect_words(words, 0, "qm4170 status");
  const int status = qm4170_get_status(session.handle());
  if (status != qm4170_SUCCESS && status != qm4170_ERR_EXECUTION && status != qm4170_ERR_VOLTAGE &&
      status != qm4170_ERR_CURRENT) {
    session.check(status, "status");
  }
  int mode = QM4170_RS485_MODE_OFF;
  session.check(qm4170_rs485_mode(session.options().port, &mode), "RS-485 mode");
  out.records({{{"status", int_value(status)},
                {"name", text_value(status_name(status))},
                {"meaning", text_value(qm4170_status_text(status))},
                {"rs485", text_value(kRs485Modes.at(static_cast<std::size_t>(mode)))}}});
  return kExitOk;
}

}  // namespace qm4170cli
