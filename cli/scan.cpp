// scan: every instrument on the bus.
#include <algorithm>
#include <array>
#include <cstdio>

#include "commands.h"

namespace qm4170cli {

namespace {

constexpr double kIdentifyTimeout = 0.5;

}  // namespace

const char* const kScanUsage = R"(usage: qm4170 [options] scan

Probes every address 0:0 .. 15:15 on the port (about --timeout / 10 + 0.1 s for
each empty one) and lists the instruments that answer with their
identification. Fields: group, user, handle, identification. A progress line
goes to standard error on a terminal.
)";

int run_scan(Session& session, Output& out, const Words& words) {
  if (!words.empty()) throw UsageError("wrong arguments; usage: qm4170 scan");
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

}  // namespace qm4170cli
