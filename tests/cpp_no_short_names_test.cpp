// A C++ program whose own names are the control characters' short names
// includes the header with QM4170_NO_SHORT_NAMES and keeps its names; the
// prefixed names are there all the same. Compiling this file is the test.
#define QM4170_NO_SHORT_NAMES
#include "qm4170.h"

enum class Reply { ACK, NAK };

static_assert(QM4170_ACK == 6 && QM4170_NAK == 21 && QM4170_EOT == 4 && QM4170_ENQ == 5, "");
static_assert(QM4170_STX == 2 && QM4170_ETX == 3 && QM4170_CR == 13 && QM4170_NUL == 0, "");

int main() {
  const Reply reply = Reply::NAK;
  return reply == Reply::NAK && static_cast<int>(Reply::ACK) == 0 ? 0 : 1;
}
