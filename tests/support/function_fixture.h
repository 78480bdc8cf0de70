// The function set against a scripted instrument on the fake line: it ACKs
// every select frame and records its message, and answers each poll with the
// next scripted answer (EOT when none is left). A message can be made to fail.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "frame_reader.h"
#include "line_fixture.h"

namespace qm4170::testing {

class FunctionTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    line.set_peer([this](FakeLine& l, int port, std::span<const std::uint8_t> bytes, double after) {
      on_frame(l, port, std::string(bytes.begin(), bytes.end()), after);
    });
    int handle = 0;
    char id[qm4170_MAX_CMD];
    answers.push_back("QM4170");
    ASSERT_EQ(qm4170_init_device(1, 9600, 1.0, 1, 0, 3, id, 0, &handle), 0);
    ASSERT_EQ(handle, kHandle);
    messages.clear();
  }

  // The answers to the next polls, in order.
  void answer(std::initializer_list<std::string> texts) { answers.insert(answers.end(), texts); }
  // The message with this index (0 for the first after SetUp) gets EOT: 301.
  void fail_message(int index) { failing_message = index; }

  static constexpr int kHandle = 1;
  std::vector<std::string> messages;  // every message the instrument took, without line feed
  std::deque<std::string> answers;
  int failing_message = -1;

 private:
  void on_frame(FakeLine& l, int port, const std::string& frame, double after) {
    auto reply = [&](const Bytes& bytes) { l.deliver(port, bytes, after); };
    if (frame == std::string(1, ACK)) return reply({EOT});
    const LibraryFrame read = read_frame(frame);
    if (read.kind == LibraryFrame::kPoll) {
      if (answers.empty()) return reply({EOT});
      reply(answer_bytes(answers.front(), true));
      answers.pop_front();
      return;
    }
    if (read.kind != LibraryFrame::kSelect) return;
    const bool refused = static_cast<int>(messages.size()) == failing_message;
    messages.push_back(read.message);
    reply({static_cast<std::uint8_t>(refused ? EOT : ACK)});
  }
};

}  // namespace qm4170::testing
