// The network devices on this machine's sockets, through the exported calls:
// a server on the loopback in a thread of the test, which accepts and then
// does as each test asks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "posix_socket_stream.h"
#include "transports.h"
#include "qm4170.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Listens on 127.0.0.1 at a free port; each connection it accepts is handed
// to `serve`, one after the other, until the server is destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback socket";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stopping_) break;
        ++connections;
        serve_(fd);
      }
    });
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

  [[nodiscard]] std::string device(const char* scheme = "tcp") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

  [[nodiscard]] int port() const { return port_; }

  std::atomic<int> connections{0};

 private:
  std::function<void(int)> serve_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Reads what comes until the client closes or `seconds` pass.
void listen_until_closed(int fd, double seconds) {
  timeval wait{static_cast<time_t>(seconds), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char bytes[256];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
  close(fd);
}

// Closes the connection, with a reset or without one.
void hang_up(int fd, bool reset) {
  const linger abort{1, 0};
  if (reset) setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

// Reads the first frame, then closes the connection.
void close_after_a_frame(int fd, bool reset) {
  char bytes[256];
  [[maybe_unused]] const ssize_t n = read(fd, bytes, sizeof bytes);
  hang_up(fd, reset);
}

using Bytes = std::vector<std::uint8_t>;

// A server that sends `unit` again and again without pause once it has
// accepted, until the client goes or the server is stopped; its sends give
// up now and then to look at the stop.
class FloodingServer {
 public:
  explicit FloodingServer(const Bytes& unit) : server_([this, unit](int fd) { flood(fd, unit); }) {}
  FloodingServer(const FloodingServer&) = delete;
  FloodingServer& operator=(const FloodingServer&) = delete;
  ~FloodingServer() { stop_ = true; }  // before the server's thread is joined

  [[nodiscard]] std::string device(const char* scheme) const { return server_.device(scheme); }

 private:
  void flood(int fd, const Bytes& unit) {
    const timeval slice{0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    Bytes bytes;
    while (bytes.size() < 65536) bytes.insert(bytes.end(), unit.begin(), unit.end());
    while (!stop_) {
      const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    }
    close(fd);
  }

  std::atomic<bool> stop_{false};
  LoopbackServer server_;
};

int init(const std::string& device, double timeout) {
  EXPECT_EQ(qm4170_set_port_device(1, device.c_str()), 0);
  char identification[qm4170_MAX_CMD] = {};
  int handle = 0;
  const int status = qm4170_init_device(1, 9600, timeout, 1, 0, 3, identification, 0, &handle);
  return status == 0 ? handle : status;
}

std::string error_text() {
  char text[qm4170_MAX_CMD] = {};
  qm4170_port_error_text(1, text);
  return text;
}

class Sockets : public ::testing::Test {
 protected:
  void TearDown() override { qm4170_set_port_device(1, nullptr); }
};

TEST_F(Sockets, AConnectionRefusedFailsTheOpeningWithTheSystemsWords) {
  std::string device;
  {
    device = LoopbackServer([](int fd) { close(fd); }).device();
  }  // nobody listens there now
  EXPECT_EQ(init(device, 0.5), qm4170_ERR_PORT_OPEN_FAILED);
  EXPECT_EQ(error_text(), device + ": Connection refused");
}

// A connection the server closes or resets is a lost device at once, not a
// time-out; the next call connects again.
TEST_F(Sockets, AClosedConnectionIsLostAtOnceAndTheNextCallConnectsAgain) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    LoopbackServer server([reset](int fd) { close_after_a_frame(fd, reset); });
    const auto start = Clock::now();
    EXPECT_EQ(init(server.device(), 5.0), qm4170_ERR_SERIAL_IO);
    EXPECT_EQ(server.connections, 1);
    EXPECT_EQ(init(server.device("rfc2217"), 5.0), qm4170_ERR_PORT_LOST);  // in the negotiation
    EXPECT_EQ(init(server.device(), 5.0), qm4170_ERR_SERIAL_IO);
    EXPECT_EQ(server.connections, 3);
    EXPECT_LT(seconds_since(start), 4.0);
  }
}

// Sending on a connection that the server has reset fails as lost, and
// raises no SIGPIPE, which would end the program.
TEST_F(Sockets, SendingOnAResetConnectionIsLostWithoutASignal) {
  LoopbackServer server([](int fd) { close_after_a_frame(fd, true); });
  qm4170::posix::PipeSignal cancel;
  const qm4170::NetworkAddress address{qm4170::transport_of("tcp://"), "127.0.0.1", server.port()};
  qm4170::ConnectedStream connected = qm4170::posix::connect_tcp(address, 1.0, cancel);
  ASSERT_NE(connected.stream, nullptr) << connected.failure;
  const std::array<std::uint8_t, 1> byte{ACK};
  ASSERT_EQ(connected.stream->send(byte, 1e9), qm4170::kSerialOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server reads it and resets
  int sent = qm4170::kSerialOk;
  for (int i = 0; i < 3; ++i) sent = connected.stream->send(byte, 1e9);  // the reset, then a broken pipe
  EXPECT_EQ(sent, qm4170::kSerialDeviceLost);
}

// A server that takes the frames and never answers: a cancel ends the read
// at once, and so it ends the negotiation that the server leaves unanswered.
TEST_F(Sockets, ACancelEndsANetworkWaitAtOnce) {
  LoopbackServer server([](int fd) { listen_until_closed(fd, 30.0); });
  for (const char* scheme : {"tcp", "rfc2217"}) {
    SCOPED_TRACE(scheme);
    const std::string device = server.device(scheme);
    std::atomic<int> status{0};
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread call([&] {
      status = init(device, 20.0);
      done = true;
    });
    // A cancel before the call has begun is dropped as it begins: again until it ends.
    while (!done && seconds_since(start) < 20.0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      qm4170_cancel(1);
    }
    call.join();
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_EQ(status, qm4170_ERR_CANCELLED);
  }
}

// On the system's sockets too, a server that streams Telnet commands or data
// holds no wait past its deadline (the network device tests run the whole
// table of such servers on a clock of their own): the negotiation fails
// with its words, the exchange with the serial error. The call runs on a
// thread of its own, and one that outlives the bound of one message (47
// time-outs and the wire time of 5763 characters, and the set-up) is
// cancelled, so that a wait that never ends fails here instead of hanging.
TEST_F(Sockets, AServerThatSendsWithoutPauseHoldsNoWaitPastItsDeadline) {
  constexpr double kTimeout = 0.5;
  const double bound = 47 * kTimeout + 5763 * 10.0 / 9600 + 2.0;
  struct Flood {
    const char* scheme;
    Bytes unit;
    int status;
    const char* words;  // the port's failure text after the device name; "" for none
  };
  const Flood floods[] = {
      {"rfc2217",
       {255, 251, 50} /* IAC WILL 50 */,
       qm4170_ERR_PORT_CONFIG_FAILED,
       "no answer to the Telnet option COM-PORT-OPTION within 1 s"},
      {"tcp", {0}, qm4170_ERR_SERIAL_IO, ""},
  };
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.scheme);
    const FloodingServer server(flood.unit);
    const std::string device = server.device(flood.scheme);
    auto call = std::async(std::launch::async, [&] { return init(device, kTimeout); });
    if (call.wait_for(std::chrono::duration<double>(bound)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after " << bound << " s";
      while (call.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) qm4170_cancel(1);
    }
    EXPECT_EQ(call.get(), flood.status);
    EXPECT_EQ(error_text(), *flood.words == '\0' ? std::string() : device + ": " + flood.words);
  }
}

}  // namespace
