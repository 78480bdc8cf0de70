// A command followed by a look at whether the instrument refused it.
#include <array>
#include <cstring>

#include "commands.h"

namespace qm4170cli {

namespace {

// The instrument queues at most ten errors.
constexpr int kQueuedErrors = 10;

// The newest entry of the instrument's error queue, "-113,\"Undefined
// header\"" (the older ones are earlier messages'), or "" for none; reading
// the entries empties the queue.
std::string newest_error(int handle) {
  std::string newest;
  for (int i = 0; i < kQueuedErrors; ++i) {
    std::array<char, qm4170_MAX_CMD> entry{};
    if (qm4170_system_error(handle, entry.data()) != qm4170_SUCCESS) break;
    if (entry[0] == '\0' || std::strncmp(entry.data(), "0,", 2) == 0) break;  // "0,\"No error\"": no more
    newest = entry.data();
  }
  return newest;
}

// Throws the failure of session.check with the instrument's error as its hint.
void fail_with_error(Session& session, const std::string& operation, const std::string& error) {
  try {
    session.check(qm4170_ERR_EXECUTION, operation);
  } catch (const CallFailed& failed) {
    if (error.empty()) throw;
    const std::string hint = "the instrument's error: " + error;
    Record details = failed.details;
    for (auto& [name, value] : details) {
      if (name == "hint") value = text_value(hint);
    }
    throw CallFailed(std::string(failed.what()) + "\n  " + hint, failed.status, std::move(details));
  }
}

}  // namespace

void run_checked(Session& session, const std::string& operation, const std::function<int(int)>& call) {
  const int handle = session.handle();
  qm4170_get_status(handle);  // what earlier messages left is theirs
  session.check(call(handle), operation);
  const int status = qm4170_get_status(handle);
  if (status == qm4170_ERR_EXECUTION) return fail_with_error(session, operation, newest_error(handle));
  // A voltage or current error is the input's state, not a refusal.
  if (status != qm4170_ERR_VOLTAGE && status != qm4170_ERR_CURRENT) session.check(status, "status after " + operation);
}

}  // namespace qm4170cli
