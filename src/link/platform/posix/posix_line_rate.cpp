/*
 * Sets a baud rate as a plain number through termios2, then reads it back, because a successful
 * call alone does not prove the rate was taken.
 */
#include "posix_line_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace qm4170::posix {

bool set_custom_rate(int fd, int baud) {
  struct termios2 settings {};
  if (ioctl(fd, TCGETS2, &settings) != 0) return false;
  // Clears the output and input rate fields, or old bits would mix with BOTHER.
  settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = static_cast<speed_t>(baud);
  settings.c_ospeed = static_cast<speed_t>(baud);
  if (ioctl(fd, TCSETS2, &settings) != 0) return false;
  struct termios2 taken {};
  return ioctl(fd, TCGETS2, &taken) == 0 && taken.c_ospeed == static_cast<speed_t>(baud) &&
         taken.c_ispeed == static_cast<speed_t>(baud);
}

}  // namespace qm4170::posix
