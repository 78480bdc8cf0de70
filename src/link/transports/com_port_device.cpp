// A bus behind a terminal server spoken to by Telnet with the COM port
// control option. Each configuration sets the server's line (rate, 8 data
// bits, no parity, one stop bit) and checks what the server answers, within
// the port's time-out but at least kShortestSetupBound; the escape codes
// switch RTS and DTR there, each answered within the port's time-out. Every
// wait ends at its deadline whatever the server sends meanwhile: a server
// that never answers, or that streams commands or data that answer nothing,
// ends the operation there.
// Data bytes that arrive while an answer is awaited wait in the device for
// the next read. As on a raw socket, the server's UART cannot be asked what
// it still holds: the queue is empty at once.
#include <algorithm>
#include <array>
#include <charconv>
#include <functional>

#include "network_devices.h"
#include "rfc2217_client.h"

namespace qm4170 {

namespace {

using namespace rfc2217;

std::string seconds_words(double seconds) {
  std::array<char, 32> text{};
  const auto written = std::to_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::general, 3);
  return std::string(text.data(), written.ptr) + " s";
}

// The line settings of a configuration, and what each must be answered with.
struct LineSetting {
  std::uint8_t command;
  const char* name;
  std::size_t width;
};

constexpr std::array<LineSetting, 4> kLineSettings{{
    {kSetBaudrate, "SET-BAUDRATE", 4},
    {kSetDatasize, "SET-DATASIZE", 1},
    {kSetParity, "SET-PARITY", 1},
    {kSetStopsize, "SET-STOPSIZE", 1},
}};

std::array<std::uint32_t, 4> wanted_values(int baud) {
  return {static_cast<std::uint32_t>(baud), 8, kParityNone, kOneStopBit};
}

class ComPortDevice final : public PortDevice {
 public:
  ComPortDevice(std::unique_ptr<ByteStream> stream, double timeout) : stream_(std::move(stream)), timeout_(timeout) {}

  // The negotiation is opened at the first configuration of the connection,
  // and every configuration waits until the server has answered all of it,
  // or refused a part.
  int configure(int baud) override {
    const double bound = setup_bound(timeout_);
    const double deadline = stream_->now() + bound;
    if (!negotiation_sent_) {
      negotiation_sent_ = true;
      if (const int error = stream_->send(Client::opening().view(), deadline); error != 0) {
        return refusal(error, "the Telnet negotiation could not be sent");
      }
    }
    const auto settled = [this] { return client_.negotiated() || !client_.refused().empty(); };
    if (const int error = await(settled, deadline); error != 0) {
      return refusal(error,
                     "no answer to the Telnet option " + client_.unanswered() + " within " + seconds_words(bound));
    }
    if (const std::string refused = client_.refused(); !refused.empty()) {
      return refusal(kSerialConfigFailed, "the server refused the Telnet option " + refused);
    }
    const std::array<std::uint32_t, 4> wanted = wanted_values(baud);
    Message settings;
    for (std::size_t i = 0; i < kLineSettings.size(); ++i) {
      client_.add_command(settings, kLineSettings[i].command, wanted[i], kLineSettings[i].width);
    }
    if (const int error = stream_->send(settings.view(), deadline); error != 0) {
      return refusal(error, "the line settings could not be sent");
    }
    for (std::size_t i = 0; i < kLineSettings.size(); ++i) {
      const LineSetting& s = kLineSettings[i];
      if (const int error = await([&] { return client_.answer(s.command).has_value(); }, deadline); error != 0) {
        return refusal(error, std::string("no answer to ") + s.name + " within " + seconds_words(bound));
      }
      if (const std::uint32_t answered = *client_.answer(s.command); answered != wanted[i]) {
        return refusal(kSerialConfigFailed, std::string("the server answered ") + s.name + " " +
                                                std::to_string(wanted[i]) + " with " + std::to_string(answered));
      }
    }
    failure_.clear();
    return kSerialOk;
  }

  [[nodiscard]] std::string failure() const override { return failure_; }

  bool set_timeout(double seconds) override {
    timeout_ = seconds;
    return true;
  }

  Transfer write(std::span<const std::uint8_t> bytes, double deadline) override {
    std::array<std::uint8_t, 512> escaped{};
    Transfer written;
    while (written.count < bytes.size()) {
      const telnet::Escaped e = telnet::escape(bytes.subspan(written.count), escaped);
      if ((written.error = stream_->send(std::span(escaped).first(e.written), deadline)) != 0) break;
      written.count += e.taken;
    }
    return written;
  }

  int output_queue_length() override { return 0; }

  // kSerialTimeout when the server does not answer in time, kSerialNoSuchLine
  // when it answers with another state of the line. Once a switch has gone
  // unanswered, the next ones are not waited for until one is answered: a
  // server that does not switch lines holds up one time-out per call, not
  // one per switch.
  int set_line(ModemLine line, bool on) override {
    const bool rts = line == ModemLine::kRts;
    const std::uint8_t value = rts ? (on ? kRtsOn : kRtsOff) : (on ? kDtrOn : kDtrOff);
    const double now = stream_->now();
    if (const int error = stream_->send(client_.command(kSetControl, value, 1).view(), now + timeout_); error != 0) {
      return error;
    }
    const double deadline = control_unanswered_ ? now : now + timeout_;
    const int error = await([this] { return client_.answer(kSetControl).has_value(); }, deadline);
    control_unanswered_ = error == kSerialTimeout;
    if (error != 0) return error;
    return *client_.answer(kSetControl) == value ? kSerialOk : kSerialNoSuchLine;
  }

