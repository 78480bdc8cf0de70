// UNBUILT: a stand-in until the server is built.
#include "http_server.h"

namespace qm4170d {

struct HttpServer::Impl {};

std::optional<std::string> HttpRequest::parameter(const std::string&) const { return std::nullopt; }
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
