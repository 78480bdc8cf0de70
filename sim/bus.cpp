/*
 * Plays the instruments' side of a serial line driven by a master. Incoming bytes run one by one
 * through a state machine that recognises two frames: "sr" delivers a message to a station, "po"
 * fetches an answer and then waits for ACK or NAK. A complete header settles the addressed station
 * and at most one random fault, and the rest of the exchange works on both. Planned and random
 * faults are taken at the step they affect, and every reply leaves through one function that sets
 * its delay.
 */
#include "bus.h"

#include <algorithm>

namespace qm4170sim {

namespace {

constexpr std::uint8_t kStx = 2;
constexpr std::uint8_t kEtx = 3;
constexpr std::uint8_t kEot = 4;
constexpr std::uint8_t kEnq = 5;
constexpr std::uint8_t kAck = 6;
constexpr std::uint8_t kNak = 21;
constexpr std::uint8_t kStrayByte = '?';

// A message longer than any the library sends is noise: the frame is dropped.
constexpr std::size_t kLongestText = 512;

// XOR of all characters with bit 7 forced on, so the result can never equal a control byte such as
// EOT. For "A" and ETX: 0x41 ^ 0x03 = 0x42, sent as 0xC2.
std::uint8_t block_check_of(std::string_view text) {
  unsigned check = 0;
  for (char c : text) check ^= static_cast<unsigned char>(c);
  return static_cast<std::uint8_t>(check | 0x80U);
}

// One hexadecimal digit, either case; -1 for anything else.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An address goes into a frame as its digit written twice.
int address_of(char first, char second) { return first == second ? digit_value(first) : -1; }

}  // namespace

Bus::Bus(bool block_check, std::uint32_t random_start) : line_block_check_(block_check), random_(random_start) {}

Instrument& Bus::add(Address address, Signal signal, ErrorEvents error_events) {
  stations_.push_back(Station{Instrument(address, line_block_check_ ? 1 : 0, signal, error_events), {}});
  return stations_.back().instrument;
}

// If two stations share an address, the one added first is found.
Bus::Station* Bus::station_at(Address address) {
  auto found = std::ranges::find_if(stations_, [&](const Station& s) { return s.instrument.address() == address; });
  return found == stations_.end() ? nullptr : &*found;
}

FaultPlan* Bus::faults_of(Address address) {
  Station* station = station_at(address);
  return station == nullptr ? nullptr : &station->faults;
}

void Bus::receive(std::span<const std::uint8_t> bytes, double now, ReplySink& replies) {
  for (std::uint8_t byte : bytes) feed(byte, now, replies);
}

// With bytes missing, the current frame can't be trusted to be whole, so it is dropped and reading
// resumes at the next EOT.
void Bus::overrun(std::size_t lost) {
  stage_ = Stage::kIdle;
  if (journal_ == nullptr) return;
  JournalEntry entry;
  entry.kind = JournalEntry::kOverrun;
  entry.lost = lost;
  journal_->record(entry);
}

void Bus::feed(std::uint8_t byte, double now, ReplySink& replies) {
  // EOT begins every frame of the master and appears in no other place, so it
  // also ends whatever frame was broken off.
  if (byte == kEot) {
    header_.clear();
    stage_ = Stage::kHeader;
    return;
  }
  switch (stage_) {
    case Stage::kAwaitAck:
      if (byte == kAck || byte == kNak) return acknowledged(byte == kAck, replies);
      // Anything but ACK or NAK abandons the answer; a later NAK no longer repeats it.
      stage_ = Stage::kIdle;
      return;
    case Stage::kIdle:
      return;
    case Stage::kHeader:
      header_ += static_cast<char>(byte);
      // Two digits for the group, two for the user, two for the code: "1122sr" selects group 1,
      // user 2.
      if (header_.size() == 6) header_complete();
      return;
    case Stage::kStart:
      if (header_.ends_with("po") && byte == kEnq) return poll_complete(replies, now);
      if (header_.ends_with("sr") && byte == kStx) {
        text_.clear();
        stage_ = Stage::kText;
        return;
      }
      stage_ = Stage::kIdle;
      return;
    case Stage::kText:
      if (byte != kEtx) {
        text_ += static_cast<char>(byte);
        if (text_.size() > kLongestText) stage_ = Stage::kIdle;
        return;
      }
      // The addressed instrument's own setting decides whether a check byte follows; the line's
      // setting only stands in when nobody has that address.
      if (addressed_ != nullptr ? addressed_->instrument.block_check() : line_block_check_) {
        stage_ = Stage::kCheck;
        return;
      }
      return select_complete(0, replies, now);
    case Stage::kCheck:
      return select_complete(byte, replies, now);
  }
}

void Bus::header_complete() {
  const int group = address_of(header_[0], header_[1]);
  const int user = address_of(header_[2], header_[3]);
  const bool known_code = header_.ends_with("sr") || header_.ends_with("po");
  if (group < 0 || user < 0 || !known_code) {
    stage_ = Stage::kIdle;
    return;
  }
  addressed_ = station_at({group, user});
  // Drawn once per exchange and replacing any strike left over. A kind that the exchange never
  // asks for, such as kNak during a poll, has no effect.
  random_strike_ = addressed_ != nullptr ? random_fault() : std::nullopt;
  stage_ = Stage::kStart;
}

void Bus::select_complete(std::uint8_t check, ReplySink& replies, double now) {
  stage_ = Stage::kIdle;
  // The station is tested first, so a frame to an absent address uses up no planned fault.
  if (addressed_ == nullptr || strikes(Fault::kSilence)) return;
  Instrument& instrument = addressed_->instrument;
  const std::string checked = text_ + static_cast<char>(kEtx);
  // The check covers the text as received, newline included, plus ETX. A mismatch is answered
  // before the other faults are asked for, so it leaves their counts alone.
  if (instrument.block_check() && check != block_check_of(checked)) return reply(replies, {kNak});
  std::string_view message = text_;
  if (message.ends_with('\n')) message.remove_suffix(1);
  const auto refuses = [&](const FaultPlan& plan) {
    return !plan.refused.empty() && message.starts_with(plan.refused);
  };
  if (strikes(Fault::kEot) || refuses(line_faults_) || refuses(addressed_->faults)) {
    record(JournalEntry::kRefused, message);
    return reply(replies, {kEot});
  }
  // From here a NAK or stray byte means the instrument never sees the message and the journal has
  // no entry for it.
  if (strikes(Fault::kNak)) return reply(replies, {kNak});
  if (strikes(Fault::kStray)) return reply(replies, {kStrayByte});
  record(JournalEntry::kTaken, message);
  instrument.receive(message, now);
  reply(replies, {kAck});
}

void Bus::poll_complete(ReplySink& replies, double now) {
  stage_ = Stage::kIdle;
  if (addressed_ == nullptr || strikes(Fault::kSilence)) return;
  // Under this fault the instrument is not polled at all; the master sees the same EOT as when
  // there is no answer.
  std::optional<std::string> answer = strikes(Fault::kEot) ? std::nullopt : addressed_->instrument.poll(now);
  if (!answer) {
    record(JournalEntry::kNoAnswer, {});
    return reply(replies, {kEot});
  }
  answer_ = std::move(*answer);
  send_answer(replies);
  // Set only after sending: send_answer takes kAwaitAck as the sign of a repetition, which is
  // neither corrupted by kCorruptAnswer nor recorded.
  stage_ = Stage::kAwaitAck;
}

// Only the first transmission of an answer has its bytes corrupted, and only
// it goes into the journal: a repetition after NAK is the same answer.
void Bus::send_answer(ReplySink& replies) {
  const bool first = stage_ != Stage::kAwaitAck;
  const std::string body = answer_ + "\r\n" + static_cast<char>(kEtx);
  std::vector<std::uint8_t> bytes{kStx};
  bytes.insert(bytes.end(), body.begin(), body.end());
  if (addressed_->instrument.block_check()) {
    // Asked on repetitions too, so a count of 2 can spoil an answer and its repeat.
    const std::uint8_t corruption = strikes(Fault::kCorruptCheck) ? 0x01 : 0x00;
    bytes.push_back(block_check_of(body) ^ corruption);
  }
  // The order matters: a repetition must not use up the fault, and corrupt changes the bytes only
  // once the fault has struck.
  const bool blind = first && strikes(Fault::kCorruptAnswer) && corrupt(bytes);
  if (first) record(JournalEntry::kAnswer, answer_, blind);
  reply(replies, std::move(bytes));
}

// Strikes one or two bytes anywhere in the frame and tells whether the master would accept a wrong
// answer unnoticed. That can happen despite a block check: turning 'A' (0x41) into 0xC1 changes
// only bit 7, which the check always sets.
bool Bus::corrupt(std::vector<std::uint8_t>& bytes) {
  std::uniform_int_distribution<std::size_t> position(0, bytes.size() - 1);
  std::uniform_int_distribution<int> mask(1, 255);
  const int count = std::uniform_int_distribution<int>(1, 2)(random_);
  // A mask is never 0, so each strike changes its byte, though two equal strikes on one byte
  // cancel out.
  for (int i = 0; i < count; ++i) bytes[position(random_)] ^= static_cast<std::uint8_t>(mask(random_));
  // Read as the master reads a first answer: the first byte, STX or what
  // struck it (EOT ends the read), the text up to ETX, then the block check
  // (when the instrument sends one); the text and ETX count up to any NUL,
  // and the master keeps them less ETX and CR LF.
  if (bytes[0] == kEot) return false;
  const auto stx = bytes.begin();
  const auto etx = std::find(stx + 1, bytes.end(), kEtx);
  const bool checked = addressed_->instrument.block_check();
  if (etx == bytes.end() || (checked && etx + 1 == bytes.end())) return false;
  std::string received(stx + 1, etx + 1);
  received.resize(std::min(received.find('\0'), received.size()));
  if (checked && etx[1] != block_check_of(received)) return false;
  // Drops CR, LF and ETX by count: "AB" arrives as five characters and two remain.
  received.resize(received.size() > 3 ? received.size() - 3 : 0);
  return received != answer_;
}

// Needs a station in addressed_ whenever a journal is set; callers return earlier when there is
// none.
void Bus::record(JournalEntry::Kind kind, std::string_view text, bool blind) {
  if (journal_ != nullptr) journal_->record({addressed_->instrument.address(), kind, std::string(text), blind});
}

void Bus::acknowledged(bool ack, ReplySink& replies) {
  // The stage stays kAwaitAck, so the master may ask again any number of times.
  if (!ack) return send_answer(replies);  // the master asks for the answer again
  stage_ = Stage::kIdle;
  if (!strikes(Fault::kDropClosing)) reply(replies, {kEot});
}

void Bus::reply(ReplySink& replies, std::vector<std::uint8_t> bytes) {
  // Line and station delays add up, whereas for lateness the larger bound applies: 0.5 and 2.0
  // give a random extra between 0 and 2.0.
  double delay = line_faults_.reply_delay + (addressed_ != nullptr ? addressed_->faults.reply_delay : 0.0);
  if (strikes(Fault::kLate)) {
    const double late_by = std::max(line_faults_.late_by, addressed_ != nullptr ? addressed_->faults.late_by : 0.0);
    delay += std::uniform_real_distribution<double>(0.0, late_by)(random_);
  }
  replies.send(bytes, delay);
}

// Asking uses the fault up: first the random strike, then the line's count, then the station's.
// Call it only where the fault would take effect at once.
bool Bus::strikes(Fault fault) {
  if (random_strike_ == fault) {
    random_strike_.reset();
    return true;
  }
  for (FaultPlan* plan : {&line_faults_, addressed_ != nullptr ? &addressed_->faults : nullptr}) {
    if (plan != nullptr && plan->count(fault) > 0) {
      --plan->count(fault);
      return true;
    }
  }
  return false;
}

std::optional<Fault> Bus::random_fault() {
  const double rate = std::max(line_faults_.random_rate, addressed_->faults.random_rate);
  // The larger rate wins, and a rate of 1 always strikes because the draw stays below 1. A rate of
  // 0 draws nothing, leaving the random sequence untouched.
  if (rate <= 0.0 || std::uniform_real_distribution<double>(0.0, 1.0)(random_) >= rate) return std::nullopt;
  return static_cast<Fault>(std::uniform_int_distribution<int>(0, kFaultKinds - 1)(random_));
}

}  // namespace qm4170sim