  // The server drops what its line has received and not yet sent, and says
  // so. What arrives before its answer was on its way before the purge and is
  // dropped as well, so no stale byte is read as part of the next answer.
  // Waiting for the answer also lets the frame that follows carry its
  // acknowledgement: a server that holds back small segments until the one
  // before is acknowledged would otherwise hold the instrument's reply for
  // the client's delayed acknowledgement. A server that does not answer holds
  // up one time-out (a time-out error), and the next purges are not waited
  // for until one is answered, as with the switches. What is here once the
  // answer is in goes too, as on a raw socket (drop_arrived).
  int flush_input() override {
    const double now = stream_->now();
    const int sent = stream_->send(client_.command(kPurgeData, kPurgeReceived, 1).view(), now + timeout_);
    if (sent == kSerialDeviceLost || sent == kSerialCancelled) return sent;
    if (sent != kSerialOk) return kSerialReadFailed;
    const double deadline = purge_unanswered_ ? now : now + timeout_;
    const auto purged = [this] {
      drop_input();
      return client_.answer(kPurgeData).has_value();
    };
    int drained = await(purged, deadline);
    purge_unanswered_ = !client_.answer(kPurgeData).has_value();
    if (drained == kSerialOk) {
      drained = drop_arrived([this] {
        drop_input();
        return pump(stream_->now());
      });
    }
    drop_input();
    if (drained != kSerialTimeout) return drained;
    return purge_unanswered_ && deadline > now ? kSerialTimeout : kSerialOk;
  }

  int receive(std::span<std::uint8_t> buffer, double deadline) override {
    if (const int error = await([this] { return begin_ != end_; }, deadline); error != 0) return error;
    const std::size_t count = std::min(buffer.size(), end_ - begin_);
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(begin_), count, buffer.begin());
    begin_ += count;
    return static_cast<int>(count);
  }

 private:
  // Receives once by `deadline`: the data kept, the commands handed to the
  // client, and what it owes the server sent by then. The count received, or
  // a negative error.
  int pump(double deadline) {
    std::copy(input_.begin() + static_cast<std::ptrdiff_t>(begin_), input_.begin() + static_cast<std::ptrdiff_t>(end_),
              input_.begin());
    end_ -= begin_;
    begin_ = 0;
    if (end_ == input_.size()) return kSerialReadFailed;  // a full buffer: the data nobody reads
    const int received = stream_->receive(std::span(input_).subspan(end_), deadline);
    if (received < 0) return received;
    end_ += decoder_.decode(std::span(input_).subspan(end_, static_cast<std::size_t>(received)), client_);
    const Message replies = client_.take_replies();
    if (replies.size == 0) return received;
    const int error = stream_->send(replies.view(), deadline);
    return error == kSerialDeviceLost ? error : received;
  }

  // Receives until `done`: 0, or kSerialTimeout at the deadline whatever has
  // arrived by then, or the error of a receive.
  int await(const std::function<bool()>& done, double deadline) {
    while (!done()) {
      if (const int received = pump(deadline); received < 0) return received;
      if (!done() && stream_->now() >= deadline) return kSerialTimeout;
    }
    return kSerialOk;
  }

  void drop_input() { begin_ = end_ = 0; }

  // A lost connection is lost, a cancelled wait cancelled; any other failure
  // of a configuration is a refusal of the settings, in `words`.
  int refusal(int error, const std::string& words) {
    if (error == kSerialDeviceLost) {
      // A reply of ours may have met the close before the server's words
      // were read: take what has arrived.
      while (end_ < input_.size() && pump(stream_->now()) > 0) {
      }
      failure_ = "the server closed the connection" + server_text();
    } else {
      failure_ = error == kSerialCancelled ? "cancelled while waiting for the server" : words;
    }
    return error == kSerialDeviceLost || error == kSerialCancelled ? error : kSerialConfigFailed;
  }

  // What a server that closes at once says as it does: the data not yet read.
  [[nodiscard]] std::string server_text() const {
    return server_words(std::span(input_).subspan(begin_, end_ - begin_));
  }

  std::unique_ptr<ByteStream> stream_;
  double timeout_;
  bool negotiation_sent_ = false;
  bool control_unanswered_ = false;  // the latest SET-CONTROL went unanswered
  bool purge_unanswered_ = false;    // the latest PURGE-DATA went unanswered
  telnet::Decoder decoder_;
  Client client_;
  std::array<std::uint8_t, 1024> input_{};  // data received and not yet read: [begin_, end_)
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string failure_;
};

}  // namespace

std::unique_ptr<PortDevice> make_com_port_device(std::unique_ptr<ByteStream> stream, double timeout) {
  return std::make_unique<ComPortDevice>(std::move(stream), timeout);
}

}  // namespace qm4170
