// The public header as a strict C++ consumer compiles it (-Wall -Wextra -Werror
// -Wwrite-strings, from tests/CMakeLists.txt): input texts take string literals
// as they are, with no cast.
#include <cstdio>

#include "qm4170.h"

// The short names of the control characters are the prefixed ones.
static_assert(ACK == QM4170_ACK && NAK == QM4170_NAK && EOT == QM4170_EOT && ENQ == QM4170_ENQ, "");
static_assert(STX == QM4170_STX && ETX == QM4170_ETX && CR == QM4170_CR && NUL == QM4170_NUL, "");

int main() {
  char answer[qm4170_MAX_CMD] = "kept";
  // Handle 0 and port 5 fail their checks: nothing is sent, and no port is needed.
  const int statuses[] = {
      qm4170_send_scpi(0, "*RST"),
      qm4170_receive_scpi(0, "*IDN?", answer),
      qm4170_set_block_parameter(0, 1, 10, "LINE1", 0, 1, 1.0, 0.0),
      qm4170_set_port_device(5, "/dev/ttyUSB0"),
  };
  int failed = 0;
  for (const int status : statuses) {
    if (status != -1) {
      std::fprintf(stderr, "a call returned %d, not -1\n", status);
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
