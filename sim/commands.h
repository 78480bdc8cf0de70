// The instrument's command language as typed data: the settings that a header
// with one value sets and the same header with '?' reads back, and the
// commands and queries that act, each row with the parameters it takes, how
// it checks them and what it answers.
#pragma once

#include <optional>
#include <string>

#include "device.h"
#include "scpi.h"

namespace qm4170sim {

using Answer = std::optional<std::string>;  // nothing for a command

// Runs one message on the device. A message that the instrument refuses
// throws a Refusal before it changes anything.
Answer execute(Device& d, const Message& m);

}  // namespace qm4170sim
