/*
 * Runs ser2net as a child process on two loopback ports and counts it as started only once both of
 * them listen. The constructor fills a configuration template in a fresh directory and calls
 * start(), which forks, executes the program and polls the kernel's socket table. The destructor
 * calls stop() before it removes the files. Between these, pid_ is the shared state: above zero
 * while a child is held, -1 after stop(), so that start() can follow with the same configuration
 * and ports.
 */
#include "ser2net_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qm4170::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds both the wait for the ports in start() and the wait for the end in stop(); the timeout
// message in start() spells the number out.
constexpr auto kWait = std::chrono::seconds(5);

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search resumes behind the inserted value, so a value that contains `name` is not replaced
// again. `name` must not be empty, or the loop would not end.
void replace_all(std::string& text, const std::string& name, const std::string& value) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
}

// Ports the kernel hands out for binding to port 0 on the loopback, held
// together so that they differ, then let go for ser2net.
std::array<int, 2> free_ports() {
  std::array<int, 2> sockets{-1, -1};
  std::array<int, 2> ports{};
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    sockets[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (sockets[i] < 0 || bind(sockets[i], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(sockets[i], reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(failure("no free port on the loopback"));
    }
    // getsockname has overwritten the zero port with the one the kernel chose, in network byte
    // order.
    ports[i] = ntohs(address.sin_port);
  }
  for (int fd : sockets) close(fd);
  return ports;
}

// Whether a socket listens on 127.0.0.1:`port`, from the kernel's table, so
// that no connection of the test's own takes the server's one client place.
bool listening(int port) {
  std::ifstream table("/proc/net/tcp");
  std::array<char, 16> local{};
  std::snprintf(local.data(), local.size(), "0100007F:%04X", static_cast<unsigned>(port));
  constexpr std::string_view kListen = "0A";
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string address;
    std::string remote;
    std::string state;
    fields >> slot >> address >> remote >> state;
    if (address == local.data() && state == kListen) return true;
  }
  return false;
}

}  // namespace

std::string ser2net_program() {
  std::string directories = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  directories += ":/usr/sbin:/usr/local/sbin";
  std::istringstream list(directories);
  for (std::string directory; std::getline(list, directory, ':');) {
    // An empty entry in the list means the current directory, as it does to a shell.
    const std::string path = (directory.empty() ? "." : directory) + "/ser2net";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

Ser2netProcess::Ser2netProcess(const std::string& device, bool nodelay) {
  const char* temporary = std::getenv("TMPDIR");
  // mkdtemp replaces the six X in place, so directory_ then holds the real name and the other
  // paths can be built on it.
  directory_ = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") + "/qm4170-ser2net-XXXXXX";
  if (mkdtemp(directory_.data()) == nullptr) throw std::runtime_error(failure("no directory for ser2net"));
  config_ = directory_ + "/ser2net.yaml";
  log_ = directory_ + "/ser2net.log";
  std::array<char, PATH_MAX> resolved{};
  if (realpath(device.c_str(), resolved.data()) == nullptr) throw std::runtime_error(failure(device));
  const auto ports = free_ports();
  raw_port_ = ports[0];
  rfc2217_port_ = ports[1];
  std::string config = read_file(QM4170_SER2NET_TEMPLATE);
  replace_all(config, "@DEVICE@", resolved.data());
  replace_all(config, "@RAW_PORT@", std::to_string(raw_port_));
  replace_all(config, "@RFC2217_PORT@", std::to_string(rfc2217_port_));
  if (!nodelay) replace_all(config, "tcp(nodelay)", "tcp");
  std::ofstream(config_) << config;
  start();
}

Ser2netProcess::~Ser2netProcess() {
  // The child has to end first: rmdir removes only an empty directory, and a running ser2net still
  // has its log open.
  stop();
  unlink(config_.c_str());
  unlink(log_.c_str());
  rmdir(directory_.c_str());
}

void Ser2netProcess::start() {
  if (pid_ > 0) return;
  std::string program = ser2net_program();
  if (program.empty()) throw std::runtime_error("ser2net is not installed");
  std::vector<std::string> command{program, "-n", "-d", "-c", config_};
  std::vector<char*> argv;
  // The pointers lead into `command`, which therefore must stay unchanged until execv; building
  // them before the fork leaves the child only simple system calls.
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int output = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (output < 0) throw std::runtime_error(failure(log_));
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test
    // If the parent died before prctl took effect, no signal would come; a changed parent pid
    // reveals that.
    if (getppid() != parent) _exit(1);
    // The duplicates lack the close-on-exec flag of `output`, so they alone survive execv.
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    execv(argv[0], argv.data());
    // Reached only when execv fails; the polling loop below then finds the child ended and throws.
    _exit(127);
  }
  close(output);
  if (pid_ < 0) throw std::runtime_error(failure("cannot start ser2net"));
  const auto deadline = Clock::now() + kWait;
  while (!listening(raw_port_) || !listening(rfc2217_port_)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped, so its pid must not be signalled or waited for again.
      pid_ = -1;
      throw std::runtime_error("ser2net ended before it listened:\n" + log());
    }
    if (Clock::now() > deadline) {
      stop();
      throw std::runtime_error("ser2net did not listen within five seconds:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Ser2netProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + kWait;
  int status = 0;
  // Zero means the child still runs; its pid ends the loop and leaves no zombie.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
}

std::string Ser2netProcess::log() const { return read_file(log_); }

}  // namespace qm4170::testing
