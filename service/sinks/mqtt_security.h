// The gateway's credentials and its TLS settings, checked before it connects.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "config.h"

struct mosquitto;

namespace qm4170d {

struct MqttSecurityError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The password from mqtt.password_file (its first line), refused when the
// file is readable or writable by others than its owner ("… is readable by
// others: chmod 600 …"); none without a password file. Never logged.
std::optional<std::string> read_password(const MqttConfig& mqtt);

// User name, password and TLS (a CA file, and a client certificate and key)
// set on the client before it connects; throws MqttSecurityError with what is wrong.
void apply_security(mosquitto* client, const MqttConfig& mqtt);

// A warning for a plain connection to a broker that is not on the loopback
// interface ("" when there is none to give).
std::string plain_connection_warning(const MqttConfig& mqtt);

}  // namespace qm4170d
