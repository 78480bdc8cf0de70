// The JSON API and the event stream in process, on a store of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "event_stream.h"
#include "qm4170.h"
#include "store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm4170d::HttpRequest;
using qm4170d::InstrumentState;
using qm4170d::Reading;
using qm4170d::Round;

constexpr std::int64_t kNoon = 1798977600000;  // 2027-01-03T12:00:00.000Z
constexpr auto kGuard = 10s;                   // against a hang only

// The tests rely on the shape of this configuration: tank-level comes first and pump last on the
// one bus, and only tank-level names a logger block. So a logger request without a block falls
// back to block 1 for tank-level and is an error for pump.
qm4170d::Config plant() {
  qm4170d::Config config;
  config.site = "S";
  qm4170d::BusConfig line1{"line1", "/dev/null", 9600, true, 1.0, std::nullopt, 0.0, {}};
  qm4170d::InstrumentConfig tank{"tank-level", 0, 1, 2.0, {}, qm4170d::LoggerDownload{1, 60.0}, {}};
  qm4170d::InstrumentConfig pump{"pump", 2, 3, 0.5, {}, std::nullopt, {}};
  line1.instruments = {tank, pump};
  config.buses = {line1};
  return config;
}

// The leading 0 is a placeholder for the seq, which the store fills in on commit. The value may be
// nullopt or NAN as well as a number. Unit and comparator are fixed, and the expected JSON texts
// repeat them.
Reading value_of(const std::string& instrument, std::int64_t time_ms, std::optional<double> value,
                 const std::string& quantity = "value") {
  return Reading{0, time_ms, "line1", instrument, quantity, value, "mV", "GO", 0};
}

// Handlers are called directly, not routed, so the same path serves for each of them. The query is
// passed as raw text, and header names are given in lower case.
HttpRequest get(const std::string& query, std::map<std::string, std::string> headers = {}) {
  return HttpRequest{"/api", query, std::move(headers)};
}

// Each test gets a fresh directory and an empty store, so seqs and readings of one test never show
// up in another. The tests reach the handlers through config_ and store_, while path_ lets a
// second reader open the same database.
class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "qm4170d-api-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer, and dir_ may only be set from it afterwards.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    path_ = (dir_ / "store.db").string();
    store_ = std::make_unique<qm4170d::Store>(path_, "S");
  }
  // The store is still open here and is destroyed later with the fixture. On POSIX, files that are
  // removed while open stay usable until they are closed.
  void TearDown() override { fs::remove_all(dir_); }

  // Commits the readings as one round; gives back their seqs.
  std::vector<std::int64_t> commit(std::vector<Reading> readings, std::vector<qm4170d::StateChange> states = {}) {
    Round round;
    round.readings = std::move(readings);
    round.states = std::move(states);
    store_->commit(round);
    std::vector<std::int64_t> seqs;
    // The seqs can be read only now: the store writes them into the round it was given, which is
    // why the round is a named object and not a temporary.
    for (const auto& r : round.readings) seqs.push_back(r.seq);
    return seqs;
  }
  // n readings of the tank, one a second from noon on, value i.
  std::vector<std::int64_t> commit_tank(int n, int first = 0) {
    std::vector<std::int64_t> seqs;
    // Each reading is a round of its own, and i sets both its time and its value. commit_tank(3,
    // 30) therefore adds the values 30, 31 and 32 at 12:00:30, 12:00:31 and 12:00:32.
    for (int i = first; i < first + n; ++i) seqs.push_back(commit({value_of("tank-level", kNoon + i * 1000, i)}).at(0));
    return seqs;
  }

  fs::path dir_;
  std::string path_;
  std::unique_ptr<qm4170d::Store> store_;
  qm4170d::Config config_ = plant();
};

