#include "sinks/mqtt_security.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qm4170d {

namespace {

// "FILE: readable by others (mode 0644): chmod 600 FILE" for a file whose
// mode lets anyone but its owner read or write it; "" when it does not.
std::string shared_mode_problem(const std::string& path, mode_t mode) {
  const mode_t others = mode & 077;
  if (others == 0) return "";
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  const char* what = (others & 044) ? "readable" : "writable";
  return path + ": " + what + " by others (mode " + octal + "): chmod 600 " + path;
}

// Opens a secret's file, refusing it when others may read or write it.
int open_secret(const std::string& what, const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw MqttSecurityError(what + " " + path + ": " + std::strerror(errno));
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    const int error = errno;
    close(fd);
    throw MqttSecurityError(what + " " + path + ": " + std::strerror(error));
  }
  const std::string problem = shared_mode_problem(path, status.st_mode);
  if (!problem.empty()) {
    close(fd);
    throw MqttSecurityError(what + " " + problem);
  }
  return fd;
}

void require_readable(const std::string& what, const std::optional<std::string>& path) {
  if (path && access(path->c_str(), R_OK) != 0)
    throw MqttSecurityError(what + " " + *path + ": " + std::strerror(errno));
}

void check(int rc, const char* what) {
  if (rc != MOSQ_ERR_SUCCESS) throw MqttSecurityError(std::string("mqtt: ") + what + ": " + mosquitto_strerror(rc));
}

// An encrypted key is refused at connect rather than asked for on a terminal
// that a service has not got.
int no_key_passphrase(char*, int, int, void*) { return 0; }

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "localhost." ||
      (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0))
    return true;
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string broker_name(const MqttConfig& mqtt) {
  const bool v6 = mqtt.host.find(':') != std::string::npos;
  return (v6 ? "[" + mqtt.host + "]" : mqtt.host) + ":" + std::to_string(mqtt.port);
}

}  // namespace

std::optional<std::string> read_password(const MqttConfig& mqtt) {
  if (!mqtt.password_file) return std::nullopt;
  const std::string& path = *mqtt.password_file;
  const int fd = open_secret("mqtt: password_file", path);
  std::string text;
  char chunk[512];
  ssize_t n = 0;
  while (text.find('\n') == std::string::npos && (n = read(fd, chunk, sizeof chunk)) > 0)
    text.append(chunk, static_cast<std::size_t>(n));
  const int error = errno;
  close(fd);
  if (n < 0) throw MqttSecurityError("mqtt: password_file " + path + ": " + std::strerror(error));
  std::string password = text.substr(0, text.find('\n'));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) throw MqttSecurityError("mqtt: password_file " + path + ": its first line is empty");
  return password;
}

void apply_security(mosquitto* client, const MqttConfig& mqtt) {
  if (mqtt.password_file && !mqtt.username)
    throw MqttSecurityError("mqtt: password_file is set without username: a password needs its user name");
  if (mqtt.cert_file.has_value() != mqtt.key_file.has_value())
    throw MqttSecurityError(mqtt.cert_file
                                ? "mqtt: cert_file is set without key_file: a client certificate needs its key"
                                : "mqtt: key_file is set without cert_file: a key needs its certificate");
  if (mqtt.cert_file && !mqtt.ca_file)
    throw MqttSecurityError(
        "mqtt: cert_file is set without ca_file: a client certificate is for TLS, which needs the CA");

  if (mqtt.username) {
    const std::optional<std::string> password = read_password(mqtt);
    check(mosquitto_username_pw_set(client, mqtt.username->c_str(), password ? password->c_str() : nullptr),
          "the user name and password");
  }
  if (!mqtt.ca_file) return;
  require_readable("mqtt: ca_file", mqtt.ca_file);
  require_readable("mqtt: cert_file", mqtt.cert_file);
  if (mqtt.key_file) close(open_secret("mqtt: key_file", *mqtt.key_file));
  check(mosquitto_tls_set(client, mqtt.ca_file->c_str(), nullptr, mqtt.cert_file ? mqtt.cert_file->c_str() : nullptr,
                          mqtt.key_file ? mqtt.key_file->c_str() : nullptr, no_key_passphrase),
        "TLS");
  constexpr int kVerifyPeer = 1;  // OpenSSL's SSL_VERIFY_PEER
  check(mosquitto_tls_opts_set(client, kVerifyPeer, nullptr, nullptr), "TLS options");
  check(mosquitto_tls_insecure_set(client, false), "TLS host name check");
}

std::string plain_connection_warning(const MqttConfig& mqtt) {
  if (mqtt.ca_file || is_loopback(mqtt.host)) return "";
  return "mqtt: the connection to " + broker_name(mqtt) + " is plain TCP, not on this machine: readings" +
         (mqtt.username ? " and the password" : "") + " cross the network unencrypted; set ca_file for TLS";
}

std::string connection_failure_text(const MqttConfig& mqtt, int rc, bool connack, const std::string& last_log_error) {
  const std::string broker = broker_name(mqtt);
  if (connack) return broker + ": the broker refused the connection: " + mosquitto_connack_string(rc);
  if ((rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE) &&
      last_log_error.find("certificate verify failed") != std::string::npos)
    return broker + ": certificate verification failed: the broker's certificate is not signed by the CA in ca_file " +
           mqtt.ca_file.value_or("") + " (or names another host)";
  std::string text = broker + ": " + mosquitto_strerror(rc);
  if (!last_log_error.empty()) text += " (" + last_log_error + ")";
  return text;
}

}  // namespace qm4170d
