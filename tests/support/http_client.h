// A tiny blocking HTTP/1.1 client of the tests, on 127.0.0.1: one request
// with the headers a test gives, read to the server's close; and an event
// stream held open while a test reads its first bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qm4170::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;                              // 0: no answer within the guard
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  [[nodiscard]] std::string header(const std::string& lower_case_name) const {
    const auto found = headers.find(lower_case_name);
    return found == headers.end() ? "" : found->second;
  }
};

// One connection to 127.0.0.1:port that has sent `method target` with
// `headers` (the target as given: "/%2e%2e/x" stays encoded).
class HttpConnection {
 public:
  HttpConnection(int port, const std::string& method, const std::string& target, const HttpHeaders& headers = {}) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "Connection: close\r\n\r\n";
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  ~HttpConnection() { close(fd_); }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Reads until `text` has come (anywhere in what was received); false when
  // it has not come within `guard` or before the server closed.
  bool read_until(const std::string& text, std::chrono::milliseconds guard = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (received_.find(text) == std::string::npos)
      if (!receive(end)) return false;
    return true;
  }

  // The whole reply, read to the server's close (status 0 when it has not
  // closed within `guard`).
  HttpReply reply(std::chrono::milliseconds guard = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (receive(end)) {
    }
    return closed_ ? parsed() : HttpReply{};
  }

  // The status, headers and the body so far.
  [[nodiscard]] HttpReply parsed() const {
    HttpReply reply;
    const std::size_t head_end = received_.find("\r\n\r\n");
    if (received_.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) return reply;
    reply.status = std::stoi(received_.substr(9, 3));
    std::size_t line = received_.find("\r\n") + 2;
    while (line < head_end) {
      const std::size_t next = received_.find("\r\n", line);
      const std::string text = received_.substr(line, next - line);
      const std::size_t colon = text.find(':');
      std::string name = text.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t value = text.find_first_not_of(' ', colon + 1);
      reply.headers[name] = value == std::string::npos ? "" : text.substr(value);
      line = next + 2;
    }
    reply.body = received_.substr(head_end + 4);
    return reply;
  }

 private:
  // What came in one read; false once the server has closed or nothing came
  // before `end`.
  bool receive(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd ready{fd_, POLLIN, 0};
    if (closed_ || left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    received_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

// One request answered whole; status 0 when no answer came within `guard`.
inline HttpReply http_request(int port, const std::string& method, const std::string& target,
                              const HttpHeaders& headers = {},
                              std::chrono::milliseconds guard = std::chrono::seconds(5)) {
  HttpConnection connection(port, method, target, headers);
  return connection.reply(guard);
}

inline HttpReply http_get(int port, const std::string& target, const HttpHeaders& headers = {},
                          std::chrono::milliseconds guard = std::chrono::seconds(5)) {
  return http_request(port, "GET", target, headers, guard);
}

}  // namespace qm4170::testing
