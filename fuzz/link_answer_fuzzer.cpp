// Arbitrary bytes as the instrument's side of a query and a command: the first
// byte picks the block check, then each chunk (a length byte and that many
// bytes) is the reply to one write of the library. Neither call may crash,
// overrun the answer buffer or wait past its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fake_line.h"
#include "library_state.h"
#include "qm4170.h"

using qm4170::LibraryState;
using qm4170::library_state;
using qm4170::testing::Bytes;
using qm4170::testing::FakeLine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FakeLine line;
  library_state() = LibraryState{};
  library_state().services = &line;
  library_state().slots[1] = qm4170::InstrumentSlot{1, 0, 3};
  library_state().link = {qm4170_RS232, 0, 0, 10.0 / 9600, 5, data[0] & 1};
  line.OpenComConfig(1, 9600);
  line.SetComTime(1, 0.5);
  for (std::size_t at = 1; at < size;) {
    const std::size_t length = std::min<std::size_t>(data[at] % 64, size - at - 1);
    line.reply(Bytes(data + at + 1, data + at + 1 + length));
    at += 1 + length;
  }

  char answer[qm4170_MAX_CMD + 16];
  std::memset(answer, 0x5A, sizeof answer);
  const int status = qm4170_receive_scpi(1, const_cast<char*>("*IDN?"), answer);
  if (status == 0 && std::memchr(answer, '\0', 254) == nullptr) std::abort();
  for (std::size_t i = qm4170_MAX_CMD; i < sizeof answer; ++i) {
    if (answer[i] != 0x5A) std::abort();
  }
  qm4170_send_scpi(1, const_cast<char*>("*CLS"));
  // Each exchange is bounded by its repetitions and time-outs.
  if (line.now() > 200.0) std::abort();
  library_state() = LibraryState{};
  return 0;
}