TEST_F(Api, InstrumentsCarryTheirStateAndNewestValueInTheConfigurationsOrder) {
  commit({value_of("tank-level", kNoon, 12.5)});
  commit({value_of("tank-level", kNoon + 1000, NAN), value_of("tank-level", kNoon + 1000, 99, "peak_max")},
         {{0, kNoon + 250, "line1", "tank-level", InstrumentState::kBackoff, -7}});
  // The last round stored the value first and the peak second, so the peak has the newest seq and
  // the value the one before it.
  auto seq = store_->newest_seq() - 1;  // the NaN value, not the newer peak
  auto response = qm4170d::instruments_response(config_, *store_, get(""));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "application/json");
  // The whole body is compared, so field order and number format count too: an interval of 2.0
  // prints as 2. NaN has no form in JSON and becomes null, yet its time and seq are still shown.
  // The pump has neither readings nor a state, which gives "unknown", status 0 and nulls.
  EXPECT_EQ(response.body,
            R"({"site":"S","instruments":[)"
            R"({"bus":"line1","name":"tank-level","address":"0:1","interval":2,"state":"backoff","status":-7,)"
            R"("status_text":")" +
                std::string(qm4170_status_text(-7)) +
                R"(","since":"2027-01-03T12:00:00.250Z","value":null,"unit":"mV","comparator":"GO",)"
                R"("time":"2027-01-03T12:00:01.000Z","seq":)" +
                std::to_string(seq) +
                R"(,"logger_block":1},)"
                R"({"bus":"line1","name":"pump","address":"2:3","interval":0.5,"state":"unknown","status":0,)"
                R"("status_text":")" +
                std::string(qm4170_status_text(0)) +
                R"(","since":null,"value":null,"unit":"","comparator":"","time":null,"seq":null,)"
                R"("logger_block":null}]})");
}

