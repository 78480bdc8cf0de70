// Server-sent events of the readings and instrument state changes as they
// are committed, followed from the store. A client that reconnects with
// Last-Event-ID (the store's seq of the last reading it had) misses nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "config.h"
#include "http_server.h"

namespace qm4170d {

struct EventStreamOptions {
  // A comment on every open stream this often, lest a proxy take it for dead.
  std::chrono::milliseconds keep_alive{15000};
  // Between two looks of the follower at the store while nothing is new: the
  // most a committed reading waits before its event is written.
  std::chrono::milliseconds poll{5};
  // Rows read from the store at once: by the follower, and for a client
  // behind the newest events (a resumed one, a slow one).
  std::size_t page = 500;
  // The newest events kept for the clients that keep up.
  std::size_t kept = 4096;
};

class EventStream {
 public:
  // One thread follows the store for every client.
  EventStream(const std::string& store_path, const std::string& site, EventStreamOptions options = {});
  ~EventStream();  // stops, and waits for every serve() to return
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The configured instruments, whose states a client is sent first; called
  // again when the configuration is read again.
  void update(const Config& config);
  // Serves one client until it goes or stop() is called.
  void serve(const HttpRequest& request, StreamWriter& out);
  // Ends every serve() and refuses new ones.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm4170d
