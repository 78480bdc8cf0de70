#include "rfc2217_client.h"

namespace qm4170::rfc2217 {

namespace {

using namespace telnet;

// The client's requests: WILL asks to do an option itself (the server answers
// DO or DONT), DO asks the server to (it answers WILL or WONT).
struct Request {
  std::uint8_t verb;
  std::uint8_t option;
  const char* name;
};

constexpr std::array<Request, 5> kRequests{{
    {kWill, kComPortOption, "COM-PORT-OPTION"},
    {kWill, kBinary, "BINARY (the client's)"},
    {kDo, kBinary, "BINARY (the server's)"},
    {kWill, kSuppressGoAhead, "SUPPRESS-GO-AHEAD (the client's)"},
    {kDo, kSuppressGoAhead, "SUPPRESS-GO-AHEAD (the server's)"},
}};

constexpr std::uint8_t accepting(const Request& r) { return r.verb == kWill ? kDo : kWill; }
constexpr std::uint8_t refusing(const Request& r) { return r.verb == kWill ? kDont : kWont; }

}  // namespace

Message Client::opening() {
  Message m;
  for (const Request& r : kRequests) {
    m.add(kIac);
    m.add(r.verb);
    m.add(r.option);
  }
  return m;
}

bool Client::negotiated() const { return unanswered().empty(); }

std::string Client::refused() const {
  for (std::size_t i = 0; i < kRequests.size(); ++i) {
    if (outcomes_[i] == Outcome::kRefused) return kRequests[i].name;
  }
  return {};
}

std::string Client::unanswered() const {
  for (std::size_t i = 0; i < kRequests.size(); ++i) {
    if (outcomes_[i] == Outcome::kPending) return kRequests[i].name;
  }
  return {};
}

Message Client::command(std::uint8_t command, std::uint32_t value, std::size_t width) {
  Message m;
  add_command(m, command, value, width);
  return m;
}

void Client::add_command(Message& m, std::uint8_t command, std::uint32_t value, std::size_t width) {
  answers_[command].reset();
  for (const std::uint8_t byte : {kIac, kSb, kComPortOption, command}) m.add(byte);
  for (std::size_t shift = width * 8; shift > 0; shift -= 8) {
    const auto byte = static_cast<std::uint8_t>(value >> (shift - 8));
    m.add(byte);
    if (byte == kIac) m.add(byte);
  }
  m.add(kIac);
  m.add(kSe);
}

std::optional<std::uint32_t> Client::answer(std::uint8_t command) const { return answers_[command]; }

Message Client::take_replies() {
  Message taken = replies_;
  replies_.size = 0;
  return taken;
}

// An answer settles its request; a request of the server's for an option the
// client does not speak is refused. An option the server ends after agreeing
// is acknowledged, as the protocol asks. A repeated agreement needs no reply.
void Client::negotiation(std::uint8_t verb, std::uint8_t option) {
  bool known = false;
  for (std::size_t i = 0; i < kRequests.size(); ++i) {
    const Request& r = kRequests[i];
    if (r.option != option) continue;
    if (verb == accepting(r)) {
      outcomes_[i] = Outcome::kAccepted;
      known = true;
    } else if (verb == refusing(r)) {
      if (outcomes_[i] == Outcome::kAccepted) reply(verb == kDont ? kWont : kDont, option);
      outcomes_[i] = Outcome::kRefused;
      known = true;
    }
  }
  if (known) return;
  if (verb == kDo) reply(kWont, option);
  if (verb == kWill) reply(kDont, option);
}

// The server's answers: the option, the command plus kAnswerOffset, the value.
void Client::subnegotiation(std::span<const std::uint8_t> body) {
  if (body.size() < 2 || body[0] != kComPortOption || body[1] < kAnswerOffset) return;
  const std::size_t command = body[1] - kAnswerOffset;
  if (command >= answers_.size()) return;
  std::uint32_t value = 0;
  for (const std::uint8_t byte : body.subspan(2)) value = value << 8 | byte;
  answers_[command] = value;
}

void Client::reply(std::uint8_t verb, std::uint8_t option) {
  if (replies_.size + 3 > replies_.bytes.size()) return;  // a flood of requests: the rest go unanswered
  replies_.add(kIac);
  replies_.add(verb);
  replies_.add(option);
}

}  // namespace qm4170::rfc2217
