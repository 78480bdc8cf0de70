// The mqtt sink as a plant sees it: qm4170d of this build against simulators,
// publishing to a mosquitto of the test's own, read by a subscriber of the
// test's own; the broker stopped and started again, the service killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "mosquitto_broker.h"
#include "sim_command.h"
#include "service_process.h"
#include "sim_process.h"
#include "sinks/mqtt_sink.h"
#include "sinks/record_format.h"
#include "store.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qm4170::testing::eventually;
using qm4170::testing::MosquittoBroker;
using qm4170::testing::read_file;
using qm4170::testing::ScratchDirectory;
using qm4170::testing::SimProcess;

// Two fixtures drive the mqtt sink against a real broker: one builds the sink inside the test
// process and hands it readings, the other starts the whole gateway against a simulator and lets
// readings pass through store, sink and broker. A Subscriber gathers on its network thread what
// the broker delivers, and the tests poll that record with eventually(), since delivery is
// asynchronous. The gateway tests take the store as the truth: seqs read from it say which
// readings must have arrived. Subscribers that count readings connect before these are written,
// because readings are not retained and a late subscriber would miss them.
constexpr const char* kSite = "mq-site";
// Goes into the gateway's configuration and into the check on repeats in
// expect_every_seq_in_order, so the two cannot drift apart.
constexpr int kWindow = 8;

struct Message {
  std::string topic;
  std::string payload;
  bool retained = false;
};

// A field of a flat JSON object as its text ("12", "\"bar\"", "null").
std::optional<std::string> field(const std::string& json, const std::string& key) {
  // The quotes belong to the search, so that a key is not found inside a longer one. From
  // {"seq":12,"unit":"kg"} the key seq gives 12 and the key unit gives "kg" with its quotes kept,
  // which is the form json_string() results are compared with.
  const std::size_t at = json.find("\"" + key + "\"");
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = json.find(':', at) + 1;
  while (json[start] == ' ') ++start;
  std::size_t end = start;
  // A string runs to its closing quote, so a comma or brace inside it does not end it; other
  // values stop at a comma, brace or space.
  if (json[start] == '"') {
    end = json.find('"', start + 1) + 1;
  } else {
    while (end < json.size() && json[end] != ',' && json[end] != '}' && json[end] != ' ') ++end;
  }
  return json.substr(start, end - start);
}

// A payload without a seq gives -1, which no stored reading is looked up by; a seq that is not a
// number makes std::stoll throw.
std::int64_t seq_of(const Message& message) { return std::stoll(field(message.payload, "seq").value_or("-1")); }

// A libmosquitto client subscribed to a topic at QoS 1; with an id, its
// session is persistent (clean session false) and it reconnects by itself.
class Subscriber {
 public:
  explicit Subscriber(int port, const std::string& topic, const std::string& id = "") : topic_(topic) {
    // A function-local static, so the library is initialised once per process however many
    // subscribers the tests create.
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
    // Without an id the library must make one up, which it allows only for a clean session; both
    // arguments therefore hang on the same condition. `this` comes back to the callbacks as
    // `self`, so the object must not move, hence the deleted copies.
    client_ = mosquitto_new(id.empty() ? nullptr : id.c_str(), id.empty(), this);
    mosquitto_connect_callback_set(client_, [](mosquitto* client, void* self, int code) {
      // Subscribing here and not once after connecting repeats the subscription at each
      // reconnection, also to a broker that has forgotten the session.
      if (code == 0) mosquitto_subscribe(client, nullptr, static_cast<Subscriber*>(self)->topic_.c_str(), 1);
    });
    // Being connected is not enough: a message published before the broker has taken the
    // subscription would be missed, so the constructor waits for this acknowledgement.
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
      auto& subscriber = *static_cast<Subscriber*>(self);
      std::lock_guard lock(subscriber.mutex_);
      subscriber.subscribed_ = true;
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* message) {
      auto& subscriber = *static_cast<Subscriber*>(self);
      std::lock_guard lock(subscriber.mutex_);
      // The library frees the message after the callback returns, so topic and payload are copied.
      // The payload is not null-terminated and needs its length.
      subscriber.messages_.push_back(
          {message->topic,
           std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)),
           message->retain});
    });
    // A constant 1 s between attempts, without exponential growth, so that a restarted broker is
    // found again quickly.
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    mosquitto_connect(client_, "127.0.0.1", port, 5);
    // Starts the network thread that runs the callbacks. From here on, subscribed_ and messages_
    // are shared between threads and touched only under mutex_.
    mosquitto_loop_start(client_);
    if (!eventually([&] {
          std::lock_guard lock(mutex_);
          return subscribed_;
        }))
      throw std::runtime_error("the subscription was not acknowledged");
  }
  ~Subscriber() {
    // The order matters: an unforced loop_stop waits for the network thread to finish, which it
    // does only after a disconnect, and the client may be destroyed only when no thread uses it.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Returns a copy, so a caller can walk it without the lock while further messages arrive.
  std::vector<Message> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The last payload on `topic`; "" when none came.
  std::string last(const std::string& topic) {
    std::lock_guard lock(mutex_);
    // Searched from the back, as the same topic may have had several payloads, such as online,
    // then offline, then online again.
    for (auto message = messages_.rbegin(); message != messages_.rend(); ++message)
      if (message->topic == topic) return message->payload;
    return "";
  }
  // The seqs of the readings received, in their order of arrival.
  std::vector<std::int64_t> reading_seqs() {
    std::vector<std::int64_t> seqs;
    // Readings are told from the rest by their opening brace: availability and status payloads are
    // bare words, and an availability topic matches the same five-level filter as a reading's.
    for (const Message& message : messages())
      if (!message.payload.empty() && message.payload.front() == '{') seqs.push_back(seq_of(message));
    return seqs;
  }

 private:
  std::string topic_;
  mosquitto* client_ = nullptr;
  std::mutex mutex_;
  bool subscribed_ = false;
  std::vector<Message> messages_;
};

