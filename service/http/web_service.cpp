#include "web_service.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "api.h"
#include "event_stream.h"
#include "http_server.h"
#include "log.h"
#include "metrics.h"
#include "secret_file.h"
#include "store.h"

namespace qm4170d {
namespace {

namespace fs = std::filesystem;

// The file without which the panel cannot draw.
constexpr const char* kPanelFile = "vendor/uPlot.iife.min.js";

// http.web_root, else `web` beside the program (a build tree), else
// ../share/qm4170/web beside it (installed); the first of those two that
// exists, or the first when neither does (for the message that says so).
std::string web_root(const HttpConfig& http) {
  if (http.web_root) return *http.web_root;
  std::error_code ignored;
  const fs::path program = fs::read_symlink("/proc/self/exe", ignored).parent_path();
  const std::vector<fs::path> candidates = {program / "web", program / ".." / "share" / "qm4170" / "web"};
  for (const fs::path& candidate : candidates)
    if (fs::is_directory(candidate, ignored)) return candidate.lexically_normal().string();
  return candidates.front().string();
}

std::optional<std::string> read_token(const HttpConfig& http) {
  if (!http.token_file) return std::nullopt;
  try {
    return read_secret_file("http: token_file", *http.token_file);
  } catch (const SecretFileError& error) {
    throw HttpServerError(error.what());
  }
}

std::string url_of(const HttpConfig& http, int port) {
  return "http://" + listen_host(http.listen) + ":" + std::to_string(port) + "/";
}

}  // namespace

struct WebService::Impl {
  explicit Impl(const Config& first)
      : config(std::make_shared<const Config>(first)),
        store(first.store.path, first.site),
        events(first.store.path, first.site),
        server(*first.http, read_token(*first.http)) {}

  // A request's view of the configuration, whole even while update() swaps it.
  std::shared_ptr<const Config> current() {
    const std::lock_guard lock(mutex);
    return config;
  }
  // Routes a path to one of the API's functions of the configuration and the store.
  void route(const std::string& path, HttpResponse (*respond)(const Config&, const Store&, const HttpRequest&)) {
    server.handle(path, [this, respond](const HttpRequest& request) { return respond(*current(), store, request); });
  }

  std::mutex mutex;
  std::shared_ptr<const Config> config;
  Store store;
  EventStream events;
  HttpServer server;  // last: it stops first, while what it serves from is there
};

WebService::WebService(const Config& config) : impl_(std::make_unique<Impl>(config)) {
  const HttpConfig& http = *config.http;
  Impl& impl = *impl_;
  impl.server.handle("/metrics", [&impl](const HttpRequest&) {
    return HttpResponse{200, "text/plain; version=0.0.4; charset=utf-8",
                        render_metrics(*impl.current(), impl.store, utc_now_ms())};
  });
  impl.route("/api/instruments", instruments_response);
  impl.route("/api/readings", readings_response);
  impl.route("/api/logger", logger_response);
  impl.server.stream("/api/events",
                     [&impl](const HttpRequest& request, StreamWriter& out) { impl.events.serve(request, out); });
  const std::string root = web_root(http);
  std::error_code ignored;
  if (fs::is_regular_file(fs::path(root) / kPanelFile, ignored)) {
    impl.server.serve_files(root);
  } else {
    log_info("the panel is off: " + root + " has no " + kPanelFile +
             " (npm ci --prefix web in the source tree installs it); the API and /metrics are served");
  }
  impl.events.update(config);
  impl.server.start();
  if (!is_loopback_host(listen_host(http.listen)))
    log_warning("http: " + http.listen +
                " is beyond the loopback interface and served without TLS: the token crosses the network in the "
                "clear");
  log_info("http: serving on " + url_of(http, impl.server.port()));
}

WebService::~WebService() {
  // Open streams end first, so that the server's stop waits for none.
  impl_->events.stop();
}

void WebService::update(const Config& config) {
  const HttpConfig running = *impl_->current()->http;
  if (config.http != running)
    log_warning("http: a changed [http] section takes a restart: still serving on " +
                url_of(running, impl_->server.port()) + " as before");
  auto next = std::make_shared<Config>(config);
  next->http = running;
  impl_->events.update(*next);
  const std::lock_guard lock(impl_->mutex);
  impl_->config = std::move(next);
}

int WebService::port() const { return impl_->server.port(); }

}  // namespace qm4170d
