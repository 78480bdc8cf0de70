#include "commands.h"
namespace qm4170cli {
const char* const kCalibrateUsage = "usage: qm4170 calibrate (not built yet)\n";
int run_calibrate(Session&, Output&, const Words&) { throw UsageError("calibrate: not built yet"); }
}
