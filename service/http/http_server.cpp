// civetweb's C API under qm4170d's routes. Every request is answered here, in
// civetweb's begin_request callback, so that civetweb itself serves no file,
// lists no directory and takes no method but those this server lets through.
#include "http_server.h"

#include <civetweb.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "json_writer.h"
#include "log.h"

namespace qm4170d {
namespace {

// Each open event stream holds one of civetweb's worker threads for as long
// as it is open; these many more serve everything else (a scrape of
// /metrics, the API, the page's files) beside a full set of streams.
constexpr int kWorkersBesideStreams = 4;

// The page makes no request outside the service.
constexpr const char* kSecurityHeaders =
    "Content-Security-Policy: default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n";

// Matched as case-sensitive path endings, from the top down. Answers carry nosniff, so a browser
// will not run a script or apply a stylesheet sent with the wrong type: a new kind of file needs
// its row here, or it goes out as application/octet-stream.
constexpr std::pair<std::string_view, std::string_view> kContentTypes[] = {{".html", "text/html; charset=utf-8"},
                                                                           {".js", "text/javascript; charset=utf-8"},
                                                                           {".css", "text/css; charset=utf-8"},
                                                                           {".png", "image/png"},
                                                                           {".svg", "image/svg+xml"},
                                                                           {".json", "application/json"},
                                                                           {".ico", "image/x-icon"}};

std::string_view content_type_of(std::string_view path) {
  for (const auto& [extension, type] : kContentTypes)
    if (path.ends_with(extension)) return type;
  return "application/octet-stream";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query's part decoded: %XX, and '+' for a space.
std::string form_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the '%', hence the bound. In "a%2Fb", high is 2 and low
    // is 15, so 2 * 16 + 15 = 47 is added, a '/', and i skips both digits. A '%' without two hex
    // digits behind it is kept as it stands.
    const int high = i + 2 < text.size() && text[i] == '%' ? hex_digit(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// Each letter brings six bits, and a byte leaves as soon as eight are waiting: the four letters of
// "YTpi" give the three bytes "a:b". Decoding ends at the first '=', and fewer than eight bits
// left over are dropped. A character outside the alphabet makes the whole text invalid.
std::optional<std::string> base64_decoded(std::string_view text) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // strchr also finds the terminating null of `letters`, so without this test a null character
    // in the text would pass as a 65th letter.
    const char* found = c == '\0' ? nullptr : std::strchr(letters, c);
    if (!found) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(found - letters);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Takes as long for every presented text of a length, whatever the token.
bool same_secret(std::string_view presented, std::string_view token) {
  unsigned char difference = presented.size() != token.size();
  // The index wraps around the token, so a longer presented text still reads inside it. Such a
  // text cannot match, because `difference` began as 1: "abab" against the token "ab" differs in
  // no byte. The empty case avoids a remainder by zero.
  for (std::size_t i = 0; i < presented.size(); ++i)
    difference |= static_cast<unsigned char>(presented[i] ^ (token.empty() ? 0 : token[i % token.size()]));
  return difference == 0;
}

// `word` must be in lower case, since just the text's letters are lowered: the scheme's name may
// come in any case. A space has to follow it, so "Bearer" alone does not match.
bool starts_with_word(std::string_view text, std::string_view word) {
  if (text.size() <= word.size() || text[word.size()] != ' ') return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return true;
}

// The token of "Bearer TOKEN", or the password of "Basic base64(USER:TOKEN)"
// with any user name, which is how a browser sends it (an EventSource cannot
// set a header).
std::optional<std::string> presented_token(std::string_view authorization) {
  const auto after = [&](std::size_t start) {
    std::string_view rest = authorization.substr(start);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return rest;
  };
  if (starts_with_word(authorization, "bearer")) return std::string(after(6));
  if (!starts_with_word(authorization, "basic")) return std::nullopt;
  const std::optional<std::string> pair = base64_decoded(after(5));
  if (!pair || pair->find(':') == std::string::npos) return std::nullopt;
  // Split at the first colon, so a token may hold colons and a user name cannot: "a:b:c" gives
  // "b:c".
  return pair->substr(pair->find(':') + 1);
}

// A path of the files' root: none with a ".." segment, whether it came
// plain or encoded (civetweb has decoded it).
bool stays_inside(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 1;
  for (;;) {
    // Whole segments are compared, so "/a/../b" is refused while "/a..b" passes. In the last
    // segment slash is npos, and the count slash - start is still large enough to take the rest of
    // the path.
    const std::size_t slash = path.find('/', start);
    if (path.substr(start, slash - start) == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The IPv4 address of listen's HOST:PORT.
std::string listen_address(const std::string& listen) {
  // A number in place of "localhost", since knock() resolves numeric addresses only; start() binds
  // the same address.
  const std::string host = listen_host(listen);
  return host == "localhost" ? "127.0.0.1" : host;
}

// Opens and closes a connection to the server bound at listen's address (one
// of this machine's, or all of them) and `port`.
void knock(const std::string& listen, int port) {
  std::string host = listen_address(listen);
  if (host == "0.0.0.0") host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // The result does not matter: the attempt itself wakes the listening thread, and the
    // destructor's loop tries again after 20 ms.
    connect(fd, found->ai_addr, found->ai_addrlen);
    close(fd);
  }
  freeaddrinfo(found);
}

}  // namespace

std::optional<std::string> HttpRequest::parameter(const std::string& name) const {
  // Names are decoded before they are compared, and the first match wins. In
  // "instrument=a&limit=10", "limit" is found on the second pass and gives "10". A name without
  // '=' gives an empty string, which a caller can tell from the none of an absent name.
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t equals = pair.find('=');
    if (form_decoded(pair.substr(0, equals)) == name)
      return equals == std::string_view::npos ? std::string() : form_decoded(pair.substr(equals + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> HttpRequest::header(const std::string& name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? std::nullopt : std::optional(found->second);
}

namespace {

// What the server holds, reached from civetweb's callbacks.
struct Routes {
  HttpConfig config;
  std::optional<std::string> token;
  // Both maps are filled before start(), because the worker threads read them without a lock.
  std::map<std::string, RequestHandler> handlers;
  std::map<std::string, StreamHandler> streams;
  std::optional<std::string> root;
  mg_context* context = nullptr;
  std::atomic<int> open_streams{0};
  std::atomic<bool> stopping{false};

  int answer(mg_connection* connection);
  void serve_stream(mg_connection* connection, const HttpRequest& request, const StreamHandler& handler);
  HttpResponse file(const std::string& path) const;
};

// `extra_headers` goes in as it is, so each of its lines must end in CRLF. A HEAD gets the
// Content-Length of the body it is spared.
void send(mg_connection* connection, const HttpResponse& response, bool head, std::string_view extra_headers = "") {
  std::ostringstream header;
  header << "HTTP/1.1 " << response.status << ' ' << mg_get_response_code_text(connection, response.status) << "\r\n"
         << "Content-Type: " << response.content_type << "\r\n"
         << "Content-Length: " << response.body.size() << "\r\n"
         << "Cache-Control: no-cache\r\n"
         << kSecurityHeaders << extra_headers << "Connection: close\r\n\r\n";
  const std::string text = header.str();
  mg_write(connection, text.data(), text.size());
  if (!head && !response.body.empty()) mg_write(connection, response.body.data(), response.body.size());
}

HttpResponse error(int status, std::string_view text) { return {status, "application/json", json_error(text)}; }

class ConnectionWriter : public StreamWriter {
 public:
  ConnectionWriter(mg_connection* connection, const std::atomic<bool>& stopping)
      : connection_(connection), stopping_(stopping) {}
  bool write(std::string_view text) override {
    // This is how a stop reaches a stream: its handler sees false at the next write and returns. A
    // handler that waits long between writes holds up the shutdown for as long.
    if (stopping_) return false;
    return text.empty() || mg_write(connection_, text.data(), text.size()) == static_cast<int>(text.size());
  }

 private:
  mg_connection* connection_;
  const std::atomic<bool>& stopping_;
};

int begin_request(mg_connection* connection) {
  // The pointer went through void* as a Routes*, so it must come back as that type; start() casts
  // it for this reason.
  return static_cast<Routes*>(mg_get_user_data(mg_get_context(connection)))->answer(connection);
}

// A nonzero return tells civetweb that the message has been dealt with, so it does not log it as
// well.
int log_message(const mg_connection*, const char* message) {
  log_warning(std::string("http: ") + message);
  return 1;
}

}  // namespace

// HttpServer::Impl is private, so the callbacks above cannot name it; they work on its base,
// Routes.
struct HttpServer::Impl : Routes {};

// Runs on civetweb's worker threads, several at once, so handlers must bear being called in
// parallel. The token is checked before the method and the path: a client without it gets the same
// 401 whatever it asks for. Paths match exactly, streams before handlers, and the files take the
// rest. The status returned must not be 0, which would hand the request back to civetweb to answer
// itself.
int Routes::answer(mg_connection* connection) {
  const mg_request_info* info = mg_get_request_info(connection);
  HttpRequest request;
  request.path = info->local_uri_raw ? info->local_uri_raw : "";
  request.query = info->query_string ? info->query_string : "";
  for (int i = 0; i < info->num_headers; ++i) {
    std::string name = info->http_headers[i].name;
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    request.headers[name] = info->http_headers[i].value;
  }
  const std::string method = info->request_method;
  const bool head = method == "HEAD";

  if (token) {
    const auto authorization = request.header("authorization");
    const auto presented = authorization ? presented_token(*authorization) : std::nullopt;
    if (!presented || !same_secret(*presented, *token)) {
      send(connection,
           error(401, "this server needs its token: Authorization: Bearer TOKEN, or Basic with the token as password"),
           head, "WWW-Authenticate: Basic realm=\"qm4170d\"\r\n");
      return 401;
    }
  }
  if (method != "GET" && !head) {
    send(connection, error(405, "this server takes GET and HEAD only"), false, "Allow: GET, HEAD\r\n");
    return 405;
  }
  HttpResponse response;
  try {
    if (const auto stream = streams.find(request.path); stream != streams.end()) {
      // A HEAD gets a stream's headers and takes no place among the open ones.
      if (!head) {
        serve_stream(connection, request, stream->second);
        return 200;
      }
      response = {200, "text/event-stream", ""};
    } else if (const auto handler = handlers.find(request.path); handler != handlers.end()) {
      response = handler->second(request);
    } else {
      response = file(request.path);
    }
  } catch (const std::exception& failure) {
    // An exception must not leave through civetweb's C code, so a handler's failure becomes a 500
    // with its text.
    log_error("http: " + request.path + ": " + failure.what());
    response = error(500, failure.what());
  }
  send(connection, response, head);
  return response.status;
}

void Routes::serve_stream(mg_connection* connection, const HttpRequest& request, const StreamHandler& handler) {
  // The place is taken and the old count read in one atomic step, so two requests at once cannot
  // both get the last place. With max_streams at 2, the old counts 0 and 1 go on and 2 is refused.
  if (stopping || open_streams.fetch_add(1) >= config.max_streams) {
    open_streams.fetch_sub(1);
    send(connection,
         error(503, stopping ? "the service is stopping"
                             : "too many event streams: " + std::to_string(config.max_streams) +
                                   " are open, the cap that http.max_streams raises"),
         false, "Retry-After: 5\r\n");
    return;
  }
  constexpr std::string_view kHeader =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n";
  const std::string header = std::string(kHeader) + kSecurityHeaders + "\r\n";
  ConnectionWriter writer(connection, stopping);
  // civetweb buffers nothing it is given to write: each write is on the wire
  // when it returns.
  if (writer.write(header)) {
    try {
      handler(request, writer);
    } catch (const std::exception& failure) {
      // The 200 has been sent by now, so a failure can no longer become a 500: the stream just
      // ends.
      log_error("http: " + request.path + ": " + failure.what());
    }
  }
  open_streams.fetch_sub(1);
}

HttpResponse Routes::file(const std::string& path) const {
  if (!root || !stays_inside(path)) return error(404, "not found");
  const std::string full = *root + (path == "/" ? "/index.html" : path);
  struct stat status {};
  // A directory is never listed; only a regular file is served.
  if (stat(full.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return error(404, "not found");
  std::ifstream in(full, std::ios::binary);
  std::ostringstream body;
  // An empty file sets the fail bit of `body`, not of `in`, so the test below refuses a file that
  // could not be opened and still lets an empty one be served.
  body << in.rdbuf();
  if (!in) return error(404, "not found");
  return {200, std::string(content_type_of(full)), body.str()};
}

// Checks and keeps the settings; nothing is bound before start(). An empty token is refused
// because same_secret would find it equal to an empty password.
HttpServer::HttpServer(const HttpConfig& config, std::optional<std::string> token) : impl_(std::make_unique<Impl>()) {
  if (!token && !is_loopback_host(listen_host(config.listen)))
    throw HttpServerError("http: listen " + config.listen + " is not a loopback address: a token_file is required");
  if (token && token->empty()) throw HttpServerError("http: the token is empty");
  impl_->config = config;
  impl_->token = std::move(token);
}

HttpServer::~HttpServer() {
  // Set before mg_stop, which waits for the worker threads: those that serve streams end when a
  // write returns false. Without a context there is nothing to stop.
  impl_->stopping = true;
  if (!impl_->context) return;
  // civetweb's listening thread sees the stop only when its poll returns,
  // which takes up to 2 s without a connection: connections of its own wake
  // it until it has stopped.
  std::atomic<bool> stopped{false};
  std::thread waker([&] {
    while (!stopped) {
      knock(impl_->config.listen, port());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  mg_stop(impl_->context);
  stopped = true;
  waker.join();
}

// A path set twice keeps the later handler. One set both here and in stream() is served as a
// stream, which answer() looks up first.
void HttpServer::handle(const std::string& path, RequestHandler handler) { impl_->handlers[path] = std::move(handler); }
void HttpServer::stream(const std::string& path, StreamHandler handler) { impl_->streams[path] = std::move(handler); }
void HttpServer::serve_files(const std::string& root) { impl_->root = root; }

void HttpServer::start() {
  static std::once_flag initialised;
  std::call_once(initialised, [] { mg_init_library(0); });
  const std::string ports =
      listen_address(impl_->config.listen) + impl_->config.listen.substr(impl_->config.listen.rfind(':'));
  // With max_streams at 8 this gives 12 threads, so 4 still answer when all 8 streams are open.
  const std::string threads = std::to_string(impl_->config.max_streams + kWorkersBesideStreams);
  // Without keep-alive no idle connection holds a worker thread.
  const char* options[] = {
      "listening_ports",    ports.c_str(), "num_threads", threads.c_str(), "enable_keep_alive", "no",
      "request_timeout_ms", "10000",       nullptr};
  mg_callbacks callbacks{};
  callbacks.begin_request = begin_request;
  callbacks.log_message = log_message;
  mg_init_data init{&callbacks, static_cast<Routes*>(impl_.get()), options};
  char text[256] = "";
  mg_error_data failure{nullptr, text, sizeof text};
  impl_->context = mg_start2(&init, &failure);
  if (!impl_->context) throw HttpServerError("http: cannot listen on " + impl_->config.listen + ": " + text);
}

int HttpServer::port() const {
  // One entry is asked for, as start() binds a single address. The answer is 0 until the server
  // has started.
  mg_server_port bound{};
  if (!impl_->context || mg_get_server_ports(impl_->context, 1, &bound) < 1) return 0;
  return bound.port;
}

}  // namespace qm4170d
