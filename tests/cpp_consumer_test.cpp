// The public header as a strict C++ consumer compiles it (-Wall -Wextra -Werror
// -Wwrite-strings, from tests/CMakeLists.txt): input texts take string literals
// as they are, with no cast.
#include <cstdio>

#include "qm4170.h"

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
