// UNBUILT: a stand-in until the API is built.
#include "api.h"

namespace qm4170d {

HttpResponse instruments_response(const Config&, const Store&, const HttpRequest&) { return {501, "text/plain", ""}; }
HttpResponse readings_response(const Config&, const Store&, const HttpRequest&) { return {501, "text/plain", ""}; }
HttpResponse logger_response(const Config&, const Store&, const HttpRequest&) { return {501, "text/plain", ""}; }

}  // namespace qm4170d
