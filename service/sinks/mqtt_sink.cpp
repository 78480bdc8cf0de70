/*
 * Hands batches of readings to an MQTT broker and learns from its acknowledgements how far a batch
 * got. write() runs on its caller's thread, while the library's network thread, which the
 * constructor starts last, reports back through the static callbacks. They share the connection's
 * state and the batch's bookkeeping under mutex_, and changed_ wakes write(). write() publishes
 * with the mutex released, notes each message id in in_flight_ and waits until acknowledged() has
 * emptied it. A failure in the middle of a batch first keeps the unbroken run of acknowledged
 * readings for own_position(), then throws.
 */
#include "sinks/mqtt_sink.h"

#include <mosquitto.h>

#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

#include "log.h"
#include "sinks/mqtt_security.h"

namespace qm4170d {
namespace {

using namespace std::chrono_literals;

// How long a write waits for a connection in progress before it fails.
constexpr auto kConnectWait = 1s;

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

MqttSink::MqttSink(const SinkConfig& sink, const Config& config)
    : name_(sink.name),
      mqtt_(*sink.mqtt),
      site_(config.site),
      store_path_(config.store.path),
      broker_(mqtt_.host + ":" + std::to_string(mqtt_.port)),
      config_(config),
      why_not_connected_(broker_ + ": not connected yet") {
  init_library_once();
  for (const BusConfig& bus : config.buses)
    for (const InstrumentConfig& instrument : bus.instruments) policies_[instrument.name] = instrument.publish;

  // The library hands this back to the callbacks as self; true asks for a clean session, so the
  // broker keeps nothing for this client between connections.
  client_ = mosquitto_new(mqtt_.client_id.c_str(), true, this);
  if (!client_) throw SinkError("broker " + broker_ + ": cannot make a client");
  // A constructor that throws runs no destructor, so the catch below must free the client itself.
  // Credentials and the last will are part of connecting and have to be set before it.
  try {
    apply_security(client_, mqtt_);
    const MqttMessage will = gateway_status_message(mqtt_, site_, false);
    const int rc = mosquitto_will_set(client_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                      will.payload.data(), 1, will.retained);
    if (rc != MOSQ_ERR_SUCCESS) throw SinkError("broker " + broker_ + ": last will: " + mosquitto_strerror(rc));
  } catch (...) {
    mosquitto_destroy(client_);
    throw;
  }
  if (const std::string warning = plain_connection_warning(mqtt_); !warning.empty())
    log_warning("sink " + name_ + ": " + warning);
  mosquitto_connect_callback_set(client_, connected);
  mosquitto_disconnect_callback_set(client_, disconnected);
  mosquitto_publish_callback_set(client_, acknowledged);
  mosquitto_log_callback_set(client_, logged);
  mosquitto_max_inflight_messages_set(client_, static_cast<unsigned>(mqtt_.window));
  // Tried again after 1 s, doubling up to 10 s while the broker stays away.
  mosquitto_reconnect_delay_set(client_, 1, 10, true);
  // A broker that is away now is tried again by the network thread.
  mosquitto_connect_async(client_, mqtt_.host.c_str(), mqtt_.port, static_cast<int>(std::lround(mqtt_.keepalive_s)));
  mosquitto_loop_start(client_);
}

MqttSink::~MqttSink() {
  // The broker sends the last will only when a connection ends without a disconnect, so the
  // offline status is published here first. The disconnect must come before the loop's stop,
  // which, not being forced, waits for the network thread to end.
  announce(gateway_status_message(mqtt_, site_, false));
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

void MqttSink::connected(mosquitto*, void* self, int code) {
  auto& sink = *static_cast<MqttSink*>(self);
  if (code != 0) {
    sink.note_failure(connection_failure_text(sink.mqtt_, code, true, ""));
    return;
  }
  // Retained messages are said again at every connect: a broker without
  // persistence has forgotten them.
  sink.announce(gateway_status_message(sink.mqtt_, sink.site_, true));
  for (const MqttMessage& message : sink.discovery()) sink.announce(message);
  std::map<InstrumentKey, InstrumentState> availability;
  {
    // Copied under the lock and announced without it; discovery() above takes the mutex itself, so
    // it must not be held there either.
    std::lock_guard lock(sink.mutex_);
    availability = sink.availability_;
  }
  for (const auto& entry : availability)
    sink.announce(availability_message(sink.mqtt_, sink.site_, entry.first.first, entry.first.second, entry.second));
  {
    std::lock_guard lock(sink.mutex_);
    sink.connected_ = true;
    // A drop and a reconnect between two looks of write() would leave connected_ true; the count
    // gives them away. A batch begun in session 3 fails once this reaches 4.
    ++sink.sessions_;
  }
  sink.changed_.notify_all();
  log_info("sink " + sink.name_ + ": connected to broker " + sink.broker_);
}

void MqttSink::disconnected(mosquitto*, void* self, int code) {
  auto& sink = *static_cast<MqttSink*>(self);
  std::string last_log_error;
  {
    std::lock_guard lock(sink.mutex_);
    sink.connected_ = false;
    last_log_error = sink.last_log_error_;
  }
  sink.changed_.notify_all();
  // Code 0: this sink's own disconnect, at its end.
  if (code != 0) sink.note_failure(connection_failure_text(sink.mqtt_, code, false, last_log_error));
}

void MqttSink::logged(mosquitto*, void* self, int level, const char* line) {
  if (level != MOSQ_LOG_ERR) return;
  auto& sink = *static_cast<MqttSink*>(self);
  bool handshake_failed = false;
  {
    std::lock_guard lock(sink.mutex_);
    sink.last_log_error_ = line;
    handshake_failed = !sink.connected_ && std::string_view(line).starts_with("OpenSSL");
    sink.network_ended_ = sink.network_ended_ || handshake_failed;
  }
  // A failed TLS handshake ends the network thread without a disconnect to
  // tell of it: its log line does.
  if (handshake_failed) sink.note_failure(connection_failure_text(sink.mqtt_, MOSQ_ERR_TLS, false, line));
}

void MqttSink::note_failure(const std::string& why) {
  std::lock_guard lock(mutex_);
  why_not_connected_ = why;
}

std::vector<MqttMessage> MqttSink::discovery() {
  if (!mqtt_.discovery) return {};
  std::vector<Reading> latest;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : latest_) latest.push_back(entry.second);
  }
  return discovery_messages(mqtt_, config_, latest);
}

void MqttSink::remember_latest(const std::vector<Reading>& readings) {
  bool new_unit = false;
  {
    std::lock_guard lock(mutex_);
    for (const Reading& reading : readings) {
      const std::string topic = reading_message(mqtt_, site_, reading).topic;
      const auto known = latest_.find(topic);
      // A topic's first reading or a changed unit, say V to mV, has discovery published again; the
      // same unit does not.
      new_unit = new_unit || known == latest_.end() || known->second.unit != reading.unit;
      latest_[topic] = reading;
    }
  }
  // A sensor's unit is known once a reading brings it.
  if (new_unit)
    for (const MqttMessage& message : discovery()) announce(message);
}

void MqttSink::acknowledged(mosquitto*, void* self, int mid) {
  auto& sink = *static_cast<MqttSink*>(self);
  {
    std::lock_guard lock(sink.mutex_);
    const auto found = sink.in_flight_.find(mid);
    // Either the publish call has not yet given write() this id, or the message came from
    // announce(), which keeps none. write() looks in early_acks_ once it holds the lock again, so
    // nobody needs waking.
    if (found == sink.in_flight_.end()) {
      sink.early_acks_.insert(mid);
      return;
    }
    sink.acked_[found->second] = true;
    sink.in_flight_.erase(found);
  }
  sink.changed_.notify_all();
}

bool MqttSink::announce(const MqttMessage& message) {
  return mosquitto_publish(client_, nullptr, message.topic.c_str(), static_cast<int>(message.payload.size()),
                           message.payload.data(), 1, message.retained) == MOSQ_ERR_SUCCESS;
}

void MqttSink::publish_changed_availability() {
  for (const StateChange& state : store_->latest_states()) {
    const InstrumentKey key{state.bus, state.instrument};
    {
      std::lock_guard lock(mutex_);
      const auto known = availability_.find(key);
      // While disconnected nothing is sent and nothing noted, so a changed state still differs
      // from availability_ and goes out with a later write().
      if (!connected_ || (known != availability_.end() && known->second == state.state)) continue;
    }
    if (!announce(availability_message(mqtt_, site_, state.bus, state.instrument, state.state))) continue;
    std::lock_guard lock(mutex_);
    availability_[key] = state.state;
  }
}

// A reading is sent unless its policy says on_change and it equals the last one sent on its topic.
// An equal one waits for the heartbeat: with heartbeat_s 60 it is skipped 59999 ms after that
// message and sent at 60000 ms. Skipping leaves sent alone, so the time runs from the last
// message, not the last reading.
bool MqttSink::worth_sending(const Reading& reading, const std::string& topic,
                             std::map<std::string, Sent>& sent) const {
  const auto policy = policies_.find(reading.instrument);
  const Sent now{reading.value, reading.unit, reading.comparator, reading.status, reading.time_ms};
  const auto last = sent.find(topic);
  if (policy != policies_.end() && policy->second.on_change && last != sent.end()) {
    const Sent& before = last->second;
    const bool same = before.value == now.value && before.unit == now.unit && before.comparator == now.comparator &&
                      before.status == now.status;
    if (same && static_cast<double>(now.time_ms - before.time_ms) < policy->second.heartbeat_s * 1000.0) return false;
  }
  sent[topic] = now;
  return true;
}

std::optional<std::int64_t> MqttSink::own_position() {
  std::lock_guard lock(mutex_);
  return delivered_;
}

// Acknowledgements may come out of order, but a position can only name an unbroken run. With
// acked_ true, true, false, true the prefix is 2 and delivered_ the seq of readings[1]; the fourth
// counts once the third is acknowledged. A prefix of 0 leaves delivered_ as it was.
void MqttSink::advance_delivered(const std::vector<Reading>& readings) {
  while (acked_prefix_ < acked_.size() && acked_[acked_prefix_]) ++acked_prefix_;
  if (acked_prefix_ > 0) delivered_ = readings[acked_prefix_ - 1].seq;
}

void MqttSink::fail(const std::vector<Reading>& readings, const std::string& why) {
  advance_delivered(readings);
  throw SinkError(why);
}

void MqttSink::write(const std::vector<Reading>& readings) {
  try {
    if (!store_) store_ = std::make_unique<Store>(store_path_, site_);
    publish_changed_availability();
  } catch (const std::exception& error) {
    throw SinkError(std::string("the instruments' states: ") + error.what());
  }
  std::unique_lock lock(mutex_);
  if (std::exchange(network_ended_, false)) {
    // Tried again at the runner's pace, so that a broker's certificate put right is found.
    lock.unlock();
    // The stop joins the network thread, whose callbacks take mutex_: holding it here could block
    // both for good.
    mosquitto_loop_stop(client_, true);
    mosquitto_reconnect_async(client_);
    mosquitto_loop_start(client_);
    lock.lock();
  }
  if (!changed_.wait_for(lock, kConnectWait, [this] { return connected_; })) throw SinkError(why_not_connected_);
  const std::uint64_t session = sessions_;
  const auto still_connected = [&] { return connected_ && sessions_ == session; };
  // A broker that is connected and acknowledges nothing for this long is given up on.
  const auto silence = std::chrono::duration<double>(2 * mqtt_.keepalive_s);
  // Ids left by a failed batch would point at the wrong readings of this one, and the ids of
  // announcements gather in early_acks_.
  in_flight_.clear();
  early_acks_.clear();
  acked_.assign(readings.size(), false);
  acked_prefix_ = 0;
  // A working copy, so that a failed batch leaves last_sent_ as it was and its readings are judged
  // afresh when they return.
  std::map<std::string, Sent> sent = last_sent_;

  for (std::size_t i = 0; i < readings.size(); ++i) {
    const MqttMessage message = reading_message(mqtt_, site_, readings[i]);
    if (!worth_sending(readings[i], message.topic, sent)) {
      // A skipped reading counts as acknowledged, or the prefix would stop at it.
      acked_[i] = true;
      continue;
    }
    // Waits for a free place in the window: with a window of 10, ten unanswered messages hold back
    // the eleventh. A lost connection ends the wait too, so it is checked before room.
    const bool room = changed_.wait_for(lock, silence, [&] {
      return !still_connected() || in_flight_.size() < static_cast<std::size_t>(mqtt_.window);
    });
    if (!still_connected()) fail(readings, why_not_connected_);
    if (!room)
      fail(readings, broker_ + ": no acknowledgement for " + std::to_string(std::lround(silence.count())) + " s");
    // acknowledged() needs the mutex and may run before mid is known here; early_acks_ keeps such
    // an answer until the lock is back.
    lock.unlock();
    int mid = 0;
    const int rc = mosquitto_publish(client_, &mid, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                     message.payload.data(), 1, message.retained);
    lock.lock();
    if (rc != MOSQ_ERR_SUCCESS) fail(readings, broker_ + ": publishing: " + mosquitto_strerror(rc));
    if (early_acks_.erase(mid) > 0)
      acked_[i] = true;
    else
      in_flight_[mid] = i;
    advance_delivered(readings);
  }
  for (;;) {
    // Each acknowledgement starts the silence anew: with a keepalive of 60 s the broker has 120 s
    // for the next one, not for all that are left.
    const std::size_t waiting = in_flight_.size();
    if (waiting == 0) break;
    changed_.wait_for(lock, silence, [&] { return !still_connected() || in_flight_.size() < waiting; });
    if (!still_connected()) fail(readings, why_not_connected_);
    if (in_flight_.size() == waiting)
      fail(readings, broker_ + ": no acknowledgement for " + std::to_string(std::lround(silence.count())) + " s");
  }
  advance_delivered(readings);
  lock.unlock();
  last_sent_ = std::move(sent);
  remember_latest(readings);
}

}  // namespace qm4170d
