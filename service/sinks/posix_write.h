// Writing a whole text to a descriptor, past short writes and interrupts.
#pragma once

#include <string>
#include <string_view>

namespace qm4170d {

// Throws SinkError "`what`: <the system's error>".
void write_all(int fd, std::string_view text, const std::string& what);
[[noreturn]] void throw_system_error(const std::string& what);

}  // namespace qm4170d
