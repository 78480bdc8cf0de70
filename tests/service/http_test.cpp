// qm4170d's HTTP server: in process with routes of the test's own (the token,
// the methods, the files' root, the cap of event streams), the [http]
// section's mistakes, and the service that serves it as its users run it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "eventually.h"
#include "http_client.h"
#include "http_server.h"
#include "service_process.h"
#include "sim_command.h"
#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using qm4170::testing::eventually;
using qm4170::testing::http_get;
using qm4170::testing::http_request;
using qm4170::testing::HttpConnection;
using qm4170::testing::HttpReply;
using qm4170::testing::ScratchDirectory;
using qm4170::testing::ServiceProcess;
using qm4170::testing::SimProcess;
using qm4170d::HttpConfig;
using qm4170d::HttpRequest;
using qm4170d::HttpResponse;
using qm4170d::HttpServer;
using qm4170d::StreamWriter;

constexpr const char* kToken = "s3cret-token";

void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

HttpConfig config_of(const std::string& listen, int max_streams = 8) {
  HttpConfig config;
  config.listen = listen;
  config.max_streams = max_streams;
  return config;
}

// A server with a plain route; a stream that says hello, then ticks until its
// client goes or the server stops; and, with a root, its files.
class TestServer {
 public:
  explicit TestServer(const HttpConfig& config, std::optional<std::string> token = std::nullopt,
                      const std::optional<std::string>& root = std::nullopt)
      : server_(std::make_unique<HttpServer>(config, std::move(token))) {
    server_->handle("/plain", [](const HttpRequest&) { return HttpResponse{200, "text/plain", "plain"}; });
    server_->stream("/stream", [](const HttpRequest&, StreamWriter& out) {
      if (!out.write("data: hello\n\n")) return;
      while (out.write(": tick\n")) std::this_thread::sleep_for(10ms);
    });
    if (root) server_->serve_files(*root);
    server_->start();
  }
  [[nodiscard]] int port() const { return server_->port(); }
  // Stops the server; false when that took longer than `guard`.
  bool stop(std::chrono::milliseconds guard) {
    auto stopped = std::async(std::launch::async, [this] { server_.reset(); });
    return stopped.wait_for(guard) == std::future_status::ready;
  }

 private:
  std::unique_ptr<HttpServer> server_;
};

TEST(HttpServer, QueryParametersAreDecoded) {
  const HttpRequest request{
      "/api/readings", "instrument=tank%2D1&from=2027-01-03T12%3A00%3A00.250Z&note=a+b&empty=&flag", {}};
  EXPECT_EQ(request.parameter("instrument"), "tank-1");
  EXPECT_EQ(request.parameter("from"), "2027-01-03T12:00:00.250Z");
  EXPECT_EQ(request.parameter("note"), "a b");
  EXPECT_EQ(request.parameter("empty"), "");
  EXPECT_EQ(request.parameter("flag"), "");
  EXPECT_EQ(request.parameter("inst"), std::nullopt);
}

TEST(HttpServer, BeyondLoopbackEveryRequestNeedsTheToken) {
  EXPECT_THROW(HttpServer(config_of("0.0.0.0:0"), std::nullopt), qm4170d::HttpServerError);

  TestServer server(config_of("0.0.0.0:0"), kToken);
  struct Case {
    const char* target;
    std::optional<std::string> authorization;
    int status;
  };
  const Case cases[] = {
      {"/plain", std::nullopt, 401},
      {"/plain", "Bearer wrong", 401},
      {"/plain", "Bearer s3cret-toke", 401},
      {"/plain", "Bearer s3cret-token-and-more", 401},
      {"/plain", "Bearer", 401},
      {"/plain", "Bearer s3cret-token", 200},
      {"/plain", "bearer s3cret-token", 200},
      {"/plain", "Basic YW55b25lOnMzY3JldC10b2tlbg==", 200},  // anyone:s3cret-token
      {"/plain", "Basic YW55b25lOndyb25n", 401},              // anyone:wrong
      {"/plain", "Basic czNjcmV0LXRva2Vu", 401},              // the token, but no user name and colon
      {"/plain", "Digest s3cret-token", 401},
      {"/stream", std::nullopt, 401},
      {"/", std::nullopt, 401},
      {"/nothing-here", std::nullopt, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.authorization.value_or("(none)"));
    qm4170::testing::HttpHeaders headers;
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    const HttpReply reply = http_get(server.port(), c.target, headers);
    EXPECT_EQ(reply.status, c.status);
    if (c.status != 401) {
      EXPECT_EQ(reply.body, "plain");
      continue;
    }
    EXPECT_EQ(reply.header("www-authenticate"), "Basic realm=\"qm4170d\"");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body.rfind("{\"error\":\"", 0), 0u) << reply.body;
    EXPECT_EQ(reply.body.find(kToken), std::string::npos);
  }
}

