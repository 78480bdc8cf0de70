// What the gateway says to a broker, as topics and payloads: a reading, an
// instrument's availability, the gateway's status, and Home Assistant's
// discovery messages. Texts only, so that they are tested without a broker.
#pragma once

#include <string>
#include <vector>

#include "config.h"
#include "readings.h"

namespace qm4170d {

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
};

// PREFIX/SITE/BUS/INSTRUMENT/QUANTITY with {"seq", "time", "value", "unit",
// "comparator", "status"}; value null when the reading holds no number.
MqttMessage reading_message(const MqttConfig& mqtt, const std::string& site, const Reading& reading);
// PREFIX/SITE/BUS/INSTRUMENT/availability: "online", "offline" (down) or "backoff", retained.
MqttMessage availability_message(const MqttConfig& mqtt, const std::string& site, const std::string& bus,
                                 const std::string& instrument, InstrumentState state);
// PREFIX/SITE/status: "online" (at every connect) or "offline" (the last will), retained.
MqttMessage gateway_status_message(const MqttConfig& mqtt, const std::string& site, bool online);
// One retained sensor config per instrument and quantity it reads, under
// DISCOVERY_PREFIX/sensor/...: its state topic, unit, availability.
std::vector<MqttMessage> discovery_messages(const MqttConfig& mqtt, const Config& config);

}  // namespace qm4170d
