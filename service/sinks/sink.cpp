#include "sinks/sink.h"

#include <unistd.h>

#include "sinks/file_sink.h"
#include "sinks/influx_sink.h"

namespace qm4170d {

std::unique_ptr<Sink> make_sink(const SinkConfig& config, const std::string& site) {
  switch (config.kind) {
    case SinkKind::kJsonLines:
      return std::make_unique<FileSink>(config, site, FileFormat::kJsonLines);
    case SinkKind::kCsv:
      return std::make_unique<FileSink>(config, site, FileFormat::kCsv);
    case SinkKind::kInflux:
      return std::make_unique<InfluxSink>(STDOUT_FILENO, "standard output", site);
  }
  return nullptr;
}

}  // namespace qm4170d
