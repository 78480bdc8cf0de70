// UNBUILT: replaced by its helper's branch
#include <stdexcept>

#include "sinks/mqtt_messages.h"

namespace qm4170d {
MqttMessage reading_message(const MqttConfig&, const std::string&, const Reading&) {
  throw std::logic_error("unbuilt");
}
MqttMessage availability_message(const MqttConfig&, const std::string&, const std::string&, const std::string&,
                                 InstrumentState) {
  throw std::logic_error("unbuilt");
}
MqttMessage gateway_status_message(const MqttConfig&, const std::string&, bool) { throw std::logic_error("unbuilt"); }
std::vector<MqttMessage> discovery_messages(const MqttConfig&, const Config&) { throw std::logic_error("unbuilt"); }
}  // namespace qm4170d