// qm4170d on DIR/qm4170d.toml.
struct Gateway : qm4170::testing::ServiceProcess {
  explicit Gateway(const ScratchDirectory& dir) : ServiceProcess(dir, dir / "qm4170d.toml") {}
};

// One bus of two instruments on `sim`, and an mqtt sink to the broker on `port`.
std::string configuration(const ScratchDirectory& dir, const std::string& device, int port,
                          const std::string& site = kSite) {
  std::ostringstream text;
  text << "site = \"" << site << "\"\n[store]\npath = \"" << dir / "store.db"
       << "\"\n"
       << "[[bus]]\nname = \"bus1\"\ndevice = \"" << device << "\"\ntimeout = \"0.2s\"\n";
  // The third character of the address names the instrument: "0:1" becomes i1 and "0:2" becomes
  // i2, the names that availability_topic() is called with.
  for (const char* address : {"0:1", "0:2"})
    text << "[[bus.instrument]]\nname = \"i" << address[2] << "\"\naddress = \"" << address
         << "\"\ninterval = \"0.1s\"\n";
  text << "[[sink]]\nname = \"broker\"\ntype = \"mqtt\"\nport = " << port
       << "\nkeepalive = \"5s\"\nwindow = " << kWindow << "\n";
  return text.str();
}

// Opens the store anew at each call, beside a gateway that may be writing to it, so the result is
// a snapshot that can already be behind.
std::vector<qm4170d::Reading> stored_readings(const ScratchDirectory& dir) {
  qm4170d::Store store(dir / "store.db", kSite);
  return store.readings_after(0, 10'000'000);
}

std::int64_t newest_stored(const ScratchDirectory& dir) { return qm4170d::Store(dir / "store.db", kSite).newest_seq(); }

const std::string kStatus = std::string("qm4170/") + kSite + "/status";

std::string availability_topic(const char* instrument) {
  return std::string("qm4170/") + kSite + "/bus1/" + instrument + "/availability";
}

// Every seq from 1 to `through` arrived; the first arrivals in order; each
// repeat was of a reading within the window of the newest sent before it.
void expect_every_seq_in_order(const std::vector<std::int64_t>& arrivals, std::int64_t through) {
  std::int64_t newest = 0;
  for (const std::int64_t seq : arrivals) {
    if (seq == newest + 1) {
      newest = seq;
    } else {
      ASSERT_LE(seq, newest) << "seq " << seq << " arrived before " << newest + 1;
      EXPECT_GT(seq, newest - kWindow) << "a repeat of seq " << seq << ", acknowledged long before";
    }
  }
  EXPECT_GE(newest, through);
}

