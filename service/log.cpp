/*
 * Builds a log entry in memory as one prefixed line, then hands it to standard error.
 */
#include "log.h"

#include <unistd.h>

namespace qm4170d {

void log_line(LogLevel level, const std::string& text) {
  std::string line = "<" + std::to_string(static_cast<int>(level)) + ">qm4170d[" + std::to_string(getpid()) + "]: ";
  // A text of several lines stays one entry.
  for (const char c : text) line += c == '\n' ? ' ' : c;
  line += '\n';
  // A short write goes on from byte done; an error drops the rest.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace qm4170d
