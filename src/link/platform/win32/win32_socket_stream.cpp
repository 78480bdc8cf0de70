// The socket's network events (connected, readable, writable, closed) set an
// event of its own; a wait watches it and the port's cancel event together
// in WaitForMultipleObjects, so it ends at once on either and never spins.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "win32_socket_stream.h"

#include <array>
#include <memory>
#include <string>

#include "win32_port_errors.h"

namespace qm4170::win32 {

namespace {

constexpr long kStreamEvents = FD_READ | FD_WRITE | FD_CLOSE;
// Without a cancel event a wait looks at the flag this often.
constexpr DWORD kSliceMs = 20;

bool winsock_started() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Waits for the socket's event until `deadline`: 0 once it is set (the
// events are then taken, which resets it), kSerialTimeout, or
// kSerialCancelled.
int wait_for_events(SOCKET socket, WSAEVENT ready, double deadline, const EventSignal& cancel,
                    WSANETWORKEVENTS& events) {
  for (;;) {
    if (cancel.raised()) return kSerialCancelled;
    const double left = deadline - performance_now();
    if (!(left > 0.0)) return kSerialTimeout;
    const std::array<HANDLE, 2> handles{ready, cancel.event()};
    const DWORD count = cancel.event() != nullptr ? 2 : 1;
    const DWORD wait = count == 2 ? milliseconds(left) : std::min(milliseconds(left), kSliceMs);
    const DWORD woken = WaitForMultipleObjects(count, handles.data(), FALSE, wait);
    if (woken == WAIT_OBJECT_0) {
      WSAEnumNetworkEvents(socket, ready, &events);
      return kSerialOk;
    }
    if (woken == WAIT_OBJECT_0 + 1 && cancel.confirm()) return kSerialCancelled;
    if (woken == WAIT_FAILED) return kSerialReadFailed;
  }
}

// A connected socket, non-blocking under its event. Any failure of a send or
// a receive (a reset, a peer that closed) is the connection's loss: a new
// one is made at the next call.
class SocketStream final : public ByteStream {
 public:
  SocketStream(SOCKET socket, WSAEVENT ready, const EventSignal& cancel)
      : socket_(socket), ready_(ready), cancel_(cancel) {}
  ~SocketStream() override {
    closesocket(socket_);
    WSACloseEvent(ready_);
  }

  int send(std::span<const std::uint8_t> bytes, double deadline) override {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const int n =
          ::send(socket_, reinterpret_cast<const char*>(bytes.data() + sent), static_cast<int>(bytes.size() - sent), 0);
      if (n != SOCKET_ERROR) {
        sent += static_cast<std::size_t>(n);
      } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
        return kSerialDeviceLost;
      } else if (const int error = wait(deadline); error != 0) {
        return error == kSerialReadFailed ? kSerialWriteFailed : error;
      }
    }
    return kSerialOk;
  }

  int receive(std::span<std::uint8_t> buffer, double deadline) override {
    for (;;) {
      const int n = ::recv(socket_, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
      if (n > 0) return n;
      if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return kSerialDeviceLost;
      if (const int error = wait(deadline); error != 0) return error;
    }
  }

  double now() override { return performance_now(); }

 private:
  int wait(double deadline) {
    WSANETWORKEVENTS events{};
    return wait_for_events(socket_, ready_, deadline, cancel_, events);
  }

  SOCKET socket_;
  WSAEVENT ready_;
  const EventSignal& cancel_;
};

struct AddressList {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// 0 once the socket is connected by `deadline`, else the Winsock error that
// ended the attempt (WSAETIMEDOUT when the deadline passed, WSAEINTR on a
// cancel).
int connect_by(SOCKET socket, WSAEVENT ready, const addrinfo& to, double deadline, const EventSignal& cancel) {
  if (WSAEventSelect(socket, ready, FD_CONNECT) != 0) return WSAGetLastError();
  if (::connect(socket, to.ai_addr, static_cast<int>(to.ai_addrlen)) == 0) return 0;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return WSAGetLastError();
  WSANETWORKEVENTS events{};
  for (;;) {
    switch (wait_for_events(socket, ready, deadline, cancel, events)) {
      case kSerialOk:
        break;
      case kSerialCancelled:
        return WSAEINTR;
      case kSerialTimeout:
        return WSAETIMEDOUT;
      default:
        return static_cast<int>(GetLastError());
    }
    if ((events.lNetworkEvents & FD_CONNECT) != 0) return events.iErrorCode[FD_CONNECT_BIT];
  }
}

}  // namespace

// Nagle's delay would hold back the small frames of the link; keep-alive
// finds a server that went away without closing. Winsock has no socket option
// for quick acknowledgements: a server that uses Nagle's algorithm waits for
// the delayed acknowledgement of a reply's first segment here, so give it
// nodelay.
ConnectedStream connect_tcp(const NetworkAddress& address, double seconds, const EventSignal& cancel) {
  if (!winsock_started()) return {nullptr, kSerialOpenFailed, "Winsock could not be started"};
  const double deadline = performance_now() + seconds;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found) != 0) {
    return {nullptr, kSerialOpenFailed, system_words(static_cast<DWORD>(WSAGetLastError()))};
  }
  const std::unique_ptr<addrinfo, AddressList> list(found);
  int error = WSAHOST_NOT_FOUND;
  for (const addrinfo* to = found; to != nullptr; to = to->ai_next) {
    const SOCKET s = ::socket(to->ai_family, to->ai_socktype, to->ai_protocol);
    if (s == INVALID_SOCKET) {
      error = WSAGetLastError();
      continue;
    }
    WSAEVENT ready = WSACreateEvent();
    if (ready == WSA_INVALID_EVENT) {
      error = WSAGetLastError();
      closesocket(s);
      break;
    }
    if ((error = connect_by(s, ready, *to, deadline, cancel)) == 0 && WSAEventSelect(s, ready, kStreamEvents) == 0) {
      const BOOL on = TRUE;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
      setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
      return {std::make_unique<SocketStream>(s, ready, cancel), kSerialOk, {}};
    }
    if (error == 0) error = WSAGetLastError();
    closesocket(s);
    WSACloseEvent(ready);
    if (error == WSAEINTR || error == WSAETIMEDOUT) break;
  }
  return {nullptr, error == WSAEINTR ? kSerialCancelled : kSerialOpenFailed,
          error == WSAEINTR ? "cancelled" : system_words(static_cast<DWORD>(error))};
}

}  // namespace qm4170::win32
