#include "library_state.h"

namespace qm4170 {

LibraryState& library_state() {
  static LibraryState state;
  return state;
}

}  // namespace qm4170
