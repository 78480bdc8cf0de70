// A library in its load-time state, its port table on a FakeLine.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fake_line.h"
#include "library_state.h"

namespace qm4170::testing {

// What an instrument sends for an answer: STX, the text, CR LF, ETX and, with
// the block check on, the XOR of text, CR LF and ETX with the top bit set.
inline Bytes answer_bytes(std::string_view text, bool block_check, bool corrupt_check = false) {
  const std::string body = std::string(text) + "\r\n\x03";
  unsigned check = 0;
  for (char c : body) check ^= static_cast<unsigned char>(c);
  std::string frame = "\x02" + body;
  if (block_check) frame += static_cast<char>((check | 0x80U) ^ (corrupt_check ? 1U : 0U));
  return bytes_of(frame);
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    line = FakeLine{};
    library_state() = LibraryState{};
    call_state() = CallState{};
    port_table().use(line);
  }
  void TearDown() override {
    library_state() = LibraryState{};
    call_state() = CallState{};
  }

  // Scripts the replies of a complete query: ACK to the select frame, the
  // answer to the poll, EOT after the library's ACK.
  void script_query(std::string_view answer, bool block_check = true) {
    line.reply(Bytes{ACK});
    line.reply(answer_bytes(answer, block_check));
    line.reply(Bytes{EOT});
  }

  // Opens the instrument at group:user on `port` through qm4170_init_device.
  int open_instrument(int port, int group, int user, int block_check = 1, int baud = 9600) {
    script_query("QM4170,SIM,0,1.0", block_check == 1);
    char identification[qm4170_MAX_CMD] = {};
    int handle = 0;
    const int status = qm4170_init_device(port, baud, 1.0, block_check, group, user, identification, 0, &handle);
    EXPECT_EQ(status, 0);
    line.clear_events();
    return handle;
  }

  FakeLine line;
};

}  // namespace qm4170::testing
