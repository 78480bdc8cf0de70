// The handshakes of the link protocol, with their bounded repetitions. The
// library is always the master: it writes a frame and the instrument replies.
#pragma once

#include <string_view>

namespace qm4170 {

// Select frame out; ACK in. NAK repeats the frame up to the retry limit (then
// qm4170_ERR_RETRIES_EXHAUSTED), EOT refuses it (qm4170_ERR_NO_ANSWER), any
// other byte repeats it without counting, up to a bound of its own; no reply
// or a serial error gives qm4170_ERR_SERIAL_IO.
[[nodiscard]] int select_exchange(int handle, std::string_view code, std::string_view text);

// Poll frame out, the answer in (read_answer), then the instrument's closing
// byte, which is read and ignored. `answer` receives the text on success only.
[[nodiscard]] int poll_exchange(int handle, std::string_view code, char* answer);

// Reads STX, text, ETX and (when on) the block check; NAKs a bad block check
// and reads the repeated answer, up to the retry limit. On success ACKs it and
// copies the text less its last two characters (the instrument's CR LF) into
// `answer`, unless `answer` is null.
[[nodiscard]] int read_answer(int handle, char* answer);

}  // namespace qm4170
