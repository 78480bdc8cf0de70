#include "event_stream.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "json_writer.h"
#include "log.h"
#include "store.h"

namespace qm4170d {
namespace {

using Clock = std::chrono::steady_clock;

// After a failed look at the store (another process holds it too long).
constexpr auto kRetryPause = std::chrono::seconds(1);

// How far a client or the follower has come: the last reading's seq and the
// last state change's seq (the store numbers them apart).
struct Position {
  std::int64_t reading = 0;
  std::int64_t state = 0;
};

struct Event {
  bool reading;
  std::int64_t seq;
  std::string text;
};

Event reading_event(const Reading& r) {
  auto data = reading_json(r, ReadingSource::kWritten);
  return {true, r.seq, "id: " + std::to_string(r.seq) + "\nevent: reading\ndata: " + data + "\n\n"};
}

// An instrument with no state change stored is "unknown".
std::string state_text(const std::string& bus, const std::string& instrument, const StateChange* change) {
  auto data = JsonObject()
                  .text("bus", bus)
                  .text("instrument", instrument)
                  .text("state", change ? state_name(change->state) : "unknown")
                  .integer("status", change ? change->status : 0)
                  .time("time", change ? std::optional(change->time_ms) : std::nullopt)
                  .str();
  return "event: state\ndata: " + data + "\n\n";
}

Event state_event(const StateChange& c) { return {false, c.seq, state_text(c.bus, c.instrument, &c)}; }

// Appends the events of the readings and states, in that order, and moves
// `at` past them.
void add_events(const std::vector<Reading>& readings, const std::vector<StateChange>& states, Position& at,
                const std::function<void(Event)>& add) {
  for (const auto& r : readings) {
    at.reading = r.seq;
    add(reading_event(r));
  }
  for (const auto& c : states) {
    at.state = c.seq;
    add(state_event(c));
  }
}

// The newest reading and state change in the store.
Position newest_in(const Store& store) {
  Position newest{store.newest_seq(), 0};
  for (const auto& state : store.latest_states()) newest.state = std::max(newest.state, state.seq);
  return newest;
}

// Last-Event-ID, else the `after` parameter; none (only new readings) when
// neither is a seq.
std::optional<std::int64_t> resume_point(const HttpRequest& request) {
  auto text = request.header("last-event-id");
  if (!text) text = request.parameter("after");
  if (!text) return std::nullopt;
  std::int64_t seq = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), seq);
  if (error != std::errc() || end != text->data() + text->size() || seq < 0) return std::nullopt;
  return seq;
}

}  // namespace

struct EventStream::Impl {
  Impl(const std::string& path, const std::string& site, EventStreamOptions options)
      : follower_store(path, site), reader(path, site), options(options) {}

  void follow();
  // Waits for a client while there is none; false once stopping.
  bool await_client(std::unique_lock<std::mutex>& lock);
  void serve(const HttpRequest& request, StreamWriter& out);
  std::string first_events(Position& at, const HttpRequest& request);

  Store follower_store;  // the follower's own connection
  Store reader;          // the clients' first states and reads behind the kept events
  const EventStreamOptions options;

  std::mutex mutex;
  std::condition_variable changed;                               // new events, stop(), a client gone
  std::deque<Event> events;                                      // the newest, as committed
  std::uint64_t first_index = 0;                                 // events.front()'s, counted since the start
  Position base;                                                 // every event after it is in `events`
  Position head;                                                 // the newest that the follower has seen
  std::vector<std::pair<std::string, std::string>> instruments;  // bus, name
  bool stopping = false;
  int clients = 0;
  std::thread follower;
};

// Nothing needs the events while no client is there: the follower looks at
// the store only while one is, and starts again from the newest, where a new
// client begins (one that resumes further back reads the store itself).
bool EventStream::Impl::await_client(std::unique_lock<std::mutex>& lock) {
  if (clients > 0) return !stopping;
  changed.wait(lock, [this] { return stopping || clients > 0; });
  while (!stopping) {
    lock.unlock();
    try {
      const Position newest = newest_in(follower_store);
      lock.lock();
      first_index += events.size();
      events.clear();
      base = head = newest;
      changed.notify_all();
      return true;
    } catch (const StoreError& error) {
      log_warning(std::string("http: the event stream cannot read the store: ") + error.what());
      lock.lock();
      changed.wait_for(lock, kRetryPause, [this] { return stopping; });
    }
  }
  return false;
}

