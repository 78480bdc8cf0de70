/*
 * Picks the sink for a configured kind and gives its ownership to the caller; only the MQTT sink
 * is handed the whole site configuration, the others just the site's name.
 */
#include "sinks/sink.h"

#include <unistd.h>

#include "sinks/file_sink.h"
#include "sinks/influx_sink.h"
#include "sinks/mqtt_sink.h"

namespace qm4170d {

std::unique_ptr<Sink> make_sink(const SinkConfig& config, const Config& site_config) {
  const std::string& site = site_config.site;
  switch (config.kind) {
    case SinkKind::kJsonLines:
      return std::make_unique<FileSink>(config, site, FileFormat::kJsonLines);
    case SinkKind::kCsv:
      return std::make_unique<FileSink>(config, site, FileFormat::kCsv);
    case SinkKind::kInflux:
      return std::make_unique<InfluxSink>(STDOUT_FILENO, "standard output", site);
    case SinkKind::kMqtt:
      return std::make_unique<MqttSink>(config, site_config);
  }
  // Reached only by a kind without a case above.
  return nullptr;
}

}  // namespace qm4170d
