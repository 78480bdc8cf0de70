// qm4170d's store: every reading, instrument state change, poll count and
// logger block, committed before anything reads it. SQLite in WAL mode: the
// workers of every process write, the sinks read beside them, each from a
// position of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "readings.h"

struct sqlite3;

namespace qm4170d {

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Retention {
  std::optional<double> max_age_s;
  std::optional<std::int64_t> max_bytes;
};

class Store : public RoundCommitter {
 public:
  // Opens the store at path for site, creating it; refuses a store of another
  // site or of a newer schema, migrates an older one (throws StoreError).
  Store(const std::string& path, const std::string& site);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // One transaction; gives each row its seq.
  void commit(Round& round) override;
  // Readings with seq > after, oldest first, at most limit.
  std::vector<Reading> readings_after(std::int64_t after, std::size_t limit) const;
  std::int64_t newest_seq() const;
  std::optional<std::int64_t> sink_position(const std::string& sink) const;
  void set_sink_position(const std::string& sink, std::int64_t seq);
  // Deletes the oldest readings beyond the limits; returns how many went.
  std::int64_t apply_retention(const Retention& retention, std::int64_t now_ms);
  // The service's own counts (the restarts of workers).
  void add_to_counter(const std::string& name, std::int64_t amount);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace qm4170d
