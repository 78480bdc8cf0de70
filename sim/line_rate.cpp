// Kept apart: the kernel's termios2 header clashes with the C library's <termios.h>.
#include "line_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace qm4170sim {

int terminal_rate(int fd) {
  struct termios2 settings {};
  return ioctl(fd, TCGETS2, &settings) == 0 ? static_cast<int>(settings.c_ospeed) : 0;
}

}  // namespace qm4170sim
