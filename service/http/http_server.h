// qm4170d's HTTP server: GET routes, event streams capped in number, files of
// a directory, and a bearer token on every request when it is bound beyond
// the loopback interface. It writes to no instrument.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config.h"

namespace qm4170d {

struct HttpRequest {
  std::string path;                            // "/api/readings", decoded
  std::string query;                           // "instrument=a&limit=10", as sent
  std::map<std::string, std::string> headers;  // names in lower case

  // The query's value of `name`, decoded; none when it is not there.
  [[nodiscard]] std::optional<std::string> parameter(const std::string& name) const;
  [[nodiscard]] std::optional<std::string> header(const std::string& lower_case_name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// An open event stream's way to its client.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Writes `text` and sends it at once; false once the client has gone.
  virtual bool write(std::string_view text) = 0;
};

using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;
// Serves one stream (text/event-stream) until it returns: when its client has
// gone (a write failed) or the server stops.
using StreamHandler = std::function<void(const HttpRequest&, StreamWriter&)>;

// what() says what is wrong: the address it cannot bind, the token file.
struct HttpServerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class HttpServer {
 public:
  // Binds config.listen. `token` is required when that is not a loopback
  // address; a request without it gets 401.
  HttpServer(const HttpConfig& config, std::optional<std::string> token);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes, set before start(): a path answered by `handler`; a path of
  // event streams, of which at most config.max_streams are open at once (one
  // more gets 503); the files under `root` for every other GET ("/" is
  // index.html).
  void handle(const std::string& path, RequestHandler handler);
  void stream(const std::string& path, StreamHandler handler);
  void serve_files(const std::string& root);
  void start();

  [[nodiscard]] int port() const;  // the port bound (listen's port 0 takes a free one)

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm4170d
