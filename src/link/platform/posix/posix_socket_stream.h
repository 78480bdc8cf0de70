// Connections to terminal servers on POSIX sockets.
#pragma once

#include "byte_stream.h"
#include "network_address.h"
#include "posix_waits.h"

namespace qm4170::posix {

// Resolves the host and connects to the first of its addresses that takes
// the connection within `seconds` in all, a cancel ending the wait; the
// failure's words are the system's (or the resolver's) for the last address
// tried.
ConnectedStream connect_tcp(const NetworkAddress& address, double seconds, const PipeSignal& cancel);

}  // namespace qm4170::posix
