// qm4170d's log: one line each on standard error, with the level prefix that
// the journal reads when systemd runs the service ("<3>" error, "<4>" warning,
// "<6>" info). Never log a secret.
#pragma once

#include <string>

namespace qm4170d {

enum class LogLevel { kError = 3, kWarning = 4, kInfo = 6 };

// Writes "<N>qm4170d[PID]: TEXT\n" in one write, so that the lines of several
// threads and processes never interleave.
void log_line(LogLevel level, const std::string& text);

inline void log_error(const std::string& text) { log_line(LogLevel::kError, text); }
inline void log_warning(const std::string& text) { log_line(LogLevel::kWarning, text); }
inline void log_info(const std::string& text) { log_line(LogLevel::kInfo, text); }

}  // namespace qm4170d
