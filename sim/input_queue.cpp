/*
 * Does the ring arithmetic: head_ is the oldest byte, and a new one goes size_ slots further,
 * wrapping at kCapacity.
 */
#include "input_queue.h"

namespace qm4170sim {

bool InputQueue::push(double due, std::uint8_t value) {
  if (size_ == kCapacity) {
    ++lost_;
    ++lost_since_push_;
    return false;
  }
  ring_[(head_ + size_) % kCapacity] = {due, value, lost_since_push_};
  ++size_;
  lost_since_push_ = 0;
  return true;
}

// Needs a non-empty queue, since size_ is unsigned and would wrap below zero.
void InputQueue::pop() {
  head_ = (head_ + 1) % kCapacity;
  --size_;
}

}  // namespace qm4170sim