TEST_F(Api, ReadingsArePagedWithNeitherGapNorRepeat) {
  auto seqs = commit_tank(25);
  // Both readings lie inside the time range but must stay out of the pages: one belongs to another
  // instrument, the other to another quantity of the same one.
  commit({value_of("pump", kNoon + 5000, 1), value_of("tank-level", kNoon + 5000, 7, "tare")});
  commit_tank(3, 30);  // at 12:00:30 and after: beyond `to`
  // The end of the range is inclusive: the 25th reading is taken exactly 24 s after noon and has
  // to be counted.
  std::string range = "instrument=tank-level&from=2027-01-03T12:00:00Z&to=" + std::to_string(kNoon + 24'000);

  auto whole = qm4170d::readings_response(config_, *store_, get(range + "&limit=10000"));
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_NE(
      whole.body.find(R"({"seq":)" + std::to_string(seqs[0]) +
                      R"(,"time":"2027-01-03T12:00:00.000Z","value":0,"unit":"mV","comparator":"GO","status":0})"),
      std::string::npos)
      << whole.body;
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(whole.body.rfind(R"({"instrument":"tank-level","quantity":"value","readings":[{"seq":)", 0), 0u);
  EXPECT_EQ(whole.body.substr(whole.body.size() - 15), R"(}],"next":null})");

  std::string pages;
  std::string after = "0";
  // 25 readings in pages of 7 take four requests (7, 7, 7 and 4). The bound of 10 stops the loop
  // should "next" never become null, and the check after it then fails.
  for (int page = 0; page < 10 && after != "null"; ++page) {
    auto body = qm4170d::readings_response(config_, *store_, get(range + "&limit=7&after=" + after)).body;
    // Cuts out what stands between the outer brackets, so that the pages can be joined with commas
    // and compared with the array of the single large page.
    auto readings = body.substr(body.find('[') + 1, body.rfind(']') - body.find('[') - 1);
    pages += (pages.empty() || readings.empty() ? "" : ",") + readings;
    // "next" is the last field, so its value runs from after the last colon to before the closing
    // brace. For a body ending in :21} the colon is at size - 4, which gives a length of 2 and the
    // text 21.
    after = body.substr(body.rfind(':') + 1, body.size() - body.rfind(':') - 2);
  }
  EXPECT_EQ(after, "null");
  EXPECT_EQ("[" + pages + "]",
            whole.body.substr(whole.body.find('['), whole.body.rfind(']') - whole.body.find('[') + 1));
  EXPECT_EQ(std::count(pages.begin(), pages.end(), '{'), 25);

  auto tare = qm4170d::readings_response(config_, *store_, get(range + "&quantity=tare")).body;
  EXPECT_NE(tare.find(R"("value":7,)"), std::string::npos) << tare;
  // One brace opens the response itself and one the single tare reading.
  EXPECT_EQ(std::count(tare.begin(), tare.end(), '{'), 2) << tare;
}

// The next page starts at the time of the page's last reading, found by its
// seq; when retention has taken that reading, at the oldest reading left.
TEST_F(Api, APageAfterAReadingThatRetentionTookStartsAtTheOldestLeft) {
  auto seqs = commit_tank(10);  // 12:00:00 to 12:00:09
  std::string range = "instrument=tank-level&from=2027-01-03T12:00:00Z&to=" + std::to_string(kNoon + 20'000);
  auto first = qm4170d::readings_response(config_, *store_, get(range + "&limit=4")).body;
  // With a limit of 4 the page ends at the fourth reading, so "next" must be seqs[3], a reading
  // that the retention below removes.
  const std::string first_end = R"(],"next":)" + std::to_string(seqs[3]) + "}";
  ASSERT_TRUE(first.ends_with(first_end)) << first;
  // Readings taken before 12:00:05 go: the first page's included.
  store_->apply_retention({.max_age_s = 10.0, .max_bytes = std::nullopt}, kNoon + 15'000);
  // The cut-off was 12:00:15 less 10 s. The reading at 12:00:05 is not older than that and stays,
  // so seqs[5] to seqs[9] are left although the request still names seqs[3].
  auto next = qm4170d::readings_response(config_, *store_, get(range + "&after=" + std::to_string(seqs[3]))).body;
  std::string expected;
  for (int i = 5; i < 10; ++i) expected += (i > 5 ? "," : "") + std::string(R"({"seq":)") + std::to_string(seqs[i]);
  std::string shown;
  // Collects the opening of each reading up to its first comma, such as {"seq":6, to compare the
  // seqs and their order without the other fields.
  for (std::size_t at = next.find(R"({"seq":)"); at != std::string::npos; at = next.find(R"({"seq":)", at + 1))
    shown += (shown.empty() ? "" : ",") + next.substr(at, next.find(',', at) - at);
  EXPECT_EQ(shown, expected) << next;
}

TEST_F(Api, TimesAreIsoOrMilliseconds) {
  commit_tank(5);
  // Both ends are inclusive and compared to the millisecond. From 12:00:01 to 12:00:03 gives three
  // readings; starting at 12:00:01.001 misses the first of them and gives two. One to three
  // decimals are accepted, and equal ends select a single instant.
  struct Case {
    std::string from, to;
    int count;
  } cases[] = {
      {"2027-01-03T12:00:01Z", "2027-01-03T12:00:03Z", 3},
      {"2027-01-03T12:00:01.5Z", "2027-01-03T12:00:03.000Z", 2},
      {"2027-01-03T12:00:01.001Z", "2027-01-03T12:00:03.25Z", 2},
      {std::to_string(kNoon + 4000), std::to_string(kNoon + 4000), 1},
      {"2027-01-03T11:00:00Z", "2027-01-03T11:59:59.999Z", 0},
  };
  for (const auto& c : cases) {
    auto body =
        qm4170d::readings_response(config_, *store_, get("instrument=tank-level&from=" + c.from + "&to=" + c.to)).body;
    // The brace of the response itself is taken off the count, so an empty range gives 0.
    EXPECT_EQ(std::count(body.begin(), body.end(), '{') - 1, c.count) << c.from << " " << c.to << ": " << body;
  }
}

TEST_F(Api, BadParametersAre400AndUnknownThings404) {
  commit_tank(1);
  using Handler = qm4170d::HttpResponse (*)(const qm4170d::Config&, const qm4170d::Store&, const HttpRequest&);
  // The rows cover a missing parameter, a date that is not in the calendar, four decimals, a space
  // in place of the T, a reversed range, and limits just outside 1 to 10000. A name that is not
  // configured, or a block without a download, gives 404 rather than 400.
  struct Case {
    Handler handler;
    std::string query;
    int status;
    // Only the start of the message, so a row may stop before wording it does not care about. It
    // is matched against the raw body, which is why quotes appear here in their escaped JSON form.
    std::string error;
  } cases[] = {
      {qm4170d::readings_response, "", 400, "instrument is missing"},
      {qm4170d::readings_response, "instrument=boiler", 404, R"(no instrument \"boiler\" is configured)"},
      {qm4170d::readings_response, "instrument=tank-level&from=yesterday", 400, "from must be a UTC time"},
      {qm4170d::readings_response, "instrument=tank-level&to=2027-02-30T00:00:00Z", 400, "to must be a UTC time"},
      {qm4170d::readings_response, "instrument=tank-level&to=2027-01-03T12:00:00.1234Z", 400, "to must be"},
      {qm4170d::readings_response, "instrument=tank-level&to=2027-01-03 12:00:00Z", 400, "to must be"},
      {qm4170d::readings_response, "instrument=tank-level&from=2000&to=1000", 400, "from must not be after to"},
      {qm4170d::readings_response, "instrument=tank-level&quantity=volts", 400, "quantity must be"},
      {qm4170d::readings_response, "instrument=tank-level&after=-1", 400, "after must be a whole number"},
      {qm4170d::readings_response, "instrument=tank-level&limit=0", 400, "limit must be from 1 to 10000"},
      {qm4170d::readings_response, "instrument=tank-level&limit=10001", 400, "limit must be from 1 to 10000"},
      {qm4170d::readings_response, "instrument=tank-level&limit=ten", 400, "limit must be a whole number"},
      {qm4170d::logger_response, "instrument=pump", 400, "block is missing"},
      {qm4170d::logger_response, "instrument=pump&block=x", 400, "block must be a whole number"},
      {qm4170d::logger_response, "instrument=tank-level", 404, "no download of block 1 of tank-level is stored"},
      {qm4170d::logger_response, "instrument=boiler&block=1", 404, "no instrument"},
  };
  for (const auto& c : cases) {
    auto response = c.handler(config_, *store_, get(c.query));
    EXPECT_EQ(response.status, c.status) << c.query;
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(response.body.rfind(R"({"error":")" + c.error, 0), 0u) << c.query << ": " << response.body;
  }
}

TEST_F(Api, LoggerGivesTheNewestDownloadOfTheBlock) {
  Round round;
  round.blocks = {{0, kNoon, "line1", "tank-level", 1, {9}, 9.0, 9.0, 9.0, 0.0, 0},
                  {0, kNoon, "line1", "tank-level", 2, {8}, 8.0, 8.0, 8.0, 0.0, 0}};
  store_->commit(round);
  // Only block 1 is downloaded again, a minute later. Block 2 must still be answered from the
  // first round, so "newest" has to be judged per block and not per round. The NAN among the
  // values and the absent mean must both come out as null.
  round.blocks = {{0, kNoon + 60'000, "line1", "tank-level", 1, {1.5, -2, NAN}, -2.0, 1.5, std::nullopt, 0.25, 0}};
  store_->commit(round);
  auto response = qm4170d::logger_response(config_, *store_, get("instrument=tank-level&block=1"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"instrument":"tank-level","block":1,"time":"2027-01-03T12:01:00.000Z","status":0,)"
                           R"("values":[1.5,-2,null],"minimum":-2,"maximum":1.5,"mean":null,"deviation":0.25})");
  EXPECT_NE(
      qm4170d::logger_response(config_, *store_, get("instrument=tank-level&block=2")).body.find(R"("values":[8])"),
      std::string::npos);
}

// What a client was sent, as the server would send it; fails after `fail_after` writes.
class RecordingWriter : public qm4170d::StreamWriter {
 public:
  // A negative count never fails. With 0 the first write is refused; with 1 the first succeeds and
  // the second is refused.
  explicit RecordingWriter(int fail_after = -1) : fail_after_(fail_after) {}
  bool write(std::string_view text) override {
    std::unique_lock lock(mutex_);
    // Waiting releases the mutex, so the test thread can still call text() and hold() while a
    // write is stuck here.
    held_.wait(lock, [this] { return !holding_; });
    if (fail_after_ >= 0 && writes_ >= fail_after_) return false;
    ++writes_;
    text_ += text;
    grew_.notify_all();
    return true;
  }
  // True once `holds` of the text does (false after the guard).
  bool wait_for(const std::function<bool(const std::string&)>& holds) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so text that has already arrived counts. It
    // runs with the mutex held and must not call back into this writer, whose mutex is not
    // recursive.
    return grew_.wait_for(lock, kGuard, [&] { return holds(text_); });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // While held, a write waits: a client whose network is slow.
  void hold(bool holding) {
    std::lock_guard lock(mutex_);
    holding_ = holding;
    held_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable grew_, held_;
  std::string text_;
  int fail_after_;
  int writes_ = 0;
  bool holding_ = false;
};

// The seqs of the reading events in a stream's text, as sent.
std::vector<std::int64_t> reading_ids(const std::string& text) {
  std::vector<std::int64_t> ids;
  // Only reading events carry an id line; state events have none. stoll stops at the line break
  // after the digits.
  for (auto at = text.find("id: "); at != std::string::npos; at = text.find("id: ", at + 1))
    ids.push_back(std::stoll(text.substr(at + 4)));
  return ids;
}

bool has_ids_up_to(const std::string& text, std::int64_t seq) {
  // Looks at the last id only. An empty list is ruled out first, since back() needs an element.
  auto ids = reading_ids(text);
  return !ids.empty() && ids.back() >= seq;
}

// Both ends are included. Comparing ids with such a run shows gaps, repeats and wrong order at
// once, and rests on the store giving consecutive seqs.
std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> seqs;
  for (auto seq = first; seq <= last; ++seq) seqs.push_back(seq);
  return seqs;
}

// One client's serve() on a thread of its own.
struct Client {
  Client(qm4170d::EventStream& stream, HttpRequest request, int fail_after = -1) : stream(stream), writer(fail_after) {
    // Started in the constructor's body, when the writer, mutex and flag it uses already exist.
    // The request is copied because the parameter ends with the constructor, and this-> selects
    // the member rather than the parameter of the same name.
    thread = std::thread([this, request] {
      this->stream.serve(request, writer);
      std::lock_guard lock(mutex);
      ended = true;
      done.notify_all();
    });
  }
  // The order matters: stop() tells serve() to end, and releasing the writer frees a write that is
  // still held; joining before that would hang. stop() acts on the shared stream, so destroying
  // one client ends the others on it too.
  ~Client() {
    stream.stop();
    writer.hold(false);
    if (thread.joinable()) thread.join();
  }
  bool ends() {
    std::unique_lock lock(mutex);
    // The flag covers a serve() that returned before the wait began, whose notification would
    // otherwise be missed.
    return done.wait_for(lock, kGuard, [this] { return ended; });
  }

  qm4170d::EventStream& stream;
  RecordingWriter writer;
  std::mutex mutex;
  std::condition_variable done;
  bool ended = false;
  std::thread thread;
};

class Events : public Api {
 protected:
  // The stream opens the database by its path and is not told of commits made through store_, so
  // it has to find them by polling. The interval is set here to keep the tests quick and replaces
  // whatever the caller passed. update() hands over the instruments whose states open each stream.
  qm4170d::EventStream& stream(qm4170d::EventStreamOptions options = {}) {
    options.poll = 1ms;
    stream_ = std::make_unique<qm4170d::EventStream>(path_, "S", options);
    stream_->update(config_);
    return *stream_;
  }
  void TearDown() override {
    // The stream is stopped before the base class removes the directory that holds its database.
    if (stream_) stream_->stop();
    Api::TearDown();
  }

  std::unique_ptr<qm4170d::EventStream> stream_;
};

TEST_F(Events, ResumedStreamGivesExactlyTheReadingsAfterItThenTheLiveOnes) {
  auto old = commit_tank(30);
  // Pages of 4 and 8 kept events: the backlog comes from the store page by page.
  auto& events = stream({.page = 4, .kept = 8});
  struct Case {
    std::map<std::string, std::string> headers;
    std::string query;
    // The last seq the client is taken to have already; its events must begin with the one after.
    std::int64_t after;
  } cases[] = {
      {{{"last-event-id", std::to_string(old[9])}}, "", old[9]},
      {{{"last-event-id", std::to_string(old[20])}}, "after=3", old[20]},  // the header wins
      {{}, "after=" + std::to_string(old[0]), old[0]},
      {{}, "", old.back()},  // only new ones
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const auto& c : cases) clients.push_back(std::make_unique<Client>(events, get(c.query, c.headers)));
  // The pump is configured last, so its state event shows that the opening states have been sent.
  // Without this wait, the new readings could be committed before the client that asks only for
  // new ones had begun, and it would not get them.
  for (auto& client : clients) ASSERT_TRUE(client->writer.wait_for([](auto& t) { return t.find("pump") != t.npos; }));
  auto live = commit_tank(20, 30);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i]->writer.wait_for([&](auto& t) { return has_ids_up_to(t, live.back()); }));
    // The first client resumes after the tenth reading and must get the remaining 20 old ones and
    // the 20 live ones, with no gap or repeat where the stored backlog meets the live events.
    EXPECT_EQ(reading_ids(clients[i]->writer.text()), range(cases[i].after + 1, live.back())) << i;
  }
  auto text = clients[0]->writer.text();
  EXPECT_EQ(text.substr(0, 13), "retry: 2000\n\n");
  // old[10] is the first reading after the resumed id. It was committed with i = 10, hence the
  // time 12:00:10 and the value 10 expected below.
  auto first = std::to_string(old[10]);
  EXPECT_NE(text.find("id: " + first + "\nevent: reading\ndata: {\"seq\":" + first +
                      R"(,"time":"2027-01-03T12:00:10.000Z","bus":"line1","instrument":"tank-level",)"
                      R"("quantity":"value","value":10,"unit":"mV","comparator":"GO","status":0})"
                      "\n\n"),
            std::string::npos)
      << text;
}

TEST_F(Events, StatesComeFirstForEachInstrumentThenAsTheyChange) {
  // Committed before the stream exists, so the pump's "up" can only come from the store. The tank
  // has no stored state and is shown as "unknown" with a null time.
  commit({}, {{0, kNoon, "line1", "pump", InstrumentState::kUp, 0}});
  auto& events = stream();
  Client client(events, get(""));
  ASSERT_TRUE(client.writer.wait_for([](auto& t) { return t.find("pump") != t.npos; }));
  commit({value_of("pump", kNoon + 1000, std::nullopt)},
         {{0, kNoon + 1000, "line1", "pump", InstrumentState::kDown, -7}});
  ASSERT_TRUE(client.writer.wait_for([](auto& t) { return t.find("\"down\"") != t.npos; }));
  auto text = client.writer.text();
  // The text before the first reading event must hold the two opening states and nothing more. The
  // "down" state was committed in the same round as the reading, so this also requires the reading
  // to be sent ahead of it.
  EXPECT_EQ(text.substr(0, text.find("id: ")),
            "retry: 2000\n\n"
            "event: state\ndata: "
            R"({"bus":"line1","instrument":"tank-level","state":"unknown","status":0,"time":null})"
            "\n\n"
            "event: state\ndata: "
            R"({"bus":"line1","instrument":"pump","state":"up","status":0,"time":"2027-01-03T12:00:00.000Z"})"
            "\n\n");
  EXPECT_NE(text.find("event: state\ndata: "
                      R"({"bus":"line1","instrument":"pump","state":"down","status":-7,)"
                      R"("time":"2027-01-03T12:00:01.000Z"})"
                      "\n\n"),
            std::string::npos)
      << text;
}

TEST_F(Events, ASlowClientDelaysNoOtherAndStillMissesNothing) {
  auto& events = stream({.page = 4, .kept = 4});
  Client slow(events, get("")), fast(events, get(""));
  for (auto* client : {&slow, &fast})
    ASSERT_TRUE(client->writer.wait_for([](auto& t) { return t.find("pump") != t.npos; }));
  // Held only after both openings have arrived, so that the slow client is stopped at the live
  // readings and not at its opening.
  slow.writer.hold(true);
  auto first = commit_tank(1).at(0);
  // Together with the first one that makes 41 readings against 4 kept events, so the held client
  // falls far behind what is kept and has to be given the rest from the store.
  auto seqs = commit_tank(40, 1);
  ASSERT_TRUE(fast.writer.wait_for([&](auto& t) { return has_ids_up_to(t, seqs.back()); }));
  // The fast client has everything by now while the slow one has no reading yet, which shows that
  // the held write blocks only its own client.
  EXPECT_EQ(reading_ids(slow.writer.text()), std::vector<std::int64_t>{});
  slow.writer.hold(false);
  ASSERT_TRUE(slow.writer.wait_for([&](auto& t) { return has_ids_up_to(t, seqs.back()); }));
  EXPECT_EQ(reading_ids(slow.writer.text()), range(first, seqs.back()));
  EXPECT_EQ(reading_ids(fast.writer.text()), range(first, seqs.back()));
}

TEST_F(Events, KeepAliveCommentsWhileNothingIsNew) {
  auto& events = stream({.keep_alive = 5ms});
  Client client(events, get(""));
  // A line that starts with a colon is a comment in an event stream, which clients ignore. Two
  // directly after each other show that they repeat while idle, with no event between them.
  EXPECT_TRUE(client.writer.wait_for([](auto& t) { return t.find("\n\n: keep-alive\n\n: keep-alive\n\n") != t.npos; }));
}

TEST_F(Events, AFailedWriteOrStopEndsServe) {
  auto& events = stream();
  Client refused(events, get(""), 0), gone(events, get(""), 1), open(events, get("")), other(events, get(""));
  EXPECT_TRUE(refused.ends());
  ASSERT_TRUE(open.writer.wait_for([](auto& t) { return t.find("pump") != t.npos; }));
  commit_tank(1);
  EXPECT_TRUE(gone.ends()) << "its first live event fails";
  // The open client still gets the reading after two others on the same stream have failed.
  ASSERT_TRUE(open.writer.wait_for([](auto& t) { return t.find("id: ") != t.npos; }));
  events.stop();
  EXPECT_TRUE(open.ends());
  EXPECT_TRUE(other.ends());
  // Begun after stop(), so serve() has to return by itself. ends() comes before the text is read,
  // so nothing can still be written when it is compared with the empty string.
  Client late(events, get(""));
  EXPECT_TRUE(late.ends());
  EXPECT_EQ(late.writer.text(), "") << "refused after stop()";
}

}  // namespace
