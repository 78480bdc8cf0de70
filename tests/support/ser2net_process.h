// ser2net in the foreground as a child process, bridging a serial device (the
// simulator's pseudo-terminal) to two TCP ports on the loopback: one raw, one
// Telnet with the COM port control option. Its configuration is written from
// tests/support/ser2net.yaml.in into a directory of its own.
#pragma once

#include <sys/types.h>

#include <string>

namespace qm4170::testing {

// The ser2net program on PATH or in the system's sbin directories; empty when
// it is not installed.
std::string ser2net_program();

class Ser2netProcess {
 public:
  // Picks two free ports, writes the configuration for `device` (its links
  // resolved: ser2net names the device it locks) and starts ser2net. Throws
  // std::runtime_error with ser2net's output when it does not listen in time.
  // Without `nodelay` its sockets use Nagle's algorithm, as they do unless
  // configured otherwise.
  explicit Ser2netProcess(const std::string& device, bool nodelay = true);
  // Stops it and removes its directory.
  ~Ser2netProcess();
  Ser2netProcess(const Ser2netProcess&) = delete;
  Ser2netProcess& operator=(const Ser2netProcess&) = delete;

  // Starts it again on the same ports, once both listen.
  void start();
  // SIGTERM, and SIGKILL when it has not ended within five seconds.
  void stop();

  [[nodiscard]] int raw_port() const { return raw_port_; }
  [[nodiscard]] int rfc2217_port() const { return rfc2217_port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  [[nodiscard]] std::string log() const;

  std::string directory_;
  std::string config_;
  std::string log_;
  int raw_port_ = 0;
  int rfc2217_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qm4170::testing
