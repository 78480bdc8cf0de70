/*
 * Writes a text by calling write again with what is left, and turns errno into a SinkError.
 */
#include "sinks/posix_write.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sinks/sink.h"

namespace qm4170d {

void throw_system_error(const std::string& what) { throw SinkError(what + ": " + std::strerror(errno)); }

void write_all(int fd, std::string_view text, const std::string& what) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_system_error(what);
    }
    // After 3 of 10 bytes, the next round offers the other 7.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace qm4170d
