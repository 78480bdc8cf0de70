/*
 * Builds the topics and payloads for readings, availability, gateway status and Home Assistant
 * discovery, without any connection of its own. The topics grow from site_topic through
 * instrument_topic, and the discovery configs point at the same topics the other messages are
 * published on. Changing a topic's form therefore means keeping its publisher and sensor_config in
 * agreement.
 */
#include "sinks/mqtt_messages.h"

#include "instrument_poll.h"
#include "sinks/record_format.h"

namespace qm4170d {

namespace {

std::string site_topic(const MqttConfig& mqtt, const std::string& site) { return mqtt.prefix + "/" + site; }

std::string instrument_topic(const MqttConfig& mqtt, const std::string& site, const std::string& bus,
                             const std::string& instrument) {
  return site_topic(mqtt, site) + "/" + bus + "/" + instrument;
}

const char* availability_word(InstrumentState state) {
  switch (state) {
    case InstrumentState::kUp:
      return "online";
    case InstrumentState::kDown:
      return "offline";
    case InstrumentState::kBackoff:
      return "backoff";
  }
  // A value outside the enumerators counts as offline rather than as available.
  return "offline";
}

// The unit of the newest reading of this instrument's quantity, "" when none.
std::string latest_unit(const std::vector<Reading>& latest, const std::string& bus, const std::string& instrument,
                        const std::string& quantity) {
  const Reading* newest = nullptr;
  for (const Reading& reading : latest) {
    if (reading.bus != bus || reading.instrument != instrument || reading.quantity != quantity) continue;
    // Chooses by seq, not by position, so `latest` may come in any order.
    if (!newest || reading.seq > newest->seq) newest = &reading;
  }
  return newest ? newest->unit : "";
}

// Home Assistant takes any payload other than "online" and "offline" as no
// news; an instrument in backoff answers nothing, so it reads as offline.
constexpr const char* kInstrumentAvailable = "{{ 'online' if value == 'online' else 'offline' }}";

std::string sensor_config(const MqttConfig& mqtt, const std::string& site, const BusConfig& bus,
                          const InstrumentConfig& instrument, const std::string& quantity, const std::string& unit) {
  // The bus is left out, so an instrument moved to another bus keeps its identity in Home
  // Assistant while its topics change.
  const std::string instrument_id = "qm4170d/" + site + "/" + instrument.name;
  // The state topic must match the one reading_message builds, and value_json.value its "value"
  // field. json_string brings the quotes, which is why the literals around it have none.
  std::string json =
      "{\"name\":" + json_string(quantity) + ",\"unique_id\":" + json_string(instrument_id + "/" + quantity) +
      ",\"state_topic\":" + json_string(instrument_topic(mqtt, site, bus.name, instrument.name) + "/" + quantity) +
      ",\"value_template\":" + json_string("{{ value_json.value }}");
  // Left out when unknown, so the sensor is not announced with an empty unit.
  if (!unit.empty()) json += ",\"unit_of_measurement\":" + json_string(unit);
  // Only the topics of these two messages are used, so the kUp and true passed here do not matter.
  // Taking them from the publishing functions keeps both sides equal. The gateway's entry needs no
  // template, because its payloads are already Home Assistant's default words for availability.
  json += ",\"availability\":[{\"topic\":" +
          json_string(availability_message(mqtt, site, bus.name, instrument.name, InstrumentState::kUp).topic) +
          ",\"value_template\":" + json_string(kInstrumentAvailable) +
          "},{\"topic\":" + json_string(gateway_status_message(mqtt, site, true).topic) +
          "}],\"availability_mode\":\"all\",\"device\":{\"identifiers\":[" + json_string(instrument_id) +
          "],\"name\":" + json_string(instrument.name) + ",\"model\":\"QM4170\"}}";
  return json;
}

}  // namespace

MqttMessage reading_message(const MqttConfig& mqtt, const std::string& site, const Reading& r) {
  MqttMessage message;
  // Not marked retained: a subscriber that joins later waits for the next reading.
  message.topic = instrument_topic(mqtt, site, r.bus, r.instrument) + "/" + r.quantity;
  message.payload = "{\"seq\":" + std::to_string(r.seq) + ",\"time\":\"" + iso_time_ms(r.time_ms) +
                    "\",\"value\":" + json_number(r.value) + ",\"unit\":" + json_string(r.unit) +
                    ",\"comparator\":" + json_string(r.comparator) + ",\"status\":" + std::to_string(r.status) + "}";
  return message;
}

MqttMessage availability_message(const MqttConfig& mqtt, const std::string& site, const std::string& bus,
                                 const std::string& instrument, InstrumentState state) {
  // Retained, so a subscriber that connects between two state changes still learns the current
  // one.
  return {instrument_topic(mqtt, site, bus, instrument) + "/availability", availability_word(state), true};
}

MqttMessage gateway_status_message(const MqttConfig& mqtt, const std::string& site, bool online) {
  return {site_topic(mqtt, site) + "/status", online ? "online" : "offline", true};
}

std::vector<MqttMessage> discovery_messages(const MqttConfig& mqtt, const Config& config,
                                            const std::vector<Reading>& latest) {
  std::vector<MqttMessage> messages;
  if (!mqtt.discovery) return messages;
  // With prefix "homeassistant", site "lab", instrument "dmm1" and quantity "value", the topic is
  // homeassistant/sensor/qm4170d-lab/dmm1_value/config.
  const std::string node = mqtt.discovery_prefix + "/sensor/qm4170d-" + config.site + "/";
  for (const BusConfig& bus : config.buses) {
    for (const InstrumentConfig& instrument : bus.instruments) {
      // Each sensor searches the whole of `latest` for its unit, so the work grows with sensors
      // times readings.
      for (const std::string quantity : quantity_names(instrument)) {
        // Instrument names are unique on the site and no quantity's name ends
        // in another's after an '_': INSTRUMENT_QUANTITY names one sensor.
        messages.push_back({node + instrument.name + "_" + quantity + "/config",
                            sensor_config(mqtt, config.site, bus, instrument, quantity,
                                          latest_unit(latest, bus.name, instrument.name, quantity)),
                            true});
      }
    }
  }
  return messages;
}

}  // namespace qm4170d
