// Arbitrary bytes as the instrument's side of a query and a command: the first
// byte picks the block check, then each chunk (a length byte and that many
// bytes) is the reply to one write of the library. Neither call may crash,
// overrun the answer buffer or wait past its bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "guarded.h"
#include "library_on_line.h"
#include "qm4170.h"

using qm4170::fuzzing::Guarded;
using qm4170::fuzzing::LibraryOnLine;
using qm4170::testing::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  LibraryOnLine library(data[0] & 1, 0.5);
  for (std::size_t at = 1; at < size;) {
    const std::size_t length = std::min<std::size_t>(data[at] % 64, size - at - 1);
    library.line.reply(Bytes(data + at + 1, data + at + 1 + length));
    at += 1 + length;
  }

  Guarded<char, qm4170_MAX_CMD> answer;
  const int status = qm4170_receive_scpi(LibraryOnLine::kHandle, "*IDN?", answer.get());
  // At most 253 characters and the NUL, as the header promises.
  if (!answer.guards_intact() || (status == 0 && !answer.terminated_within(254))) std::abort();
  qm4170_send_scpi(LibraryOnLine::kHandle, "*CLS");
  // Each exchange is bounded by its repetitions and time-outs.
  if (library.line.now() > 200.0) std::abort();
  return 0;
}
