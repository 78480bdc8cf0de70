// The JSON API of the panel, read from the store: the instruments and their
// state, one instrument's readings between two times (paged), and a
// data-logger block's values and evaluation. Read-only.
#pragma once

#include "config.h"
#include "http_server.h"
#include "store.h"

namespace qm4170d {

HttpResponse instruments_response(const Config& config, const Store& store,
                                  const HttpRequest& request);  // /api/instruments
HttpResponse readings_response(const Config& config, const Store& store, const HttpRequest& request);  // /api/readings
HttpResponse logger_response(const Config& config, const Store& store, const HttpRequest& request);    // /api/logger

}  // namespace qm4170d
