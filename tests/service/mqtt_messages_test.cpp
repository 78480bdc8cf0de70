/*
 * Checks topic, payload and retained flag of the MQTT messages built for readings, instrument
 * availability, gateway status and Home Assistant discovery. The functions under test are called
 * directly with a configuration and values, so no broker or connection takes part. Payloads are
 * compared as exact text, which fixes the order of the JSON keys and the form of the numbers. The
 * discovery test also asks the reading and availability functions for their topics and looks for
 * these in the discovery payloads, so that a sensor cannot be announced on a topic where nothing
 * is published.
 */
#include "sinks/mqtt_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace qm4170d {
namespace {

constexpr std::int64_t kTen = 1830506400000;  // 2028-01-03T10:00:00.000Z

// The site is not part of a reading; the message functions take it as an argument. The fixed seq
// 12 is the higher one in the discovery test, where an older reading gets 3.
Reading reading(std::string quantity, std::optional<double> value, std::string unit, std::string comparator,
                int status) {
  Reading r;
  r.seq = 12;
  // The extra 250 ms must show up as .250 in the payload's time, so a loss of the milliseconds is
  // noticed.
  r.time_ms = kTen + 250;
  r.bus = "line-1";
  r.instrument = "oven_2";
  r.quantity = std::move(quantity);
  r.value = value;
  r.unit = std::move(unit);
  r.comparator = std::move(comparator);
  r.status = status;
  return r;
}

TEST(MqttMessages, ReadingTopicAndPayload) {
  MqttConfig mqtt;
  MqttConfig prefixed;
  prefixed.prefix = "plant/north";
  // Each row points to one of the two configurations above, which must outlive the table. The
  // values cover the forms a number can take: 3.0 is written as 3, 1e21 keeps its exponent, 0.1 +
  // 0.2 needs 17 digits, and NaN and infinity, for which JSON has no number, become null while the
  // status stays 0.
  const struct Case {
    const MqttConfig* mqtt;
    Reading reading;
    std::string topic;
    std::string payload;
  } cases[] = {
      {&mqtt, reading("value", 1.5, "mV", "GO", 0), "qm4170/site-a/line-1/oven_2/value",
       R"({"seq":12,"time":"2028-01-03T10:00:00.250Z","value":1.5,"unit":"mV","comparator":"GO","status":0})"},
      // the shortest text that reads back as the same double
      {&mqtt, reading("peak_max", 0.1 + 0.2, "degC", "", 0), "qm4170/site-a/line-1/oven_2/peak_max",
       R"({"seq":12,"time":"2028-01-03T10:00:00.250Z","value":0.30000000000000004,"unit":"degC","comparator":"","status":0})"},
      {&mqtt, reading("tare", -2e-7, "kg", "", 0), "qm4170/site-a/line-1/oven_2/tare",
       R"({"seq":12,"time":"2028-01-03T10:00:00.250Z","value":-2e-07,"unit":"kg","comparator":"","status":0})"},
      // no number in the answer, or a failed poll: null, with its status
      {&mqtt, reading("value", std::nullopt, "", "", -7), "qm4170/site-a/line-1/oven_2/value",
       R"({"seq":12,"time":"2028-01-03T10:00:00.250Z","value":null,"unit":"","comparator":"","status":-7})"},
      {&mqtt, reading("value", NAN, "mV", "HI", 0), "qm4170/site-a/line-1/oven_2/value",
       R"({"seq":12,"time":"2028-01-03T10:00:00.250Z","value":null,"unit":"mV","comparator":"HI","status":0})"},
      {&mqtt, reading("value", INFINITY, "mV", "HI", 0), "qm4170/site-a/line-1/oven_2/value",
       R"({"seq":12,"time":"2028-01-03T10:00:00.250Z","value":null,"unit":"mV","comparator":"HI","status":0})"},
      // a unit with a quote and a backslash stays one JSON string
      {&mqtt, reading("value", 3.0, "in\"\\", "", 0), "qm4170/site-a/line-1/oven_2/value",
       R"({"seq":12,"time":"2028-01-03T10:00:00.250Z","value":3,"unit":"in\"\\","comparator":"","status":0})"},
      {&prefixed, reading("value", 1e21, "mV", "LO", 0), "plant/north/site-a/line-1/oven_2/value",
       R"({"seq":12,"time":"2028-01-03T10:00:00.250Z","value":1e+21,"unit":"mV","comparator":"LO","status":0})"},
  };
  for (const Case& c : cases) {
    const MqttMessage message = reading_message(*c.mqtt, "site-a", c.reading);
    EXPECT_EQ(message.topic, c.topic);
    EXPECT_EQ(message.payload, c.payload);
    // A retained reading would be handed to each new subscriber as if it had just been taken.
    EXPECT_FALSE(message.retained) << c.topic;
  }
}

// The broker keeps the last retained message of a topic, so a client that subscribes later learns
// the state at once instead of at the next change.
TEST(MqttMessages, AvailabilityAndStatusAreRetained) {
  MqttConfig mqtt;
  const struct Case {
    InstrumentState state;
    const char* payload;
  } cases[] = {
      {InstrumentState::kUp, "online"}, {InstrumentState::kDown, "offline"}, {InstrumentState::kBackoff, "backoff"}};
  for (const Case& c : cases) {
    const MqttMessage message = availability_message(mqtt, "site-a", "line-1", "oven_2", c.state);
    EXPECT_EQ(message.topic, "qm4170/site-a/line-1/oven_2/availability");
    EXPECT_EQ(message.payload, c.payload);
    EXPECT_TRUE(message.retained);
  }
  // The gateway's own status topic has neither bus nor instrument in it and knows two states,
  // while an instrument has a third, backoff.
  for (bool online : {true, false}) {
    const MqttMessage message = gateway_status_message(mqtt, "site-a", online);
    EXPECT_EQ(message.topic, "qm4170/site-a/status");
    EXPECT_EQ(message.payload, online ? "online" : "offline");
    EXPECT_TRUE(message.retained);
  }
}