void EventStream::Impl::follow() {
  std::unique_lock lock(mutex);
  while (await_client(lock)) {
    auto from = head;
    lock.unlock();
    std::vector<Reading> readings;
    std::vector<StateChange> states;
    auto pause = options.poll;
    try {
      readings = follower_store.readings_after(from.reading, options.page);
      states = follower_store.states_after(from.state, options.page);
    } catch (const StoreError& error) {
      log_warning(std::string("http: the event stream cannot read the store: ") + error.what());
      pause = std::chrono::duration_cast<std::chrono::milliseconds>(kRetryPause);
    }
    std::vector<Event> news;  // formatted outside the lock that the clients wait on
    add_events(readings, states, from, [&news](Event event) { news.push_back(std::move(event)); });
    lock.lock();
    if (news.empty()) {
      changed.wait_for(lock, pause, [this] { return stopping; });
      continue;
    }
    head = from;
    std::move(news.begin(), news.end(), std::back_inserter(events));
    for (; events.size() > options.kept; ++first_index) {
      auto& gone = events.front();
      (gone.reading ? base.reading : base.state) = gone.seq;
      events.pop_front();
    }
    changed.notify_all();
  }
}

// retry, then the state of every configured instrument; `at` is set where
// the readings resume and after the states sent.
std::string EventStream::Impl::first_events(Position& at, const HttpRequest& request) {
  std::map<std::pair<std::string, std::string>, StateChange> latest;
  for (auto& state : reader.latest_states()) {
    at.state = std::max(at.state, state.seq);
    latest.emplace(std::pair(state.bus, state.instrument), state);
  }
  // A seq beyond the newest is from another store: the client gets what comes.
  auto newest = reader.newest_seq();
  at.reading = std::min(resume_point(request).value_or(newest), newest);
  std::string text = "retry: 2000\n\n";
  std::lock_guard lock(mutex);
  for (const auto& key : instruments) {
    auto state = latest.find(key);
    text += state_text(key.first, key.second, state == latest.end() ? nullptr : &state->second);
  }
  return text;
}

void EventStream::Impl::serve(const HttpRequest& request, StreamWriter& out) {
  Position at;
  if (!out.write(first_events(at, request))) return;
  auto keep_alive = Clock::now() + options.keep_alive;
  bool joined = false;  // reading the kept events from `index` on
  std::uint64_t index = 0;
  for (;;) {
    std::string text;
    {
      std::unique_lock lock(mutex);
      for (;;) {
        if (stopping) return;
        if (joined && index < first_index) joined = false;  // too slow: the events it wanted are gone
        if (!joined && base.reading <= at.reading && base.state <= at.state) {
          joined = true;
          index = first_index;
        }
        if (!joined) break;
        auto end = first_index + events.size();
        for (; index < end; ++index) {
          const auto& event = events[index - first_index];
          auto& seen = event.reading ? at.reading : at.state;
          if (event.seq <= seen) continue;
          seen = event.seq;
          text += event.text;
        }
        if (!text.empty()) break;
        if (changed.wait_until(lock, keep_alive) == std::cv_status::timeout) break;
      }
    }
    if (!joined) {
      // Behind the kept events: a page from the store, which has every
      // reading and state change up to the newest.
      add_events(reader.readings_after(at.reading, options.page), reader.states_after(at.state, options.page), at,
                 [&text](Event event) { text += event.text; });
    }
    if (Clock::now() >= keep_alive) {
      text += ": keep-alive\n\n";
      keep_alive = Clock::now() + options.keep_alive;
    }
    if (!text.empty() && !out.write(text)) return;
  }
}

EventStream::EventStream(const std::string& store_path, const std::string& site, EventStreamOptions options)
    : impl_(std::make_unique<Impl>(store_path, site, options)) {
  impl_->follower = std::thread([this] { impl_->follow(); });
}

EventStream::~EventStream() {
  stop();
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [this] { return impl_->clients == 0; });
}

void EventStream::update(const Config& config) {
  std::lock_guard lock(impl_->mutex);
  impl_->instruments.clear();
  for (const auto& bus : config.buses)
    for (const auto& instrument : bus.instruments) impl_->instruments.emplace_back(bus.name, instrument.name);
}

void EventStream::serve(const HttpRequest& request, StreamWriter& out) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    ++impl_->clients;
  }
  impl_->changed.notify_all();  // the follower, which waits for a first client
  struct Leave {
    Impl& impl;
    ~Leave() {
      std::lock_guard lock(impl.mutex);
      --impl.clients;
      impl.changed.notify_all();
    }
  } leave{*impl_};
  try {
    impl_->serve(request, out);
  } catch (const StoreError& error) {
    log_warning(std::string("http: an event stream ends: ") + error.what());
  }
}

void EventStream::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  if (impl_->follower.joinable()) impl_->follower.join();
}

}  // namespace qm4170d
