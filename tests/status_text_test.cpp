// The status texts: one of its own for every code the header names, "unknown
// status" for any other, and readable without any lock.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <future>
#include <set>
#include <string>

#include "call_scope.h"
#include "qm4170.h"

namespace {

// Distinct texts are proved by counting: each text goes into a set, where a repeated one adds
// nothing, and the set's size is then compared with the number of codes asked for. The list is
// kept by hand, so a new code in the header needs a row here.
TEST(StatusText, EveryDocumentedCodeHasATextOfItsOwn) {
  const int named[] = {qm4170_SUCCESS,
                       qm4170_ERR_NO_FREE_SLOT,
                       qm4170_ERR_SLOT_NOT_IN_USE,
                       qm4170_ERR_SERIAL_IO,
                       qm4170_ERR_NOT_OPEN,
                       qm4170_ERR_RETRIES_EXHAUSTED,
                       qm4170_ERR_NO_ANSWER,
                       qm4170_ERR_UNREADABLE,
                       qm4170_ERR_EXECUTION,
                       qm4170_ERR_VOLTAGE,
                       qm4170_ERR_CURRENT,
                       qm4170_ERR_NOT_ACCEPTED,
                       qm4170_ERR_TIMEOUT,
                       qm4170_SCAN_IN_PROGRESS,
                       qm4170_ERR_PORT_BAD_NUMBER,
                       qm4170_ERR_PORT_NOT_OPEN,
                       qm4170_ERR_PORT_OPEN_FAILED,
                       qm4170_ERR_PORT_CONFIG_FAILED,
                       qm4170_ERR_PORT_WRITE_FAILED,
                       qm4170_ERR_PORT_READ_FAILED,
                       qm4170_ERR_PORT_TIMEOUT,
                       qm4170_ERR_PORT_NO_SUCH_LINE,
                       qm4170_ERR_PORT_BUSY,
                       qm4170_ERR_PORT_LOST};
  std::set<std::string> texts;
  // ASSERT_NE returns from this lambda only, so the loops go on after a null text. It also has to
  // come first, since the set would build a std::string from that null pointer.
  const auto expect_text = [&texts](int status) {
    const char* text = qm4170_status_text(status);
    ASSERT_NE(text, nullptr) << status;
    EXPECT_STRNE(text, "") << status;
    EXPECT_STRNE(text, "unknown status") << status;
    texts.insert(text);
  };
  for (int status : named) expect_text(status);
  for (int n = 1; n <= 9; ++n) {
    expect_text(qm4170_ERR_ARGUMENT(n));
    // rfind with position 0 can match only at the start, which makes it a prefix test. For n = 2,
    // status -2 must begin with "argument check 2 failed"; what follows is free.
    EXPECT_EQ(std::string(qm4170_status_text(-n)).rfind("argument check " + std::to_string(n) + " failed", 0), 0u)
        << qm4170_status_text(-n);
  }
  // 24 named codes and 9 argument checks have to leave 33 texts in the set.
  EXPECT_EQ(texts.size(), std::size(named) + 9) << "two codes share a text";
  // -3 is also qm4170_start_measure's time-out: its one text tells both.
  EXPECT_NE(std::string(qm4170_status_text(qm4170_ERR_START_TIMEOUT)).find("qm4170_start_measure"), std::string::npos);
}

// -10 is the first value past the nine argument checks. INT_MIN has no positive counterpart in an
// int, so a lookup that negates its argument would overflow on it.
TEST(StatusText, CodesTheLibraryDoesNotReturnAreUnknown) {
  for (int status : {1, 219, 303, 999, -10, -99, -110, INT_MIN, INT_MAX}) {
    EXPECT_STREQ(qm4170_status_text(status), "unknown status") << status;
  }
}

// Any thread may ask while another call holds every lock, a trace callback too.
TEST(StatusText, NeedsNoLock) {
  // The future is declared outside the block on purpose. The destructor of a future from
  // std::async waits for its task, so one destroyed while the locks were held could hang the test
  // if the task needed them.
  std::future<const char*> text;
  {
    const qm4170::AllPortsLock another_call;
    const qm4170::StateLock shared_state;
    // launch::async makes the call run on another thread, which does not own the locks taken here.
    // A deferred task would not start until get(), and wait_for would report it as deferred.
    text = std::async(std::launch::async, [] { return qm4170_status_text(qm4170_ERR_NO_ANSWER); });
    // The wait is bounded so that a text lookup that blocks shows up as a failure. The locks are
    // then released, and get() below can finish.
    EXPECT_EQ(text.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_STREQ(text.get(), "the instrument answered EOT instead of ACK or an answer");
}

}  // namespace
