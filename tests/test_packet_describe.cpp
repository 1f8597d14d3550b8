// SPDX-License-Identifier: MIT
// The printed form of a packet, captured from standard output.
#include <gtest/gtest.h>

#include <libjorvanel/packet.h>

#include "test_packet_support.h"

#include <cerrno>
#include <cstring>
#include <string>

using namespace packet_test;

namespace {

// Output is taken from stdout alone, so the test sees only what j_describe_pkt prints there, and
// any earlier uncaptured stdout output is not part of the string.
std::string describe(const j_packet* p) {
    testing::internal::CaptureStdout();
    j_describe_pkt(p);
    return testing::internal::GetCapturedStdout();
}

// Joins n consecutive numbers from first with dots, for example counting(3, 1) gives "1.2.3"; n of
// 0 gives an empty string.
std::string counting(int n, int first) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += (i ? "." : "") + std::to_string(first + i);
    return s;
}

class Describe : public testing::Test {
  protected:
    // Every test starts from an 8-value ID, a 44-value location 1..44 and sequence 5, so the three
    // printed header lines are fixed.
    void SetUp() override {
        j_pkt_set_srcid_str(p.get(), "1.2.3.4.5.6.7.8");
        j_pkt_set_location_str(p.get(), counting(44, 1).c_str());
        j_pkt_set_seq(p.get(), 5);
    }
    // The expected spacing differs by line: ID and Seq are followed by two tabs, Location by one
    // space.
    const std::string header = "ID:\t\t1.2.3.4.5.6.7.8\n"
                               "Location: " +
                               counting(44, 1) + "\nSeq:\t\t5\n";
    Packet p = new_packet();
};

TEST_F(Describe, PacketWithoutTuplesPrintsHeaderLinesOnly) {
    // With no tuples the packet still prints an ACK-Seq of 0, a payload of 0 bytes and a closing
    // blank line.
    EXPECT_EQ(describe(p.get()), header + "ACK-Seq:  0\nPayload:  0 Byte\n\n");
}

TEST_F(Describe, TuplesPrintTypeCodeLengthAndData) {
    // Payload 14 is (3+2)+(3+0)+(3+3). Each tuple line shows its name, its two type bytes in
    // decimal, its length and its data bytes, each preceded by a space, so empty data leaves "|]".
    add_tuples(p.get(), {{T_CAC, {0, 7}}, {T_ABC, {}}, {T_GPS, {255, 0, 10}}});
    p->j_ack_seq = 7;
    EXPECT_EQ(describe(p.get()), header + "ACK-Seq:  7\nPayload:  14 Byte\n"
                                          "\t[cac (102, 64) | 2 | 0 7]\n"
                                          "\t[abc (102,102) | 0 |]\n"
                                          "\t[gps (204,156) | 3 | 255 0 10]\n"
                                          "\n");
}

// 44 values of 255 are accepted (return 1), but the printout carries only the first 43.
TEST_F(Describe, LongestLocationIsCutTo43Values) {
    std::string loc = "255";
    for (int i = 1; i < 44; ++i)
        loc += ".255";
    ASSERT_EQ(j_pkt_set_location_str(p.get(), loc.c_str()), 1);
    std::string shown = "255";
    for (int i = 1; i < 43; ++i)
        shown += ".255";
    const std::string out = describe(p.get());
    EXPECT_NE(out.find("Location: " + shown + "\nSeq:"), std::string::npos) << out;
}

TEST_F(Describe, LongTupleShowsItsWholeLength) {
    // 300 bytes exceed what a length byte holds; the printed length is 300, not its low byte, and
    // the payload is 3 + 300 = 303.
    const Bytes big(300, 1);
    add_tuples(p.get(), {{T_GPS, big}}, 1);
    std::string data;
    for (int i = 0; i < 300; ++i)
        data += " 1";
    EXPECT_EQ(describe(p.get()), header +
                                     "ACK-Seq:  0\nPayload:  303 Byte\n"
                                     "\t[gps (204,156) | 300 |" +
                                     data + "]\n\n");
}

TEST(DescribeNull, PrintsTheErrorLineWithoutLineEnd) {
    // errno is cleared first so the EINVAL seen afterwards can only come from the null call.
    errno = 0;
    const std::string out = describe(nullptr);
    EXPECT_EQ(errno, EINVAL);
    // The message and the strerror text run together, with no separator and no line end.
    EXPECT_EQ(out, std::string("j_describe_pkt: pkt invalid!") + std::strerror(EINVAL));
}

} // namespace
