// Connections to terminal servers on Winsock.
#pragma once

#include "byte_stream.h"
#include "network_address.h"
#include "win32_waits.h"

namespace qm4170::win32 {

// Starts Winsock once, resolves the host and connects to the first of its
// addresses that takes the connection within `seconds` in all, a cancel
// ending the wait; the failure's words are the system's for the last
// address tried.
ConnectedStream connect_tcp(const NetworkAddress& address, double seconds, const EventSignal& cancel);

}  // namespace qm4170::win32