TEST(HttpServer, OnlyGetAndHeadAreServed) {
  TestServer server(config_of("127.0.0.1:0"));
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    SCOPED_TRACE(method);
    const HttpReply reply = http_request(server.port(), method, "/plain", {{"Content-Length", "0"}});
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.header("allow"), "GET, HEAD");
    EXPECT_EQ(reply.header("content-type"), "application/json");
  }
  const HttpReply head = http_request(server.port(), "HEAD", "/plain");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "5");
  EXPECT_EQ(head.body, "");
  const HttpReply get = http_get(server.port(), "/plain");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "plain");
}

TEST(HttpServer, FilesAreServedFromTheRootOnlyWithTheirTypes) {
  ScratchDirectory dir;
  const std::string root = dir / "web";
  std::filesystem::create_directories(root + "/vendor");
  write_file(dir / "secret.txt", "SECRET");
  write_file(root + "/index.html", "<!doctype html>");
  write_file(root + "/panel.js", "js");
  write_file(root + "/panel.css", "css");
  write_file(root + "/logo.png", "png");
  write_file(root + "/vendor/uPlot.iife.min.js", "uplot");
  TestServer server(config_of("127.0.0.1:0"), std::nullopt, root);

  struct Found {
    const char* target;
    const char* body;
    const char* type;
  };
  const Found found[] = {
      {"/", "<!doctype html>", "text/html; charset=utf-8"},
      {"/index.html", "<!doctype html>", "text/html; charset=utf-8"},
      {"/panel.js", "js", "text/javascript; charset=utf-8"},
      {"/panel.css", "css", "text/css; charset=utf-8"},
      {"/logo.png", "png", "image/png"},
      {"/vendor/uPlot.iife.min.js", "uplot", "text/javascript; charset=utf-8"},
      {"/vendor/%75Plot.iife.min.js", "uplot", "text/javascript; charset=utf-8"},
  };
  for (const Found& f : found) {
    SCOPED_TRACE(f.target);
    const HttpReply reply = http_get(server.port(), f.target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, f.body);
    EXPECT_EQ(reply.header("content-type"), f.type);
    EXPECT_EQ(reply.header("content-security-policy"),
              "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  }
  // Outside the root, plain or encoded; a directory, never listed.
  for (const char* target : {"/../secret.txt", "/vendor/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt",
                             "/..%2fsecret.txt", "/vendor/%2e%2e%2f%2e%2e%2fsecret.txt", "/%252e%252e/secret.txt",
                             "/vendor/..", "/vendor/", "/vendor", "/missing.js"}) {
    SCOPED_TRACE(target);
    const HttpReply reply = http_get(server.port(), target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body.find("SECRET"), std::string::npos);
    EXPECT_EQ(reply.body.find("uPlot"), std::string::npos);
  }
}

TEST(HttpServer, AStreamBeyondTheCapGets503WhilePlainRoutesAnswer) {
  TestServer server(config_of("127.0.0.1:0", 2));
  std::vector<std::unique_ptr<HttpConnection>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<HttpConnection>(server.port(), "GET", "/stream"));
    ASSERT_TRUE(streams.back()->read_until("data: hello\n\n"));
    const HttpReply open = streams.back()->parsed();
    EXPECT_EQ(open.status, 200);
    EXPECT_EQ(open.header("content-type"), "text/event-stream");
    EXPECT_EQ(open.header("cache-control"), "no-cache");
  }
  const HttpReply refused = http_get(server.port(), "/stream");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("content-type"), "application/json");
  EXPECT_NE(refused.body.find("2 are open"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("http.max_streams"), std::string::npos) << refused.body;
  // A guard against a starved pool, not a figure.
  EXPECT_EQ(http_get(server.port(), "/plain", {}, 100ms).status, 200);

  // A client that goes frees its stream's place.
  streams.pop_back();
  EXPECT_TRUE(eventually([&] {
    HttpConnection again(server.port(), "GET", "/stream");
    return again.read_until("data: hello\n\n", 1s);
  }));
  // The server stops with a stream open.
  EXPECT_TRUE(server.stop(2s));
}

