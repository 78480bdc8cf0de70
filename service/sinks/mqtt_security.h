// The gateway's credentials and its TLS settings, checked before it connects.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "config.h"

struct mosquitto;

namespace qm4170d {

// What() names the file or the setting that is wrong, never a secret.
struct MqttSecurityError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The password from mqtt.password_file (its first line, without its line
// break), refused when the file is missing, empty, or readable or writable by
// others than its owner ("FILE: readable by others (mode 0644): chmod 600
// FILE"); none without a password file. Never logged.
std::optional<std::string> read_password(const MqttConfig& mqtt);

// User name and password (read_password), and TLS with the broker's
// certificate verified against ca_file (its host name too), with a client
// certificate and key when both are given, set on the client before it
// connects. Refuses a password without a user name, a certificate without
// its key (or the reverse), a client certificate without ca_file, a file it
// cannot read and a key file that others can read (MqttSecurityError).
void apply_security(mosquitto* client, const MqttConfig& mqtt);

// A warning for a plain connection to a broker that is not on the loopback
// interface (localhost, 127.0.0.0/8, ::1); "" with TLS or on loopback.
std::string plain_connection_warning(const MqttConfig& mqtt);

// libmosquitto gives a failed TLS handshake as MOSQ_ERR_TLS ("A TLS error
// occurred.") and OpenSSL's reason only through its log callback, as an
// MOSQ_LOG_ERR line ("OpenSSL Error[0]: error:0A000086:SSL
// routines::certificate verify failed"). This is the failure of a connection
// (rc from mosquitto_connect or the loop, or a CONNACK code when `connack`)
// as a text for the service's log, given the last error line the client's
// log callback saw (or ""): "HOST:PORT: certificate verification failed: the
// broker's certificate is not signed by the CA in ca_file FILE" for an
// unknown CA.
std::string connection_failure_text(const MqttConfig& mqtt, int rc, bool connack, const std::string& last_log_error);

}  // namespace qm4170d
