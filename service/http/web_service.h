// The panel, the JSON API, the event stream and /metrics of a running
// service, on its HTTP server, read from the store.
#pragma once

#include <memory>

#include "config.h"

namespace qm4170d {

class WebService {
 public:
  // Reads the token file, binds and serves; throws HttpServerError (what is
  // wrong, never the token). Without the panel's files it logs one line that
  // the panel is off and serves the rest.
  explicit WebService(const Config& config);
  ~WebService();
  WebService(const WebService&) = delete;
  WebService& operator=(const WebService&) = delete;

  // The configuration read again (SIGHUP): its instruments from now on.
  void update(const Config& config);
  [[nodiscard]] int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm4170d
