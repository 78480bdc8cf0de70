#include "commands.h"
namespace qm4170cli {
const char* const kDemoUsage = "usage: qm4170 demo (not built yet)\n";
int run_demo(Session&, Output&, const Words&) { throw UsageError("demo: not built yet"); }
}
