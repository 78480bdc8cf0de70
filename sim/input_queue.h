// The master's bytes on a paced line, each held until its wire time is up.
// The queue holds what a serial port's receive buffer holds, 4096 bytes (the
// size of a Linux terminal's input buffer): eight times the longest frame the
// library sends, so a master that waits for its answers never fills it, and
// at 1200 baud 34 s of backlog, so a flood delays the answers by no more than
// that. What arrives while it is full is lost, an overrun; the next byte
// queued carries the count, as a UART flags an overrun with the character
// that follows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm4170sim {

class InputQueue {
 public:
  static constexpr std::size_t kCapacity = 4096;

  struct Byte {
    double due = 0.0;
    std::uint8_t value = 0;
    std::size_t lost_before = 0;  // bytes lost between the one before and this one
  };

  InputQueue() : ring_(kCapacity) {}

  // Queues `value`, due at `due`; false when the queue is full and it is lost.
  bool push(double due, std::uint8_t value);
  void pop();

  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] const Byte& front() const { return ring_[head_]; }
  // Every byte lost so far.
  [[nodiscard]] std::size_t lost() const { return lost_; }

 private:
  std::vector<Byte> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t lost_ = 0;
  std::size_t lost_since_push_ = 0;
};

}  // namespace qm4170sim
