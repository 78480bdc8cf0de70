// A bus behind a terminal server's raw TCP port: the link's bytes go through
// unchanged. The server's line runs at whatever rate and settings the server
// is set to, has no modem lines for the escape codes, and the socket cannot
// tell what still waits in the server's UART: the queue is empty at once,
// and the drain wait (the wire time of what was written at the port's rate,
// then one character time) does the rest.
// A server that hangs up is told in its own words: one whose line another
// client holds says so and closes, and a Telnet port says it in Telnet.
#include <algorithm>
#include <array>

#include "network_devices.h"
#include "telnet_codec.h"

namespace qm4170 {

namespace {

// Notes whether Telnet's option negotiation came among the bytes.
class TelnetHeard final : public telnet::Listener {
 public:
  void negotiation(std::uint8_t /*verb*/, std::uint8_t /*option*/) override { heard_ = true; }
  void subnegotiation(std::span<const std::uint8_t> /*body*/) override {}
  [[nodiscard]] bool heard() const { return heard_; }

 private:
  bool heard_ = false;
};

class RawTcpDevice final : public PortDevice {
 public:
  explicit RawTcpDevice(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

  int configure(int /*baud*/) override { return kSerialOk; }
  [[nodiscard]] std::string failure() const override { return failure_; }
  Transfer write(std::span<const std::uint8_t> bytes, double deadline) override {
    const int error = stream_->send(bytes, deadline);
    return {error == kSerialOk ? bytes.size() : 0, error};
  }
  int output_queue_length() override { return 0; }
  int set_line(ModemLine /*line*/, bool /*on*/) override { return kSerialNoSuchLine; }

  // What has arrived is dropped, without waiting for more (drop_arrived).
  int flush_input() override {
    std::array<std::uint8_t, 1024> dropped{};
    const int error = drop_arrived([&] { return noted(stream_->receive(dropped, stream_->now()), dropped); });
    return error == kSerialDeviceLost ? error : kSerialOk;
  }

  int receive(std::span<std::uint8_t> buffer, double deadline) override {
    return noted(stream_->receive(buffer, deadline), buffer);
  }

 private:
  // Passes a receive's outcome through, keeping the start of the latest data
  // (its Telnet commands taken out) for the words of a hang-up.
  int noted(int received, std::span<const std::uint8_t> buffer) {
    if (received > 0) {
      latest_size_ = std::min(static_cast<std::size_t>(received), latest_.size());
      std::copy_n(buffer.begin(), latest_size_, latest_.begin());
      latest_size_ = decoder_.decode(std::span(latest_).first(latest_size_), telnet_);
    }
    if (received == kSerialDeviceLost) {
      failure_ = "the server closed the connection" + server_words(std::span(latest_).first(latest_size_));
      if (telnet_.heard()) failure_ += "; it spoke Telnet: a Telnet (rfc2217://) port?";
    }
    return received;
  }

  std::unique_ptr<ByteStream> stream_;
  telnet::Decoder decoder_;
  TelnetHeard telnet_;
  std::array<std::uint8_t, 2 * kLongestServerWords> latest_{};
  std::size_t latest_size_ = 0;
  std::string failure_;
};

}  // namespace

std::unique_ptr<PortDevice> make_raw_tcp_device(std::unique_ptr<ByteStream> stream, double /*timeout*/) {
  return std::make_unique<RawTcpDevice>(std::move(stream));
}

}  // namespace qm4170
