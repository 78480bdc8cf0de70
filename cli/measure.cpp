#include "commands.h"
namespace qm4170cli {
const char* const kMeasureUsage = "usage: qm4170 measure (not built yet)\n";
int run_measure(Session&, Output&, const Words&) { throw UsageError("measure: not built yet"); }
}
