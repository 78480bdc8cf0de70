// The simulated bus of instruments on the other end of a FakeLine, in
// process and on the line's virtual clock.
#pragma once

#include "bus.h"
#include "fake_line.h"

namespace qm4170::testing {

class SimPeer final : public qm4170sim::ReplySink {
 public:
  SimPeer(FakeLine& line, qm4170sim::Bus& bus) : line_(line), bus_(bus) {}

  // Connects the bus to the line; call again after the line was replaced.
  void attach() {
    line_.set_peer([this](FakeLine& line, int port, std::span<const std::uint8_t> bytes, double arrives_after) {
      port_ = port;
      arrives_after_ = arrives_after;
      bus_.receive(bytes, line.now() + arrives_after, *this);
    });
  }

  void send(std::span<const std::uint8_t> bytes, double delay) override {
    line_.deliver(port_, bytes, arrives_after_ + delay);
  }

 private:
  FakeLine& line_;
  qm4170sim::Bus& bus_;
  int port_ = 0;
  double arrives_after_ = 0.0;
};

}  // namespace qm4170::testing
