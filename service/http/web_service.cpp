// UNBUILT: a stand-in until the web service is built.
#include "web_service.h"

#include "http_server.h"

namespace qm4170d {

struct WebService::Impl {};

WebService::WebService(const Config&) { throw HttpServerError("the HTTP server is not built"); }
WebService::~WebService() = default;
void WebService::update(const Config&) {}
int WebService::port() const { return 0; }

}  // namespace qm4170d
