// The text of /metrics, in Prometheus's text exposition format (0.0.4): per
// bus its line's traffic, per instrument its state, polls and last value, the
// service's restarts of workers, its store and its sinks' lag, read from the
// store at one moment.
#pragma once

#include <cstdint>
#include <string>

#include "config.h"
#include "store.h"

namespace qm4170d {

std::string render_metrics(const Config& config, const Store& store, std::int64_t now_ms);

}  // namespace qm4170d
