/*
 * Puts the configured user name, password and TLS files on a mosquitto client, and words the
 * warnings and errors about the connection. apply_security first refuses contradictory settings,
 * then sets the credentials, then TLS; it has to run before the client connects. Refusals,
 * including those of the secret files, leave here as MqttSecurityError.
 */
#include "sinks/mqtt_security.h"

#include <mosquitto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "secret_file.h"

namespace qm4170d {

namespace {

// The secret file's refusal as this sink's error.
template <class Read>
auto secret(Read&& read) {
  try {
    // Passes on whatever the callable returns, nothing included, so it serves both reading and
    // mere checking.
    return read();
  } catch (const SecretFileError& error) {
    throw MqttSecurityError(error.what());
  }
}

void require_readable(const std::string& what, const std::optional<std::string>& path) {
  // An unset path passes. Testing here names the file and the system's reason before the library
  // sees it.
  if (path && access(path->c_str(), R_OK) != 0)
    throw MqttSecurityError(what + " " + *path + ": " + std::strerror(errno));
}

void check(int rc, const char* what) {
  if (rc != MOSQ_ERR_SUCCESS) throw MqttSecurityError(std::string("mqtt: ") + what + ": " + mosquitto_strerror(rc));
}

// An encrypted key is refused at connect rather than asked for on a terminal
// that a service has not got.
int no_key_passphrase(char*, int, int, void*) { return 0; }

std::string broker_name(const MqttConfig& mqtt) {
  // A colon in the host means an IPv6 address; the brackets keep the port apart, so "::1" with
  // 1883 becomes "[::1]:1883".
  const bool v6 = mqtt.host.find(':') != std::string::npos;
  return (v6 ? "[" + mqtt.host + "]" : mqtt.host) + ":" + std::to_string(mqtt.port);
}

}  // namespace

std::optional<std::string> read_password(const MqttConfig& mqtt) {
  if (!mqtt.password_file) return std::nullopt;
  return secret([&] { return read_secret_file("mqtt: password_file", *mqtt.password_file); });
}

void apply_security(mosquitto* client, const MqttConfig& mqtt) {
  // These checks come before any call on the client, so a contradictory configuration leaves it
  // untouched.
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
    // Held in a local so that the pointer stays valid during the call; without a password file,
    // the user name goes alone.
    const std::optional<std::string> password = read_password(mqtt);
    check(mosquitto_username_pw_set(client, mqtt.username->c_str(), password ? password->c_str() : nullptr),
          "the user name and password");
  }
  // Without a CA the connection stays plain TCP. The checks above have already refused a
  // certificate or key here, so neither is silently ignored.
  if (!mqtt.ca_file) return;
  require_readable("mqtt: ca_file", mqtt.ca_file);
  require_readable("mqtt: cert_file", mqtt.cert_file);
  // The key is a secret and must be its owner's alone; the certificates need only be readable.
  if (mqtt.key_file) secret([&] { check_secret_file("mqtt: key_file", *mqtt.key_file); });
  check(mosquitto_tls_set(client, mqtt.ca_file->c_str(), nullptr, mqtt.cert_file ? mqtt.cert_file->c_str() : nullptr,
                          mqtt.key_file ? mqtt.key_file->c_str() : nullptr, no_key_passphrase),
        "TLS");
  constexpr int kVerifyPeer = 1;  // OpenSSL's SSL_VERIFY_PEER
  // The null version and ciphers keep the library's defaults.
  check(mosquitto_tls_opts_set(client, kVerifyPeer, nullptr, nullptr), "TLS options");
  check(mosquitto_tls_insecure_set(client, false), "TLS host name check");
}

std::string plain_connection_warning(const MqttConfig& mqtt) {
  if (mqtt.ca_file || is_loopback_host(mqtt.host)) return "";
  return "mqtt: the connection to " + broker_name(mqtt) + " is plain TCP, not on this machine: readings" +
         (mqtt.username ? " and the password" : "") + " cross the network unencrypted; set ca_file for TLS";
}

std::string connection_failure_text(const MqttConfig& mqtt, int rc, bool connack, const std::string& last_log_error) {
  const std::string broker = broker_name(mqtt);
  // Comes first because a CONNACK code is numbered separately from the library's own errors: the
  // same rc would mean something else to mosquitto_strerror.
  if (connack) return broker + ": the broker refused the connection: " + mosquitto_connack_string(rc);
  // The return code tells only that TLS failed; the logged OpenSSL text is what singles out the
  // certificate.
  if ((rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE) &&
      last_log_error.find("certificate verify failed") != std::string::npos)
    return broker + ": certificate verification failed: the broker's certificate is not signed by the CA in ca_file " +
           mqtt.ca_file.value_or("") + " (or names another host)";
  std::string text = broker + ": " + mosquitto_strerror(rc);
  if (!last_log_error.empty()) text += " (" + last_log_error + ")";
  return text;
}

}  // namespace qm4170d