// The newest seq a subscriber has received; 0 before any.
std::int64_t newest_arrived(Subscriber& subscriber) {
  const std::vector<std::int64_t> seqs = subscriber.reading_seqs();
  // The maximum and not the last element, since a repeat after a reconnection can arrive behind a
  // higher seq.
  return seqs.empty() ? 0 : *std::max_element(seqs.begin(), seqs.end());
}

// A broker of the test's own and a scratch directory.
class BrokerTest : public ::testing::Test {
 protected:
  // Declared before the broker that works in it: members are built in this order and destroyed in
  // reverse, so the directory outlasts the broker.
  ScratchDirectory broker_dir;
  MosquittoBroker broker{broker_dir / "", "", true};  // with its persistence
  ScratchDirectory dir;
};

// And a simulator of two instruments with a gateway's configuration for them.
class Mqtt : public BrokerTest {
 protected:
  void SetUp() override {
    // The workers that a killed gateway leaves become this test's.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // test starts a gateway on it. The simulator, being a member, already runs and has its link.
    std::ofstream(dir / "qm4170d.toml") << configuration(dir, sim.link(), broker.port());
  }

  SimProcess sim{{"--instruments", "0:1,0:2"}};
};

// The sink in this process, writing what a test hands it; instrument "calm"
// is published on change with a 10 s heartbeat, "busy" every reading.
class MqttSinkTest : public BrokerTest {
 protected:
  // Only fills in the configuration; each test constructs the sink itself and can first change
  // options such as discovery, port or CA file.
  void SetUp() override {
    config.site = kSite;
    config.store.path = dir / "store.db";
    qm4170d::BusConfig bus;
    bus.name = "bus1";
    bus.instruments.resize(2);
    bus.instruments[0].name = "calm";
    // On change, with the heartbeat in seconds; "busy" keeps the defaults.
    bus.instruments[0].publish = {true, 10};
    bus.instruments[1].name = "busy";
    config.buses.push_back(bus);
    sink.name = "broker";
    sink.kind = qm4170d::SinkKind::kMqtt;
    sink.mqtt.emplace();
    sink.mqtt->port = broker.port();
    sink.mqtt->client_id = "in-process";
    // The tests commit instrument states through this store, and the sink finds the same file by
    // the path in config.
    store = std::make_unique<qm4170d::Store>(config.store.path, kSite);
  }

  static qm4170d::Reading reading(std::int64_t seq, const char* instrument, std::int64_t time_ms, double value,
                                  int status = 0) {
    qm4170d::Reading reading;
    reading.seq = seq;
    reading.time_ms = time_ms;
    reading.bus = "bus1";
    reading.instrument = instrument;
    reading.quantity = "value";
    reading.value = value;
    reading.unit = "kg";
    reading.status = status;
    return reading;
  }

  qm4170d::Config config;
  qm4170d::SinkConfig sink;
  std::unique_ptr<qm4170d::Store> store;
};

TEST_F(MqttSinkTest, OnChangeSkipsARepeatUntilItsHeartbeatAndEveryReadingIsSentOtherwise) {
  // With the sink's rule traced: 1 is the first; 2 repeats its value after 1 s and is skipped; 3
  // has a new value; 4 a new status; 5 comes 9999 ms after 4 and is skipped; 6 comes exactly 10000
  // ms after 4 and is sent; 7 is 1 s after 6 and is skipped. 8 and 9 are equal but belong to
  // "busy", so both are sent.
  qm4170d::MqttSink mqtt(sink, config);
  Subscriber subscriber(broker.port(), "qm4170/+/+/+/+");
  // Two writes: what was last sent outlives a batch.
  mqtt.write({reading(1, "calm", 0, 1.0), reading(2, "calm", 1000, 1.0), reading(3, "calm", 2000, 2.0)});
  mqtt.write({reading(4, "calm", 3000, 2.0, 5),                                      // the status changed
              reading(5, "calm", 12999, 2.0, 5), reading(6, "calm", 13000, 2.0, 5),  // the heartbeat is due
              reading(7, "calm", 14000, 2.0, 5), reading(8, "busy", 14000, 3.0), reading(9, "busy", 15000, 3.0)});
  // Seq 9 is the last one written, so once it is here the earlier ones have arrived too and the
  // exact list can be compared.
  ASSERT_TRUE(eventually([&] { return newest_arrived(subscriber) == 9; }));
  EXPECT_EQ(subscriber.reading_seqs(), (std::vector<std::int64_t>{1, 3, 4, 6, 8, 9}));
}

