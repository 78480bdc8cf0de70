// Server-sent events of the readings and instrument state changes as they
// are committed, followed from the store. A client that reconnects with
// Last-Event-ID (the store's seq of the last reading it had) misses nothing.
#pragma once

#include <memory>
#include <string>

#include "config.h"
#include "http_server.h"

namespace qm4170d {

class EventStream {
 public:
  EventStream(const std::string& store_path, const std::string& site);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Serves one client until it goes or stop() is called.
  void serve(const HttpRequest& request, StreamWriter& out);
  // Ends every serve() and refuses new ones.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm4170d
