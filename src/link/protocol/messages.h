// Sending a message and querying an answer: what qm4170_send_scpi and
// qm4170_receive_scpi do, for callers inside the library with constant texts.
#pragma once

#include <cstddef>

#include "frames.h"

namespace qm4170 {

// The longest message: its select frame carries it with a line feed.
inline constexpr std::size_t kMaxMessage = kMaxFrameText - 1;

// Both return 0, -1 (handle), -2 (message missing or too long for a frame),
// or a link code.
[[nodiscard]] int send_message(int instrument_id, const char* message);
[[nodiscard]] int query_message(int instrument_id, const char* query, char* answer);

// Waits between the polls of a wait on the instrument: 0, or
// qm4170_ERR_CANCELLED when its call is cancelled.
[[nodiscard]] int pause_between_polls(int instrument_id, double seconds);

// Whether the device of the instrument's port has gone (and is closed): a
// wait that goes on through failed exchanges ends on it.
bool device_lost(int instrument_id);

}  // namespace qm4170
