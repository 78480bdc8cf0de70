// The bytes that operator new has handed out and delete not yet taken back,
// in this whole program: the library, the simulator in process and the soak.
#pragma once

#include <cstddef>

namespace qm4170::soak {

std::size_t heap_bytes_live();

}  // namespace qm4170::soak
