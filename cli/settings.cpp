#include "commands.h"
namespace qm4170cli {
const char* const kShowUsage = "usage: qm4170 show (not built yet)\n";
int run_show(Session&, Output&, const Words&) { throw UsageError("show: not built yet"); }
const char* const kSetUsage = "usage: qm4170 set (not built yet)\n";
int run_set(Session&, Output&, const Words&) { throw UsageError("set: not built yet"); }
}