// [http] from line 8 on, after a bus with one instrument.
std::string with_http(const std::string& section) {
  return "site = \"plant\"\n[[bus]]\nname = \"line1\"\ndevice = \"./com1\"\n[[bus.instrument]]\nname = "
         "\"tank\"\naddress = \"0:1\"\n[http]\n" +
         section;
}

TEST(HttpConfig, MistakesAreRefusedWithTheirPlace) {
  struct Case {
    const char* what;
    std::string section;
    std::string message;
  };
  const std::string listen_rule =
      ": allowed are HOST:PORT, HOST an IPv4 address or localhost (the server listens on IPv4 only), PORT "
      "0..65535";
  const Case cases[] = {
      {"every address without a token", "listen = \"0.0.0.0:4170\"\n",
       "bad.toml:8:1: [http] listens on 0.0.0.0:4170 without a token file: allowed is a token_file when listen is "
       "not a loopback address"},
      {"a LAN address without a token", "listen = \"192.168.1.20:80\"\nmax_streams = 2\n",
       "bad.toml:8:1: [http] listens on 192.168.1.20:80 without a token file: allowed is a token_file when listen is "
       "not a loopback address"},
      {"no port", "listen = \"127.0.0.1\"\n", "bad.toml:9:10: 'listen' in [http] is \"127.0.0.1\"" + listen_rule},
      {"a port beyond the range", "listen = \"127.0.0.1:65536\"\n",
       "bad.toml:9:10: 'listen' in [http] is \"127.0.0.1:65536\"" + listen_rule},
      {"a host name", "listen = \"plant.example:80\"\n",
       "bad.toml:9:10: 'listen' in [http] is \"plant.example:80\"" + listen_rule},
      {"an IPv6 address", "listen = \"[::1]:80\"\n", "bad.toml:9:10: 'listen' in [http] is \"[::1]:80\"" + listen_rule},
      {"no stream at all", "max_streams = 0\n", "bad.toml:9:15: 'max_streams' in [http] is 0: allowed are 1..256"},
      {"an empty token file", "token_file = \"\"\n",
       "bad.toml:9:14: 'token_file' in [http] is empty: allowed is a file's path"},
      {"a misspelt key", "max_stream = 4\n",
       "bad.toml:9:1: unknown key 'max_stream' in [http]: allowed are listen, token_file, max_streams, web_root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      qm4170d::parse_config(with_http(c.section), "bad.toml");
      ADD_FAILURE() << "accepted: " << c.section;
    } catch (const qm4170d::ConfigError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(HttpConfig, LoopbackNeedsNoTokenAndTheSampleServesOnPort4170) {
  for (const char* listen : {"localhost:0", "127.0.0.1:4170", "127.1.2.3:80"}) {
    SCOPED_TRACE(listen);
    const auto http = qm4170d::parse_config(with_http("listen = \"" + std::string(listen) + "\"\n"), "f").http;
    ASSERT_TRUE(http.has_value());
    EXPECT_EQ(http->listen, listen);
    EXPECT_FALSE(http->token_file.has_value());
  }
  const auto beyond =
      qm4170d::parse_config(with_http("listen = \"0.0.0.0:4170\"\ntoken_file = \"/etc/qm4170/token\"\n"), "f").http;
  ASSERT_TRUE(beyond.has_value());
  EXPECT_EQ(beyond->token_file, "/etc/qm4170/token");
  EXPECT_EQ(qm4170d::parse_config(with_http(""), "f").http, HttpConfig{});
  EXPECT_FALSE(qm4170d::parse_config(with_http("").substr(0, with_http("").find("[http]")), "f").http);

  const auto sample = qm4170d::load_config(QM4170D_SAMPLE_CONFIG).http;
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(*sample, HttpConfig{});  // 127.0.0.1:4170, no token, 8 streams, the web root beside the program
}

// A configuration of one bus on `device` with an [http] section of `http`.
std::string service_config(const ScratchDirectory& dir, const std::string& device, const std::string& http) {
  return "site = \"test-site\"\n[store]\npath = \"" + dir / "store.db" + "\"\n[[bus]]\nname = \"bus1\"\ndevice = \"" +
         device +
         "\"\ntimeout = \"0.2s\"\n[[bus.instrument]]\nname = \"tank\"\naddress = \"0:1\"\ninterval = "
         "\"0.1s\"\n[http]\n" +
         http;
}

// The port of the service's "http: serving on http://HOST:PORT/" line; 0
// until it is logged.
int serving_port(const ServiceProcess& service, const std::string& host = "127.0.0.1") {
  const std::string log = service.log();
  const std::string line = "http: serving on http://" + host + ":";
  const std::size_t at = log.find(line);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + line.size());
}

TEST(HttpService, BeyondLoopbackATokenFileThatIsNotSecretRefusesTheStart) {
  struct Case {
    const char* what;
    bool named;        // whether [http] names the token file
    const char* text;  // nullptr: no file
    mode_t mode;
    int status;
    std::string says;  // TOKEN stands for the token file's path
  };
  const Case cases[] = {
      {"no token file at all", false, nullptr, 0, 2,
       ":12:1: [http] listens on 0.0.0.0:0 without a token file: allowed is a token_file when listen is not a "
       "loopback address"},
      {"readable by others", true, "s3cret\n", 0644, 1,
       "]: http: token_file TOKEN: readable by others (mode 0644): chmod 600 TOKEN"},
      {"writable by others", true, "s3cret\n", 0602, 1,
       "]: http: token_file TOKEN: writable by others (mode 0602): chmod 600 TOKEN"},
      {"empty", true, "", 0600, 1, "]: http: token_file TOKEN: its first line is empty"},
      {"missing", true, nullptr, 0, 1, "]: http: token_file TOKEN: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory dir;
    const std::string token = dir / "token";
    if (c.text) write_file(token, c.text, c.mode);
    const std::string key = c.named ? "token_file = \"" + token + "\"\n" : "";
    std::ofstream(dir / "qm4170d.toml") << service_config(dir, dir / "com1", "listen = \"0.0.0.0:0\"\n" + key);
    ServiceProcess service(dir, dir / "qm4170d.toml");
    const int status = service.stop(0);
    ASSERT_TRUE(WIFEXITED(status)) << service.log();
    EXPECT_EQ(WEXITSTATUS(status), c.status) << service.log();
    std::string says = c.says;
    for (std::size_t at; (at = says.find("TOKEN")) != std::string::npos;) says.replace(at, 5, token);
    EXPECT_NE(service.log().find(says), std::string::npos) << service.log();
  }
}

TEST(HttpService, BeyondLoopbackTheTokenIsAskedForAndTheClearTextWarnedOf) {
  SimProcess sim({"--instruments", "0:1"});
  ScratchDirectory dir;
  write_file(dir / "token", std::string(kToken) + "\n", 0600);
  std::ofstream(dir / "qm4170d.toml") << service_config(
      dir, sim.link(), "listen = \"0.0.0.0:0\"\ntoken_file = \"" + dir / "token" + "\"\n");
  ServiceProcess service(dir, dir / "qm4170d.toml");
  ASSERT_TRUE(eventually([&] { return serving_port(service, "0.0.0.0") != 0; })) << service.log();
  const int port = serving_port(service, "0.0.0.0");
  EXPECT_NE(service.log().find("<4>qm4170d[" + std::to_string(service.pid()) +
                               "]: http: 0.0.0.0:0 is beyond the loopback interface and served without TLS: the token "
                               "crosses the network in the clear"),
            std::string::npos)
      << service.log();
  EXPECT_EQ(service.log().find(kToken), std::string::npos);
  EXPECT_EQ(http_get(port, "/api/instruments").status, 401);
  EXPECT_EQ(http_get(port, "/metrics", {{"Authorization", "Bearer wrong"}}).status, 401);
  EXPECT_EQ(http_get(port, "/api/instruments", {{"Authorization", std::string("Bearer ") + kToken}}).status, 200);
  EXPECT_EQ(http_get(port, "/metrics", {{"Authorization", "Basic YW55b25lOnMzY3JldC10b2tlbg=="}}).status, 200);
}

TEST(HttpService, ServesTheApiAndStopsWithAStreamOpen) {
  SimProcess sim({"--instruments", "0:1"});
  ScratchDirectory dir;
  std::filesystem::create_directories(dir / "web");  // no panel files in it
  std::ofstream(dir / "qm4170d.toml") << service_config(
      dir, sim.link(), "listen = \"127.0.0.1:0\"\nweb_root = \"" + dir / "web" + "\"\n");
  ServiceProcess service(dir, dir / "qm4170d.toml");
  ASSERT_TRUE(eventually([&] { return serving_port(service) != 0; })) << service.log();
  const int port = serving_port(service);
  EXPECT_NE(service.log().find("the panel is off: " + dir / "web" +
                               " has no vendor/uPlot.iife.min.js (npm ci --prefix web in the source tree installs "
                               "it); the API and /metrics are served"),
            std::string::npos)
      << service.log();

  const HttpReply instruments = http_get(port, "/api/instruments");
  EXPECT_EQ(instruments.status, 200);
  EXPECT_EQ(instruments.header("content-type"), "application/json");
  EXPECT_NE(instruments.body.find("\"tank\""), std::string::npos) << instruments.body;
  const HttpReply metrics = http_get(port, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(http_get(port, "/").status, 404);  // the panel is off

  // A new address takes a restart: the server serves on where it is.
  std::ofstream(dir / "qm4170d.toml") << service_config(dir, sim.link(), "listen = \"127.0.0.1:1\"\n");
  kill(service.pid(), SIGHUP);
  EXPECT_TRUE(eventually([&] {
    return service.log().find("http: a changed [http] section takes a restart: still serving on http://127.0.0.1:" +
                              std::to_string(port) + "/ as before") != std::string::npos;
  })) << service.log();
  EXPECT_EQ(http_get(port, "/metrics").status, 200);

  HttpConnection stream(port, "GET", "/api/events");
  // The stream is open, its instrument's state sent, when the stop comes.
  ASSERT_TRUE(stream.read_until("event: state\n"));
  ASSERT_TRUE(stream.read_until("\"instrument\":\"tank\""));
  EXPECT_EQ(stream.parsed().header("content-type"), "text/event-stream");
  const int status = service.stop(SIGTERM, 2s);  // the service's stop bound
  ASSERT_TRUE(WIFEXITED(status)) << service.log();
  EXPECT_EQ(WEXITSTATUS(status), 0) << service.log();
}

}  // namespace
