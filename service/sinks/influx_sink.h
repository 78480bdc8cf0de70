// A sink of InfluxDB line protocol on a stream (standard output), so that a
// metrics agent that runs the service reads one line per reading. Its
// position is the store's: a repeat after a crash writes the same series and
// timestamp again, which the database takes as an overwrite.
#pragma once

#include <string>

#include "sinks/sink.h"

namespace qm4170d {

class InfluxSink : public Sink {
 public:
  // Writes to fd (not owned), named `stream` in errors.
  InfluxSink(int fd, std::string stream, std::string site);
  std::optional<std::int64_t> own_position() override { return std::nullopt; }
  void write(const std::vector<Reading>& readings) override;

 private:
  int fd_;
  std::string stream_, site_;
};

}  // namespace qm4170d