TEST_F(MqttSinkTest, AvailabilityFollowsTheStoredStatesAndAWriteFailsWhileTheBrokerIsAway) {
  qm4170d::MqttSink mqtt(sink, config);
  Subscriber subscriber(broker.port(), "qm4170/#");
  const std::string calm = std::string("qm4170/") + kSite + "/bus1/calm/availability";
  const std::pair<qm4170d::InstrumentState, const char*> states[] = {{qm4170d::InstrumentState::kUp, "online"},
                                                                     {qm4170d::InstrumentState::kBackoff, "backoff"},
                                                                     {qm4170d::InstrumentState::kDown, "offline"}};
  std::int64_t seq = 0;
  for (const auto& state : states) {
    qm4170d::Round round;
    round.states.resize(1);
    round.states[0].bus = "bus1";
    round.states[0].instrument = "calm";
    round.states[0].state = state.first;
    // The state has to be in the store before the write that follows, which gives the sink its
    // occasion to publish it. The reading is of "busy", so that the availability of "calm" does
    // not hang on a reading of its own.
    store->commit(round);
    ++seq;
    mqtt.write({reading(seq, "busy", seq * 1000, 1.0)});
    EXPECT_TRUE(eventually([&] { return subscriber.last(calm) == state.second; })) << state.second;
  }

  broker.stop();
  ++seq;
  EXPECT_THROW(mqtt.write({reading(seq, "busy", seq * 1000, 1.0)}), qm4170d::SinkError);
  // Three states used seqs 1 to 3, so the failed write of 4 must leave the position at 3;
  // otherwise that reading would count as delivered.
  EXPECT_EQ(mqtt.own_position(), seq - 1);  // the last acknowledged
  broker.start();
  // Reconnected, the sink says its retained messages again, to a broker that kept them or not.
  EXPECT_TRUE(eventually([&] {
    // The sink reconnects in its own time, and until then a write throws. The same seq is tried
    // again each time, as a caller would do after a failure.
    try {
      mqtt.write({reading(seq, "busy", seq * 1000, 1.0)});
      return true;
    } catch (const qm4170d::SinkError&) {
      return false;
    }
  }));
  EXPECT_EQ(mqtt.own_position(), seq);
  // And it ends while the broker is away, its network thread waiting to reconnect.
  broker.stop();
}

TEST_F(MqttSinkTest, DiscoveryIsRetainedAndLearnsAUnitFromTheReadings) {
  // Set before the sink is constructed from this configuration.
  sink.mqtt->discovery = true;
  qm4170d::MqttSink mqtt(sink, config);
  mqtt.write({reading(1, "calm", 0, 1.0)});
  const std::string prefix = std::string("homeassistant/sensor/qm4170d-") + kSite + "/";
  // Subscribes only after the write, so what it gets from earlier publishing can come only from
  // the broker's retained messages, which carry the retain flag.
  Subscriber later(broker.port(), "homeassistant/#");
  const auto retained_config = [&](const std::string& sensor) {
    for (const Message& message : later.messages())
      if (message.retained && message.topic == prefix + sensor + "/config") return message.payload;
    return std::string();
  };
  ASSERT_TRUE(
      eventually([&] { return !retained_config("calm_value").empty() && !retained_config("busy_value").empty(); }));
  EXPECT_NE(retained_config("calm_value").find("\"unit_of_measurement\":\"kg\""), std::string::npos)
      << retained_config("calm_value");
  // No reading of "busy" was written, so its unit is still unknown and must be left out.
  EXPECT_EQ(retained_config("busy_value").find("unit_of_measurement"), std::string::npos)
      << retained_config("busy_value");
}

