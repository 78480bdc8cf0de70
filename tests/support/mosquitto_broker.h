// A mosquitto broker of the tests' own, on a free loopback port, with a
// configuration written into a scratch directory; stopped by its pid.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "child_process.h"

namespace qm4170::testing {

// A port that was free on 127.0.0.1 a moment ago.
inline int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free loopback port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

inline bool accepts_connections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// The broker's listener is 127.0.0.1:port(); `listener_lines` are added to
// the listener's configuration (cafile, certfile, keyfile, password_file,
// allow_anonymous false, ...). Its messages go to DIR/mosquitto.log; with
// persistence, its state stays in DIR across a stop and a start.
class MosquittoBroker {
 public:
  MosquittoBroker(std::string dir, std::string listener_lines = "", bool persistence = false)
      : dir_(std::move(dir)), port_(free_loopback_port()) {
    std::ofstream conf(dir_ + "/mosquitto.conf");
    // per_listener_settings: the listener's own lines hold its security
    if (geteuid() == 0) conf << "user root\n";  // else it drops to a user that cannot read the scratch files
    conf << "per_listener_settings true\n"
         << "persistence " << (persistence ? "true" : "false") << "\n"
         << "persistence_location " << dir_ << "/\n"
         << "log_dest stdout\nlog_type all\n"
         << "listener " << port_ << " 127.0.0.1\n";
    if (listener_lines.find("allow_anonymous") == std::string::npos) conf << "allow_anonymous true\n";
    conf << listener_lines << "\n";
    conf.close();
    start();
  }
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;
  ~MosquittoBroker() { stop(); }

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // Starts it on the same port; returns once it accepts connections.
  void start() {
    if (pid_ > 0) return;
    const std::string log = dir_ + "/mosquitto.log";
    FILE* out = std::fopen(log.c_str(), "a");
    pid_ = spawn({"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"}, fileno(out), fileno(out), {});
    std::fclose(out);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);  // a guard against a hang
    while (!accepts_connections(port_)) {
      const bool ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (ended) pid_ = -1;
      if (ended || std::chrono::steady_clock::now() > deadline) {
        stop(SIGKILL);
        throw std::runtime_error("mosquitto did not start: " + this->log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // SIGTERM (it saves its persistence) or SIGKILL, and waits for its end.
  void stop(int signal = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string log() const {
    std::ifstream in(dir_ + "/mosquitto.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Runs openssl's commands in dir; its messages go to DIR/openssl.log.
inline void run_openssl(const std::string& dir, const std::string& commands) {
  const std::string script = "set -e; cd '" + dir + "'; exec 2>>openssl.log; " + commands;
  if (std::system(script.c_str()) != 0)
    throw std::runtime_error("openssl could not make the test certificates; see " + dir + "/openssl.log");
}

inline const char* const kNewKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// A CA of its own: DIR/NAME.crt with its key DIR/NAME.key.
inline void make_ca(const std::string& dir, const std::string& name) {
  run_openssl(dir, std::string("openssl req -x509") + kNewKey + " -keyout " + name + ".key -out " + name +
                       ".crt -days 2 -subj '/CN=" + name + " test CA'");
}

// DIR/NAME.crt for localhost and 127.0.0.1, signed by the CA DIR/CA.crt, with
// its key DIR/NAME.key: a broker's or a client's.
inline void make_certificate(const std::string& dir, const std::string& ca, const std::string& name) {
  run_openssl(dir, std::string("openssl req") + kNewKey + " -keyout " + name + ".key -out " + name +
                       ".csr -subj /CN=localhost; printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' >" + name +
                       ".ext; openssl x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca +
                       ".key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".crt");
}

}  // namespace qm4170::testing
