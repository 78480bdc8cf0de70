// Handles and slots: qm4170_init_device, qm4170_close and the argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "argument_checks.h"
#include "line_fixture.h"

namespace qm4170::testing {
namespace {

// Each check returns its own code, so that no failure needs a second channel.
TEST(RangeChecks, BoundsPassAndAFailureReturnsItsCode) {
  // Both bounds are inclusive, so 1 and 100 pass. A value outside them yields the last argument
  // unchanged, which lets each caller choose its own code.
  EXPECT_EQ(check_int_range(1, 1, 100, -1), 0);
  EXPECT_EQ(check_int_range(100, 1, 100, -1), 0);
  EXPECT_EQ(check_int_range(0, 1, 100, -4), -4);
  EXPECT_EQ(check_int_range(101, 1, 100, -4), -4);
  EXPECT_EQ(check_baud_range(14400, 1200, 38400, -2), 0);
  EXPECT_EQ(check_baud_range(1199, 1200, 38400, -2), -2);
  EXPECT_EQ(check_real_range(0.0, 0.0, 72000.0, -3), 0);
  EXPECT_EQ(check_real_range(72000.0, 0.0, 72000.0, -3), 0);
  // NaN is listed because it compares false with both bounds: a check written as "below low or
  // above high" would let it through.
  for (double bad : {-0.001, 72000.001, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(check_real_range(bad, 0.0, 72000.0, -3), -3) << bad;
  }
  // Position in the list decides, not size: the leading 0 is skipped and -5 is returned before -2
  // is considered.
  EXPECT_EQ(first_failure({0, -5, -2}), -5);
  EXPECT_EQ(first_failure({0, 0}), 0);
  EXPECT_EQ(check_line_arguments(0, 1, -1.0, 2), -1);  // the first failing check wins
  EXPECT_EQ(check_line_arguments(1, 9600, 1.0, 2), -4);
}

// The init helper folds status and handle into one number: a handle on success, the negated status
// on failure. A negative argument code such as -1 would come back as 1 and look like handle 1, so
// tests of those codes call qm4170_init_device directly.
class Slots : public LinkTest {
 protected:
  int init(int port, int group, int user, int reset = 0, int block_check = 1) {
    // Replies must be queued before the call that consumes them, and the answer must be built with
    // the same block check setting as the call. The ACK for the reset comes last because *RST goes
    // out after the identification.
    script_query("QM4170", block_check == 1);
    if (reset == 1) line.reply(Bytes{ACK});
    char id[qm4170_MAX_CMD] = {};
    int handle = -7;
    const int status = qm4170_init_device(port, 9600, 1.0, block_check, group, user, id, reset, &handle);
    return status == 0 ? handle : -status;
  }
};

TEST_F(Slots, InitDeviceArgumentChecks) {
  struct Case {
    int port, baud;
    double timeout;
    int block_check, group, user, reset, status;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first twelve rows each spoil one argument, just outside its range where it has one. The
  // last three spoil several or sit on upper bounds: group 15 and user 15 pass, so the bad reset
  // value is reached and gives -7.
  for (const Case& c : {
           Case{0, 9600, 1.0, 1, 0, 3, 0, -1},
           Case{5, 9600, 1.0, 1, 0, 3, 0, -1},
           Case{1, 1199, 1.0, 1, 0, 3, 0, -2},
           Case{1, 38401, 1.0, 1, 0, 3, 0, -2},
           Case{1, 9600, -0.001, 1, 0, 3, 0, -3},
           Case{1, 9600, 72000.001, 1, 0, 3, 0, -3},
           Case{1, 9600, nan, 1, 0, 3, 0, -3},
           Case{1, 9600, 1.0, 2, 0, 3, 0, -4},
           Case{1, 9600, 1.0, -1, 0, 3, 0, -4},
           Case{1, 9600, 1.0, 1, 16, 3, 0, -5},
           Case{1, 9600, 1.0, 1, -1, 3, 0, -5},
           Case{1, 9600, 1.0, 1, 0, 16, 0, -6},
           Case{1, 9600, 1.0, 1, 0, -1, 0, -6},
           Case{1, 9600, 1.0, 1, 0, 3, 2, -7},
           Case{0, 1, -1.0, 2, 16, 16, 2, -1},  // the first failing check wins
           Case{1, 1, -1.0, 2, 16, 16, 2, -2},
           Case{1, 9600, 1.0, 0, 15, 15, 2, -7},
       }) {
    char id[qm4170_MAX_CMD] = "kept";
    int handle = -7;
    EXPECT_EQ(qm4170_init_device(c.port, c.baud, c.timeout, c.block_check, c.group, c.user, id, c.reset, &handle),
              c.status);
    // A refused call leaves both outputs as the caller set them, hence the marker values -7 and
    // "kept".
    EXPECT_EQ(handle, -7);
    EXPECT_STREQ(id, "kept");
  }
  // All arguments are checked before the line is touched, so not even an open is recorded.
  EXPECT_TRUE(line.events().empty());
}

TEST_F(Slots, BoundaryArgumentsAreAdmitted) {
  script_query("QM4170", false);
  char id[qm4170_MAX_CMD] = {};
  int handle = 0;
  EXPECT_EQ(qm4170_init_device(4, 38400, 72000.0, 0, 15, 15, id, 0, &handle), 0);
  EXPECT_STREQ(id, "QM4170");
  // The character time is ten bit times: about 0.26 ms at 38400 baud and 8.3 ms at 1200. It
  // belongs to the shared link, so the second call below replaces it.
  EXPECT_DOUBLE_EQ(library_state().link.character_time, 10.0 / 38400);
  EXPECT_DOUBLE_EQ(line.timeout(4), 72000.0);
  script_query("QM4170", false);
  EXPECT_EQ(qm4170_init_device(1, 1200, 0.0, 0, 0, 0, id, 0, &handle), 0);
  EXPECT_DOUBLE_EQ(library_state().link.character_time, 10.0 / 1200);
}

// A slot is keyed by group and user, not by port. After handle 1 is closed, pair 5/5 gets 1 again,
// while 5/6 gets 3 because 2 is still held by pair 2/7.
TEST_F(Slots, HandlesAreHandedOutLowestFirstAndFoundAgainByAddress) {
  EXPECT_EQ(init(1, 0, 3), 1);
  EXPECT_EQ(init(1, 2, 7), 2);
  // The same address pair on another port takes over its slot.
  EXPECT_EQ(init(3, 0, 3), 1);
  EXPECT_EQ(library_state().slots[1].port, 3);
  EXPECT_EQ(qm4170_close(1), 0);
  EXPECT_EQ(init(2, 5, 5), 1);
  EXPECT_EQ(init(2, 5, 6), 3);
}

TEST_F(Slots, FullTableRefusesNewPairsButFindsOpenOnes) {
  // Division and remainder by 16 give 99 distinct pairs, from 0/0 to 6/2, which fill handles 1 to
  // 99. Pair 15/15 is not among them, and pair 0/5 was opened at i = 5, so it is found again as
  // handle 6.
  for (int i = 0; i < 99; ++i) ASSERT_EQ(init(1, i / 16, i % 16), i + 1);
  line.clear_events();
  EXPECT_EQ(init(1, 15, 15), -qm4170_ERR_NO_FREE_SLOT);
  EXPECT_TRUE(line.events().empty());
  EXPECT_EQ(init(1, 0, 5), 6);
}

TEST_F(Slots, CloseChecks) {
  EXPECT_EQ(qm4170_close(0), -1);
  EXPECT_EQ(qm4170_close(101), -1);
  EXPECT_EQ(qm4170_close(1), qm4170_ERR_NOT_OPEN);  // a table that was never used is free
  const int h = init(1, 0, 3);
  EXPECT_EQ(qm4170_close(2), qm4170_ERR_NOT_OPEN);
  // 100 passes the range check although the table hands out no handle above 99, so it reports "not
  // open" rather than -1.
  EXPECT_EQ(qm4170_close(100), qm4170_ERR_NOT_OPEN);
  EXPECT_EQ(qm4170_close(h), 0);
  EXPECT_EQ(qm4170_close(h), qm4170_ERR_NOT_OPEN);
  EXPECT_TRUE(line.writes().size() == 3U);  // close sends nothing: only the *IDN? of init
}

TEST_F(Slots, ResetDeviceSendsRstAfterTheIdentification) {
  ASSERT_EQ(init(1, 0, 3, 0), 1);
  EXPECT_EQ(line.writes().size(), 3U);
  line.clear_events();
  ASSERT_EQ(init(1, 0, 3, 1), 1);
  const auto writes = line.writes();
  ASSERT_EQ(writes.size(), 4U);
  // The literal is split because a hex escape would otherwise swallow the digits that follow it.
  // Group 0 and user 3 appear doubled as 0033. The last byte is the block check: XOR from '*'
  // through \x03 gives 0x76, and with the top bit set 0xF6.
  EXPECT_EQ(writes[3], bytes_of("\x04"
                                "0033sr\x02*RST\n\x03\xF6"));
}

TEST_F(Slots, LatestInitialisationDecidesTheBlockCheckForAll) {
  const int first = init(1, 0, 3, 0, 1);
  init(1, 2, 7, 0, 0);
  line.reply(Bytes{ACK});
  ASSERT_EQ(qm4170_send_scpi(first, "*CLS"), 0);
  // The handle was opened with the block check on, yet the frame now ends at \x03, because the
  // second init switched it off for both.
  EXPECT_EQ(line.writes().back(), bytes_of("\x04"
                                           "0033sr\x02*CLS\n\x03"));
}

TEST_F(Slots, FailuresReleaseTheSlotAndReturnTheirCode) {
  struct Case {
    const char* name;
    std::function<void(FakeLine&)> arrange;
    int status;
  };
  for (const Case& c : {
           Case{"port cannot be opened", [](FakeLine& l) { l.fail_open(2); }, kSerialOpenFailed},
           Case{"time-out cannot be set", [](FakeLine& l) { l.fail_set_time(2); }, kSerialConfigFailed},
           Case{"no identification", [](FakeLine& l) { l.reply(Bytes{EOT}); }, qm4170_ERR_NO_ANSWER},
           Case{"reset refused",
                [](FakeLine& l) {
                  // The ACK accepts *IDN?, the answer follows and the first EOT ends that
                  // exchange. The second EOT refuses *RST, so this row fails only after a good
                  // identification.
                  l.reply(Bytes{ACK});
                  l.reply(answer_bytes("QM4170", true));
                  l.reply(Bytes{EOT});
                  l.reply(Bytes{EOT});
                },
                qm4170_ERR_NO_ANSWER},
       }) {
    SCOPED_TRACE(c.name);
    // gtest runs SetUp once per test, so the loop calls it for each row, before the row arranges
    // its failure.
    SetUp();
    c.arrange(line);
    char id[qm4170_MAX_CMD] = "kept";
    int handle = -7;
    EXPECT_EQ(qm4170_init_device(2, 9600, 1.0, 1, 4, 4, id, 1, &handle), c.status);
    EXPECT_EQ(handle, -7);
    // Slot 1 is the lowest free one, so it is the slot this call would have taken.
    EXPECT_FALSE(library_state().slots[1].in_use());
    EXPECT_EQ(library_state().slots[1].port, 0);
  }
}

// Moving an open pair to another port gives up the old opening: when port 2 fails to open, the
// handle is not restored to port 1.
TEST_F(Slots, FailedReopeningFreesAnOpenSlot) {
  ASSERT_EQ(init(1, 0, 3), 1);
  line.fail_open(2);
  EXPECT_EQ(init(2, 0, 3), -kSerialOpenFailed);
  EXPECT_EQ(qm4170_close(1), qm4170_ERR_NOT_OPEN);
}

// An opening of an open address on its own port that fails leaves the
// handle open: other calls may be using it.
TEST_F(Slots, FailedReopeningOnItsPortKeepsTheHandle) {
  ASSERT_EQ(init(1, 0, 3), 1);
  // The call is made directly because init would queue a good answer as well.
  line.reply(Bytes{EOT});  // "*IDN?" refused
  char id[qm4170_MAX_CMD] = {};
  int handle = 0;
  EXPECT_EQ(qm4170_init_device(1, 9600, 1.0, 1, 0, 3, id, 0, &handle), qm4170_ERR_NO_ANSWER);
  EXPECT_EQ(qm4170_close(1), 0);
}

TEST_F(Slots, PortDeviceBinding) {
  EXPECT_EQ(qm4170_set_port_device(0, "/dev/x"), -1);
  EXPECT_EQ(qm4170_set_port_device(5, "/dev/x"), -1);
  const std::string longest(255, 'p');
  EXPECT_EQ(qm4170_set_port_device(1, longest.c_str()), 0);
  EXPECT_EQ(line.bound_device(1), longest);
  // 255 characters is the longest path accepted. One more is refused with -2 and the earlier
  // binding stays; a null path clears it.
  EXPECT_EQ(qm4170_set_port_device(1, (longest + "p").c_str()), -2);
  EXPECT_EQ(line.bound_device(1), longest);
  EXPECT_EQ(qm4170_set_port_device(1, nullptr), 0);
  EXPECT_EQ(line.bound_device(1), "");
}

// The text is cut to the caller's qm4170_MAX_CMD bytes however long the path.
TEST_F(Slots, PortErrorTextFitsTheCallersBuffer) {
  // The eight extra '#' bytes lie beyond the size the library may fill, so an overrun would show
  // up in the last check.
  std::string text(qm4170_MAX_CMD + 8, '#');
  EXPECT_EQ(qm4170_port_error_text(0, text.data()), -1);
  EXPECT_EQ(qm4170_port_error_text(5, text.data()), -1);
  EXPECT_EQ(text[0], '#');
  EXPECT_EQ(qm4170_port_error_text(1, nullptr), 0);
  const std::string longest(255, 'p');
  ASSERT_EQ(qm4170_set_port_device(1, longest.c_str()), 0);
  line.fail_open(1);
  EXPECT_EQ(init(1, 0, 3), -kSerialOpenFailed);
  EXPECT_EQ(qm4170_port_error_text(1, text.data()), 0);
  // The error text begins with the bound path, so the cut leaves qm4170_MAX_CMD - 1 characters of
  // it and the terminator.
  EXPECT_EQ(text.substr(0, qm4170_MAX_CMD), longest.substr(0, qm4170_MAX_CMD - 1) + '\0');
  EXPECT_EQ(text[qm4170_MAX_CMD], '#');
}

}  // namespace
}  // namespace qm4170::testing
