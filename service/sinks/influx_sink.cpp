#include "sinks/influx_sink.h"

#include "sinks/posix_write.h"
#include "sinks/record_format.h"

namespace qm4170d {

InfluxSink::InfluxSink(int fd, std::string stream, std::string site)
    : fd_(fd), stream_(std::move(stream)), site_(std::move(site)) {}

// One write(2) per batch and no buffer of our own: nothing is left to flush.
void InfluxSink::write(const std::vector<Reading>& readings) {
  std::string text;
  for (const Reading& reading : readings) text += influx_line(reading, site_);
  write_all(fd_, text, stream_);
}

}  // namespace qm4170d
