// A broker of the test's own: Debian's mosquitto on a free loopback port,
// with a configuration file and its persistence in a scratch directory, so
// that it can be stopped and started again with what it held.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "child_process.h"
#include "sim_command.h"

namespace qm4170::testing {

class MosquittoProcess {
 public:
  MosquittoProcess() : port_(free_port()) {
    std::ofstream(dir_ / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                           << "allow_anonymous true\n"
                                           // Run as root it would become user mosquitto, who cannot write here.
                                           << "user " << getpwuid(getuid())->pw_name << "\n"
                                           << "persistence true\n"
                                           << "persistence_location " << dir_ / ""
                                           << "\n"
                                           << "log_dest file " << dir_ / "mosquitto.log"
                                           << "\n";
    start();
  }
  ~MosquittoProcess() { stop(); }
  MosquittoProcess(const MosquittoProcess&) = delete;
  MosquittoProcess& operator=(const MosquittoProcess&) = delete;

  [[nodiscard]] int port() const { return port_; }

  // Starts it on its port with its persistence; returns once it accepts a connection.
  void start() {
    if (pid_ > 0) return;
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);  // its log is in the directory
    pid_ = spawn({"/usr/sbin/mosquitto", "-c", dir_ / "mosquitto.conf"}, quiet, quiet, {});
    close(quiet);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts()) {
      if (std::chrono::steady_clock::now() > guard) throw std::runtime_error("mosquitto did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // SIGTERM, as a broker is shut down; it saves its persistence on the way out.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no free port");
    close(fd);
    return ntohs(address.sin_port);
  }

  [[nodiscard]] bool accepts() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
  }

  ScratchDirectory dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace qm4170::testing
