// qm4170d's store: every reading, instrument state change, poll count and
// logger block, committed before anything reads it. SQLite in WAL mode: the
// workers of every process write, the sinks read beside them, each from a
// position of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "readings.h"

struct sqlite3;

namespace qm4170d {

// what() is "PATH: WHAT: SQLITE'S MESSAGE".
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Retention {
  std::optional<double> max_age_s;
  std::optional<std::int64_t> max_bytes;
};

// One connection; its methods may be called from several threads.
class Store : public RoundCommitter {
 public:
  // Opens the store at path for site, creating it; refuses a store of another
  // site or of a newer schema, migrates an older one (throws StoreError).
  Store(const std::string& path, const std::string& site);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // One transaction, durable on disk once it returns; gives each row its seq.
  void commit(Round& round) override;
  // Readings with seq > after, oldest first, at most limit.
  std::vector<Reading> readings_after(std::int64_t after, std::size_t limit) const;
  // One instrument's readings taken at or after from_ms, oldest first.
  std::vector<Reading> readings_of(const std::string& instrument, std::int64_t from_ms, std::size_t limit) const;
  std::int64_t newest_seq() const;  // 0 while there is none
  std::optional<std::int64_t> oldest_time_ms() const;
  std::optional<std::int64_t> sink_position(const std::string& sink) const;
  void set_sink_position(const std::string& sink, std::int64_t seq);
  // Deletes readings older than max_age (and logger blocks), then the oldest
  // beyond max_bytes of pages in use, never the newest; returns how many
  // readings went.
  std::int64_t apply_retention(const Retention& retention, std::int64_t now_ms);
  // The service's own counts (the restarts of workers).
  void add_to_counter(const std::string& name, std::int64_t amount);
  std::int64_t counter(const std::string& name) const;  // 0 when never added to
  // Each instrument's last state change.
  std::vector<StateChange> latest_states() const;
  std::vector<PollTotal> poll_totals() const;
  // Bytes of the database's pages in use (the free list's pages are reused
  // before the file grows).
  std::int64_t used_bytes() const;

  // The reads of the JSON API and the event stream.
  // One instrument's readings of one quantity taken in [from_ms, to_ms], in
  // the order of their times (seq breaking a tie), after the reading whose
  // seq is `after` (0: from the first), at most limit: pages keyed by the
  // seq of a page's last reading.
  std::vector<Reading> readings_between(const std::string& instrument, const std::string& quantity,
                                        std::int64_t from_ms, std::int64_t to_ms, std::int64_t after,
                                        std::size_t limit) const;
  // The instrument's newest reading of the quantity; none before its first.
  std::optional<Reading> newest_reading(const std::string& instrument, const std::string& quantity) const;
  // The newest stored download of the instrument's logger block.
  std::optional<LoggerBlock> newest_block(const std::string& instrument, int block) const;
  // State changes with seq > after, oldest first, at most limit.
  std::vector<StateChange> states_after(std::int64_t after, std::size_t limit) const;
  // ---- The line's traffic (committed with the rounds), and what /metrics reads
  // Each bus's totals, by bus.
  std::vector<LineTraffic> line_traffic() const;
  // Each bus's busy seconds of the rounds committed at or after from_ms (the
  // store keeps two minutes of them), by bus.
  std::vector<std::pair<std::string, double>> busy_seconds_since(std::int64_t from_ms) const;
  // The time of the instrument's newest reading of status 0. Fast while the
  // failed polls since then are few, as the back-off keeps them.
  std::optional<std::int64_t> last_good_time_ms(const std::string& instrument) const;
  // The instrument's newest "value" reading, with the unit of the newest
  // that had one (a failed poll's has none).
  std::optional<Reading> last_value(const std::string& instrument) const;
  // The time of the newest reading with a seq of seq or below.
  std::optional<std::int64_t> time_at_or_before(std::int64_t seq) const;

 private:
  struct Statements;
  struct ReadStatements;  // the API's and the event stream's
  struct Closer {
    void operator()(sqlite3* db) const;
  };

  [[noreturn]] void fail(const std::string& what) const;
  void open_schema(const std::string& site);
  std::int64_t used_bytes_locked() const;

  std::string path_;
  std::unique_ptr<sqlite3, Closer> db_;
  std::unique_ptr<Statements> statements_;
  std::unique_ptr<ReadStatements> reads_;
  mutable std::mutex mutex_;
};

}  // namespace qm4170d
