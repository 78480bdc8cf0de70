// A consumer of the store's readings. A sink reads from a position of its own
// and advances it only once its consumer holds the readings (a file written
// and flushed), so that a restart resumes where it was.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config.h"
#include "readings.h"

namespace qm4170d {

// A write that did not reach its consumer; what() names the file and the error.
struct SinkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Where the consumer stands by its own account (a file's last whole line
  // names its reading); none: the store's saved position holds.
  virtual std::optional<std::int64_t> own_position() = 0;
  // Hands the readings on; returns once the consumer holds them all (written
  // and flushed), throws SinkError when it cannot. After a throw, ask
  // own_position() again before the next write.
  virtual void write(const std::vector<Reading>& readings) = 0;
};

// Files at config.path; influx: standard output; mqtt: the broker, with the
// site's instruments (their publishing, discovery) and its store (their states).
std::unique_ptr<Sink> make_sink(const SinkConfig& config, const Config& site_config);

}  // namespace qm4170d
