// What the gateway says to a broker, as topics and payloads: a reading, an
// instrument's availability, the gateway's status, and Home Assistant's
// discovery messages. Texts only, so that they are tested without a broker.
// Topic words (site, bus, instrument) hold only letters, digits, '-' and '_',
// as the configuration allows them.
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

// PREFIX/SITE/BUS/INSTRUMENT/QUANTITY with
// {"seq":12,"time":"2027-01-03T10:00:00.250Z","value":1.5,"unit":"mV","comparator":"GO","status":0};
// value null when the reading holds no number. Not retained.
MqttMessage reading_message(const MqttConfig& mqtt, const std::string& site, const Reading& reading);
// PREFIX/SITE/BUS/INSTRUMENT/availability: "online", "offline" (down) or "backoff", retained.
MqttMessage availability_message(const MqttConfig& mqtt, const std::string& site, const std::string& bus,
                                 const std::string& instrument, InstrumentState state);
// PREFIX/SITE/status: "online" (at every connect) or "offline" (the last will), retained.
MqttMessage gateway_status_message(const MqttConfig& mqtt, const std::string& site, bool online);
// None while mqtt.discovery is off; else one retained sensor config per
// instrument and quantity it reads, under
// DISCOVERY_PREFIX/sensor/qm4170d-SITE/INSTRUMENT_QUANTITY/config: its state
// topic, its availability (the instrument's and the gateway's, both needed;
// "backoff" counts as unavailable) and its device (one per instrument).
// The unit is known only from readings: a sensor's unit_of_measurement is
// that of its latest reading in `latest` (the store's newest per topic, when
// the caller has them), and left out when there is none or it is empty — the
// sink sends the configs again at each connect, with the units it has by then.
std::vector<MqttMessage> discovery_messages(const MqttConfig& mqtt, const Config& config,
                                            const std::vector<Reading>& latest = {});

}  // namespace qm4170d
