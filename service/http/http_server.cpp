// UNBUILT: a stand-in until the server is built.
#include "http_server.h"

#include <cctype>

namespace qm4170d {

struct HttpServer::Impl {};

namespace {
// A query's text with %XX and '+' decoded.
std::string decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}
}  // namespace

std::optional<std::string> HttpRequest::parameter(const std::string& name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto end = rest.find('&');
    auto pair = rest.substr(0, end);
    auto equals = pair.find('=');
    if (decoded(pair.substr(0, equals)) == name)
      return equals == std::string_view::npos ? "" : decoded(pair.substr(equals + 1));
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  return std::nullopt;
}
std::optional<std::string> HttpRequest::header(const std::string& name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? std::nullopt : std::optional(found->second);
}

HttpServer::HttpServer(const HttpConfig&, std::optional<std::string>) { throw HttpServerError("not built"); }
HttpServer::~HttpServer() = default;
void HttpServer::handle(const std::string&, RequestHandler) {}
void HttpServer::stream(const std::string&, StreamHandler) {}
void HttpServer::serve_files(const std::string&) {}
void HttpServer::start() {}
int HttpServer::port() const { return 0; }

}  // namespace qm4170d