TEST_F(MqttSinkTest, OverTlsTheBrokerIsReachedWithItsCaAndAStrangersCaIsRefusedSayingSo) {
  ScratchDirectory certificates;
  const std::string at = certificates / "";
  qm4170::testing::make_ca(at, "plant-ca");
  qm4170::testing::make_ca(at, "stranger-ca");
  qm4170::testing::make_certificate(at, "plant-ca", "broker");
  // A second broker beside the fixture's plain one, with a certificate signed by plant-ca.
  MosquittoBroker tls(at,
                      "cafile " + at + "plant-ca.crt\ncertfile " + at + "broker.crt\nkeyfile " + at + "broker.key\n");
  const std::pair<const char*, const char*> cases[] = {{"plant-ca.crt", ""},
                                                       {"stranger-ca.crt", "certificate verification failed"}};
  for (const auto& ca : cases) {
    SCOPED_TRACE(ca.first);
    sink.mqtt->port = tls.port();
    sink.mqtt->ca_file = at + ca.first;
    qm4170d::MqttSink mqtt(sink, config);
    std::string failure;
    // The plant's CA settles on the first write that succeeds, retrying through errors while the
    // connection comes up. The stranger's CA settles only on an error with the expected words, so
    // another failure, such as not being connected yet, does not pass for a refusal.
    const bool settled = eventually([&] {
      try {
        mqtt.write({reading(1, "busy", 0, 1.0)});
        failure.clear();
        return true;
      } catch (const qm4170d::SinkError& error) {
        failure = error.what();
        return *ca.second != '\0' && failure.find(ca.second) != std::string::npos;
      }
    });
    EXPECT_TRUE(settled) << failure;
    // Catches the case the loop lets through: a write that succeeds under the stranger's CA also
    // settles, but leaves no failure text.
    EXPECT_EQ(failure.empty(), *ca.second == '\0') << failure;
  }
}

TEST_F(Mqtt, ReadingsAndAvailabilityArriveAndTheLastWillSaysOfflineOnAKill) {
  Subscriber watcher(broker.port(), "qm4170/#");
  auto gateway = std::make_unique<Gateway>(dir);
  ASSERT_TRUE(eventually([&] { return watcher.reading_seqs().size() >= 20; })) << gateway->log();
  EXPECT_EQ(watcher.last(kStatus), "online");

  const std::vector<qm4170d::Reading> stored = stored_readings(dir);
  // Holds pointers into `stored`, which must stay alive and unchanged while the map is used.
  std::map<std::int64_t, const qm4170d::Reading*> by_seq;
  for (const qm4170d::Reading& reading : stored) by_seq[reading.seq] = &reading;
  std::map<std::string, int> per_instrument;
  for (const Message& message : watcher.messages()) {
    if (message.payload.empty() || message.payload.front() != '{') continue;
    SCOPED_TRACE(message.topic + " " + message.payload);
    const auto found = by_seq.find(seq_of(message));
    ASSERT_NE(found, by_seq.end());
    const qm4170d::Reading& reading = *found->second;
    EXPECT_EQ(message.topic, "qm4170/" + std::string(kSite) + "/bus1/" + reading.instrument + "/" + reading.quantity);
    EXPECT_FALSE(message.retained);
    // The stored reading, field by field, as the file sinks write it too.
    EXPECT_EQ(field(message.payload, "time"), "\"" + qm4170d::iso_time_ms(reading.time_ms) + "\"");
    EXPECT_EQ(field(message.payload, "value"), qm4170d::json_number(reading.value));
    EXPECT_EQ(field(message.payload, "unit"), qm4170d::json_string(reading.unit));
    EXPECT_EQ(field(message.payload, "comparator"), qm4170d::json_string(reading.comparator));
    EXPECT_EQ(field(message.payload, "status"), std::to_string(reading.status));
    ++per_instrument[reading.instrument];
  }
  EXPECT_GT(per_instrument["i1"], 0);
  EXPECT_GT(per_instrument["i2"], 0);

  // A subscriber that comes later is told each instrument's availability, retained.
  {
    Subscriber late(broker.port(), "qm4170/#");
    // The broker sets the retain flag on what it had kept when the subscription came, and clears
    // it on live messages, so only kept availability counts, one message for each of the two
    // topics.
    ASSERT_TRUE(eventually([&] {
      int retained_online = 0;
      for (const Message& message : late.messages())
        retained_online += message.retained && message.payload == "online" &&
                           (message.topic == availability_topic("i1") || message.topic == availability_topic("i2"));
      return retained_online == 2;
    }));
  }

  // It has to be a kill: after an orderly disconnect the broker discards the last will and would
  // publish nothing. Should the broker notice only by silence, it waits one and a half keepalives,
  // 7.5 s for the configured 5 s, which is within the 10 s allowed below.
  gateway->kill_hard();
  EXPECT_TRUE(eventually([&] { return watcher.last(kStatus) == "offline"; }, 10s));
  // The new gateway is constructed before the assignment destroys the old object, so the old
  // process must already be dead.
  gateway = std::make_unique<Gateway>(dir);
  EXPECT_TRUE(eventually([&] { return watcher.last(kStatus) == "online"; })) << gateway->log();
}