// The reads are chosen so that quantities and sensors do not map one to one: kMeasurement and
// kComparator each give a sensor "value", and kPeak gives three, peak_min, peak_max and peak_diff.
// Two reads for each instrument thus make 2 + 4 = 6 sensors.
Config two_instruments() {
  Config config;
  config.site = "site-a";
  BusConfig bus;
  bus.name = "line-1";
  InstrumentConfig oven;
  oven.name = "oven_2";
  oven.reads = {Quantity::kMeasurement, Quantity::kTare};
  InstrumentConfig press;
  press.name = "press";
  press.reads = {Quantity::kComparator, Quantity::kPeak};
  bus.instruments = {oven, press};
  config.buses = {bus};
  return config;
}

TEST(MqttMessages, DiscoveryIsOffByDefault) {
  // A default MqttConfig has discovery off, so even a configuration with instruments gives no
  // message.
  EXPECT_TRUE(discovery_messages(MqttConfig{}, two_instruments()).empty());
}

// Home Assistant's MQTT sensor: state_topic is required; the unique_id and
// device put it in the device registry; availability as a list of topics,
// all of which must say "online"; unit_of_measurement makes it numeric.
TEST(MqttMessages, DiscoveryConfigHoldsWhatASensorNeeds) {
  MqttConfig mqtt;
  mqtt.discovery = true;
  mqtt.discovery_prefix = "ha";
  // Two readings of the same quantity with different units: the sensor must take mV from the newer
  // one, seq 12, and not V from this one. The tare reading has an empty unit, which must count as
  // no unit.
  Reading older = reading("value", 1.0, "V", "", 0);
  older.seq = 3;
  const std::vector<Reading> latest = {older, reading("value", 1.0, "mV", "", 0), reading("tare", 1.0, "", "", 0)};
  const std::vector<MqttMessage> messages = discovery_messages(mqtt, two_instruments(), latest);

  // Stops the test here if the list is empty, because messages[0] would then be out of bounds.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].topic, "ha/sensor/qm4170d-site-a/oven_2_value/config");
  EXPECT_TRUE(messages[0].retained);
  // One payload is compared in full; the loop below checks the parts that vary in the others. The
  // availability template turns every word but "online" into "offline", since an instrument's
  // topic can also say "backoff", which Home Assistant does not know as an availability.
  EXPECT_EQ(messages[0].payload,
            R"({"name":"value","unique_id":"qm4170d/site-a/oven_2/value",)"
            R"("state_topic":"qm4170/site-a/line-1/oven_2/value","value_template":"{{ value_json.value }}",)"
            R"("unit_of_measurement":"mV",)"
            R"("availability":[{"topic":"qm4170/site-a/line-1/oven_2/availability",)"
            R"("value_template":"{{ 'online' if value == 'online' else 'offline' }}"},)"
            R"({"topic":"qm4170/site-a/status"}],"availability_mode":"all",)"
            R"("device":{"identifiers":["qm4170d/site-a/oven_2"],"name":"oven_2","model":"QM4170"}})");

  // One sensor per instrument and quantity, each reading the topic its
  // readings go to, each with an id of its own; no unit where none is known.
  const struct Expected {
    const char* instrument;
    const char* quantity;
    bool with_unit;
  } expected[] = {{"oven_2", "value", true},    {"oven_2", "tare", false},    {"press", "value", false},
                  {"press", "peak_min", false}, {"press", "peak_max", false}, {"press", "peak_diff", false}};
  // Must hold before the loop, which uses the index of a message for expected[] too.
  ASSERT_EQ(messages.size(), std::size(expected));
  std::set<std::string> ids;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Expected& e = expected[i];
    const MqttMessage& message = messages[i];
    const std::string object = std::string(e.instrument) + "_" + e.quantity;
    EXPECT_EQ(message.topic, "ha/sensor/qm4170d-site-a/" + object + "/config");
    Reading r = reading(e.quantity, 1.0, "", "", 0);
    // The helper always fills in oven_2, so the instrument is replaced before the topic is built.
    r.instrument = e.instrument;
    const std::string state_topic = reading_message(mqtt, "site-a", r).topic;
    EXPECT_NE(message.payload.find("\"state_topic\":\"" + state_topic + "\""), std::string::npos) << object;
    const std::string availability =
        availability_message(mqtt, "site-a", "line-1", e.instrument, InstrumentState::kUp).topic;
    EXPECT_NE(message.payload.find("\"availability\":[{\"topic\":\"" + availability + "\""), std::string::npos)
        << object;
    EXPECT_EQ(message.payload.find("unit_of_measurement") != std::string::npos, e.with_unit) << object;
    ids.insert(message.payload.substr(message.payload.find("\"unique_id\":")));
  }
  EXPECT_EQ(ids.size(), messages.size());
}

}  // namespace
}  // namespace qm4170d
