// Publishes the store's readings to an MQTT broker at QoS 1. The store is the
// queue: a reading is published only while the broker is connected, at most
// `window` wait for their acknowledgement at once, and a batch counts as
// delivered only once the broker has acknowledged each of its messages. A
// disconnect fails the write, and the runner publishes again from the last
// reading acknowledged: at least once, the payload's seq telling a repeat.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "readings.h"
#include "sinks/mqtt_messages.h"
#include "sinks/sink.h"
#include "store.h"

struct mosquitto;

namespace qm4170d {

class MqttSink : public Sink {
 public:
  // Connects in the background at once (throws MqttSecurityError on
  // credentials or TLS settings that cannot be used).
  MqttSink(const SinkConfig& sink, const Config& config);
  ~MqttSink() override;  // "offline", then a clean disconnect
  MqttSink(const MqttSink&) = delete;
  MqttSink& operator=(const MqttSink&) = delete;

  // The last reading of this run that the broker acknowledged, with all before it.
  std::optional<std::int64_t> own_position() override;
  void write(const std::vector<Reading>& readings) override;

 private:
  // What was last published on a topic, for publishing on change.
  struct Sent {
    std::optional<double> value;
    std::string unit;
    std::string comparator;
    int status = 0;
    std::int64_t time_ms = 0;
  };
  using InstrumentKey = std::pair<std::string, std::string>;  // bus, instrument

  static void connected(mosquitto*, void* self, int code);
  static void disconnected(mosquitto*, void* self, int code);
  static void acknowledged(mosquitto*, void* self, int mid);
  static void logged(mosquitto*, void* self, int level, const char* line);
  // Keeps a connection's failure for the write it fails; the runner tells it.
  void note_failure(const std::string& why);
  // Home Assistant's configs with the units known so far; none without discovery.
  std::vector<MqttMessage> discovery();
  // The batch's last reading per topic, kept for discovery's units.
  void remember_latest(const std::vector<Reading>& readings);

  // Fire and forget at QoS 1: the status, availability and discovery, all
  // retained and published again at every connect.
  bool announce(const MqttMessage& message);
  void publish_changed_availability();
  bool worth_sending(const Reading& reading, const std::string& topic, std::map<std::string, Sent>& sent) const;
  // The batch's acknowledged prefix as own_position; mutex_ held.
  void advance_delivered(const std::vector<Reading>& readings);
  [[noreturn]] void fail(const std::vector<Reading>& readings, const std::string& why);

  std::string name_;
  MqttConfig mqtt_;
  std::string site_;
  std::string store_path_;
  std::string broker_;  // "HOST:PORT", in messages
  Config config_;
  std::map<std::string, PublishPolicy> policies_;  // by instrument
  std::unique_ptr<Store> store_;                   // opened by the first write, on the runner's thread
  std::map<std::string, Sent> last_sent_;          // by topic, of acknowledged batches
  mosquitto* client_ = nullptr;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  std::uint64_t sessions_ = 0;  // connects so far: a batch is delivered within one
  std::string why_not_connected_;
  std::string last_log_error_;                             // the client library's last error line
  bool network_ended_ = false;                             // by a failed TLS handshake
  std::map<std::string, Reading> latest_;                  // by topic
  std::map<InstrumentKey, InstrumentState> availability_;  // as last published
  std::map<int, std::size_t> in_flight_;                   // message id: its reading's index in the batch
  std::set<int> early_acks_;                               // acknowledged before their publish call returned
  std::vector<bool> acked_;                                // the batch's readings, delivered or skipped
  std::size_t acked_prefix_ = 0;
  std::optional<std::int64_t> delivered_;
};

}  // namespace qm4170d
