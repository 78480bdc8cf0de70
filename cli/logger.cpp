#include "commands.h"
namespace qm4170cli {
const char* const kLoggerUsage = "usage: qm4170 logger (not built yet)\n";
int run_logger(Session&, Output&, const Words&) { throw UsageError("logger: not built yet"); }
}