TEST_F(Mqtt, ABrokerAwayFor10SecondsMissesNoReading) {
  // The id makes the session persistent: the broker, which runs with persistence, keeps the
  // subscription and what is queued for it across its restart.
  Subscriber historian(broker.port(), "qm4170/+/+/+/+", "historian");
  Gateway gateway(dir);
  ASSERT_TRUE(eventually([&] { return historian.reading_seqs().size() >= 10; })) << gateway.log();
  broker.stop();
  // At an interval of 0.1 s this is up to 100 rounds per instrument, far more than the window of
  // 8, so the backlog has to come from the store.
  std::this_thread::sleep_for(10s);
  broker.start();
  // Read after the broker is back, so it covers all that was stored during the outage; an arrival
  // beyond it shows that the sink has worked through the backlog.
  const std::int64_t during_outage = newest_stored(dir);
  ASSERT_TRUE(eventually([&] { return newest_arrived(historian) > during_outage; })) << gateway.log();
  const int status = gateway.stop();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << gateway.log();
  // The gateway has exited, so the store no longer grows and this seq is final. The wait below is
  // for this very reading, which includes those stored just before the stop.
  const std::int64_t through = newest_stored(dir);
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::int64_t> seqs = historian.reading_seqs();
    return std::find(seqs.begin(), seqs.end(), through) != seqs.end();
  })) << gateway.log();
  expect_every_seq_in_order(historian.reading_seqs(), through);
}

TEST_F(Mqtt, AGatewayKilledWhileTheBrokerIsAwayPublishesEveryCommittedReadingAfterItsRestart) {
  Subscriber historian(broker.port(), "qm4170/+/+/+/+", "historian");
  auto gateway = std::make_unique<Gateway>(dir);
  ASSERT_TRUE(eventually([&] { return historian.reading_seqs().size() >= 10; })) << gateway->log();
  broker.stop();
  const std::int64_t at_outage = newest_stored(dir);
  // 20 readings with no broker to take them, more than the window of 8, so some cannot have been
  // in flight at the kill.
  ASSERT_TRUE(eventually([&] { return newest_stored(dir) >= at_outage + 20; }));
  gateway->kill_hard();
  // Taken after the kill, so that a reading committed at the last moment is also demanded of the
  // restarted gateway.
  const std::int64_t at_kill = newest_stored(dir);
  broker.start();
  gateway = std::make_unique<Gateway>(dir);
  // A seq above at_kill can come only from the new gateway. The check after it then covers the
  // join between the two, where repeats within the window are allowed.
  ASSERT_TRUE(eventually([&] { return newest_arrived(historian) > at_kill; })) << gateway->log();
  expect_every_seq_in_order(historian.reading_seqs(), at_kill);
}

TEST_F(Mqtt, TwoSitesShareABrokerEachGatewayWithItsOwnStatus) {
  SimProcess other_sim{{"--instruments", "0:1,0:2"}};
  ScratchDirectory other_dir;
  std::ofstream(other_dir / "qm4170d.toml") << configuration(other_dir, other_sim.link(), broker.port(), "other-site");
  Subscriber watcher(broker.port(), "qm4170/#");
  Gateway gateway(dir);
  auto other = std::make_unique<Gateway>(other_dir);
  // Counts by topic prefix up to the bus, since both sites have a bus1 with instruments of the
  // same names and differ only in the site.
  const auto readings_of_site = [&](const std::string& site) {
    std::size_t count = 0;
    for (const Message& message : watcher.messages())
      count += message.topic.rfind("qm4170/" + site + "/bus1/", 0) == 0 && message.payload.front() == '{';
    return count;
  };
  ASSERT_TRUE(eventually([&] { return readings_of_site(kSite) >= 10 && readings_of_site("other-site") >= 10; }))
      << gateway.log() << other->log();
  other->kill_hard();
  EXPECT_TRUE(eventually([&] { return watcher.last("qm4170/other-site/status") == "offline"; }, 10s));
  // The first gateway's status must not change with the other's last will, and the growing count
  // below shows that it still publishes and is not merely marked online.
  EXPECT_EQ(watcher.last(kStatus), "online");
  const std::size_t before = readings_of_site(kSite);
  EXPECT_TRUE(eventually([&] { return readings_of_site(kSite) > before; })) << gateway.log();
}

}  // namespace
