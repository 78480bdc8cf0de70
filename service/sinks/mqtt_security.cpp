// UNBUILT: replaced by its helper's branch
#include <stdexcept>

#include "sinks/mqtt_security.h"

namespace qm4170d {
std::optional<std::string> read_password(const MqttConfig&) { throw std::logic_error("unbuilt"); }
void apply_security(mosquitto*, const MqttConfig&) { throw std::logic_error("unbuilt"); }
std::string plain_connection_warning(const MqttConfig&) { throw std::logic_error("unbuilt"); }
}  // namespace qm4170d
