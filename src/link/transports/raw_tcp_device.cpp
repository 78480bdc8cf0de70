// A bus behind a terminal server's raw TCP port: the link's bytes go through
// unchanged. The server's line runs at whatever rate and settings the server
// is set to, has no modem lines for the escape codes, and the socket cannot
// tell what still waits in the server's UART: the queue is empty at once,
// and the drain wait (the wire time of what was written at the port's rate,
// then one character time) does the rest.
#include <array>

#include "network_devices.h"

namespace qm4170 {

namespace {

class RawTcpDevice final : public PortDevice {
 public:
  explicit RawTcpDevice(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

  int configure(int /*baud*/) override { return kSerialOk; }
  Transfer write(std::span<const std::uint8_t> bytes, double deadline) override {
    const int error = stream_->send(bytes, deadline);
    return {error == kSerialOk ? bytes.size() : 0, error};
  }
  int output_queue_length() override { return 0; }
  int set_line(ModemLine /*line*/, bool /*on*/) override { return kSerialNoSuchLine; }

  // What has arrived is dropped, without waiting for more (drop_arrived).
  int flush_input() override {
    std::array<std::uint8_t, 1024> dropped{};
    const int error = drop_arrived([&] { return stream_->receive(dropped, stream_->now()); });
    return error == kSerialDeviceLost ? error : kSerialOk;
  }

  int receive(std::span<std::uint8_t> buffer, double deadline) override { return stream_->receive(buffer, deadline); }

 private:
  std::unique_ptr<ByteStream> stream_;
};

}  // namespace

std::unique_ptr<PortDevice> make_raw_tcp_device(std::unique_ptr<ByteStream> stream, double /*timeout*/) {
  return std::make_unique<RawTcpDevice>(std::move(stream));
}

}  // namespace qm4170
