// UNBUILT: a stand-in until the metrics are built.
#include "metrics.h"

namespace qm4170d {

std::string render_metrics(const Config&, const Store&, std::int64_t) { return ""; }

}  // namespace qm4170d
