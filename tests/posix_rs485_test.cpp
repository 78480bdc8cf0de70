// The driver's RS-485 mode on Linux, on an ioctl of the test's own: the call
// made and the structure passed, and what counts as a refusal. A pty has no
// RS-485 mode, so the real call there is refused.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "posix_rs485.h"
#include "serial_services.h"

namespace qm4170 {
namespace {

// What the fake driver was handed, and how it answers.
struct FakeDriver {
  int calls = 0;
  int fd = -1;
  unsigned long request = 0;
  serial_rs485 passed{};
  bool refuses = false;     // ENOTTY: no RS-485 mode
  bool drops_mode = false;  // takes the call, hands back the mode off
};

FakeDriver driver;

int fake_ioctl(int fd, unsigned long request, serial_rs485* settings) {
  ++driver.calls;
  driver.fd = fd;
  driver.request = request;
  driver.passed = *settings;
  if (driver.refuses) {
    errno = ENOTTY;
    return -1;
  }
  if (driver.drops_mode) settings->flags &= ~static_cast<__u32>(SER_RS485_ENABLED);
  return 0;
}

TEST(PosixRs485, HandsTheDriverItsFlagsAndDelays) {
  struct Case {
    const char* name;
    Rs485Settings settings;
    bool refuses, drops_mode;
    __u32 flags, delay_after;
    int result;
  };
  const Case cases[] = {
      {"high", {true, true, 2}, false, false, SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 2, kSerialOk},
      {"low", {true, false, 9}, false, false, SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND, 9, kSerialOk},
      {"off", {}, false, false, 0, 0, kSerialOk},
      {"refused", {true, true, 1}, true, false, SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 1, kSerialNoSuchLine},
      {"taken but left off",
       {true, true, 1},
       false,
       true,
       SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND,
       1,
       kSerialNoSuchLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver = FakeDriver{};
    driver.refuses = c.refuses;
    driver.drops_mode = c.drops_mode;
    EXPECT_EQ(posix::set_rs485(7, c.settings, fake_ioctl), c.result);
    EXPECT_EQ(driver.calls, 1);
    EXPECT_EQ(driver.fd, 7);
    EXPECT_EQ(driver.request, static_cast<unsigned long>(TIOCSRS485));
    EXPECT_EQ(driver.passed.flags, c.flags);  // no echo of what is sent, nothing else
    EXPECT_EQ(driver.passed.delay_rts_before_send, 0U);
    EXPECT_EQ(driver.passed.delay_rts_after_send, c.delay_after);
  }
}

}  // namespace
}  // namespace qm4170
