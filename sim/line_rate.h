// The rate the master set on the pseudo-terminal, whatever it is.
#pragma once

namespace qm4170sim {

// Bits per second of the terminal's output, or 0 when it cannot be read.
int terminal_rate(int fd);

}  // namespace qm4170sim
