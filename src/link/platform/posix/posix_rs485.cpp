#include "posix_rs485.h"

#include <sys/ioctl.h>

namespace qm4170::posix {

int system_rs485_ioctl(int fd, unsigned long request, serial_rs485* settings) { return ioctl(fd, request, settings); }

// Off is every flag clear. On names the RTS level while sending (the other
// one holds after), with no delay before sending and no echo of what is sent.
int set_rs485(int fd, const Rs485Settings& settings, Rs485Ioctl control) {
  serial_rs485 asked{};
  if (settings.enabled) {
    const __u32 level = settings.rts_high_while_sending ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND;
    asked.flags = SER_RS485_ENABLED | level;
    asked.delay_rts_after_send = static_cast<__u32>(settings.delay_after_send_ms);
  }
  if (control(fd, TIOCSRS485, &asked) != 0) return kSerialNoSuchLine;
  return !settings.enabled || (asked.flags & SER_RS485_ENABLED) != 0 ? kSerialOk : kSerialNoSuchLine;
}

}  // namespace qm4170::posix
