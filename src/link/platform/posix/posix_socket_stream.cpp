#include "posix_socket_stream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "posix_port_errors.h"

namespace qm4170::posix {

namespace {

// A connected socket, non-blocking; its waits are wait_ready()'s. Any
// failure of a send or a receive (a reset, a broken pipe, a peer that
// closed) is the connection's loss: a new one is made at the next call.
// MSG_NOSIGNAL keeps a broken connection from raising SIGPIPE.
class SocketStream final : public ByteStream {
 public:
  SocketStream(int fd, const PipeSignal& cancel) : fd_(fd), cancel_(cancel) {}
  ~SocketStream() override { ::close(fd_); }

  int send(std::span<const std::uint8_t> bytes, double deadline) override {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (const int error = wait_ready(fd_, POLLOUT, deadline, cancel_, kSerialWriteFailed); error != 0) return error;
      } else if (errno != EINTR) {
        return kSerialDeviceLost;
      }
    }
    return kSerialOk;
  }

  int receive(std::span<std::uint8_t> buffer, double deadline) override {
    for (;;) {
      if (const int error = wait_ready(fd_, POLLIN, deadline, cancel_, kSerialReadFailed); error != 0) return error;
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        acknowledge_at_once();
        return static_cast<int>(n);
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return kSerialDeviceLost;
    }
  }

  double now() override { return monotonic_now(); }

 private:
  // A server that uses Nagle's algorithm holds the rest of a reply until its
  // first segment is acknowledged, and a delayed acknowledgement would hold
  // that for up to 40 ms. The system leaves quick acknowledgement on its own
  // after a while, so it is asked for again after every receive.
  void acknowledge_at_once() const {
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }

  int fd_;
  const PipeSignal& cancel_;
};

struct AddressList {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// 0 once the socket is connected by `deadline`, else the errno that ended
// the attempt (ETIMEDOUT when the deadline passed, ECANCELED on a cancel).
int connect_by(int fd, const addrinfo& to, double deadline, const PipeSignal& cancel) {
  if (::connect(fd, to.ai_addr, to.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  switch (wait_ready(fd, POLLOUT, deadline, cancel, kSerialOpenFailed)) {
    case kSerialCancelled:
      return ECANCELED;
    case kSerialTimeout:
      return ETIMEDOUT;
    default:
      break;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

// Nagle's delay would hold back the small frames of the link (the receives
// ask for quick acknowledgements, the other side of it); keep-alive finds a
// server that went away without closing.
ConnectedStream connect_tcp(const NetworkAddress& address, double seconds, const PipeSignal& cancel) {
  const double deadline = monotonic_now() + seconds;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (const int error = getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found);
      error != 0) {
    return {nullptr, kSerialOpenFailed, error == EAI_SYSTEM ? system_words(errno) : gai_strerror(error)};
  }
  const std::unique_ptr<addrinfo, AddressList> list(found);
  int error = ENOENT;
  for (const addrinfo* to = found; to != nullptr; to = to->ai_next) {
    const int fd = socket(to->ai_family, to->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, to->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    if ((error = connect_by(fd, *to, deadline, cancel)) == 0) {
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      return {std::make_unique<SocketStream>(fd, cancel), kSerialOk, {}};
    }
    ::close(fd);
    if (error == ECANCELED || error == ETIMEDOUT) break;
  }
  return {nullptr, error == ECANCELED ? kSerialCancelled : kSerialOpenFailed, system_words(error)};
}

}  // namespace qm4170::posix
