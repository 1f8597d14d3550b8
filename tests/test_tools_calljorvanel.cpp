// SPDX-License-Identifier: MIT
// jorvanel_calljorvanel end to end, against the simulated node and against
// the test itself acting as a node through the library.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>

#include "tools/net.h"
#include "tools/proc.h"

namespace {

using namespace jorvanel_test;

// Rows of the test tables print as their name.
template <class Row>
requires requires(const Row& r) {
    r.name;
}
// The requires clause limits this overload to row structs with a name member. gtest finds it by
// argument-dependent lookup, because the rows share this unnamed namespace, and uses it to print a
// parameter, so a failing row shows its name rather than raw bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// Bounds every wait here: for a node's listening line, for a process to exit, and for the call to
// arrive at the test's own socket.
constexpr int WAIT_MS = 5000;
// The ids of the simulated nodes, in the eight dotted parts that the tool's CAD and CAC values
// take; the reply prints them after "ID:".
constexpr const char* NODE_A = "1.1.1.1.0.0.0.7";
constexpr const char* NODE_B = "1.1.1.1.0.0.0.8";

// The tool's usage text, compared whole with standard output whenever option parsing fails, so any
// change to that text has to be made here too.
const std::string HELP =
    "calljorvanel is a tool to make flexible remote procedure calls to jorvanels.\n"
    "Types have to begin with a character!\n"
    "Usage: sendtojorvanel [-i inputport] [-o sendport] -a [type data]^+\n"
    "\n"
    "-o sendport            specify send port, default: 5556\n"
    "-i inputport           specify input port, default: (sendport-1)\n"
    "-q                     quiet mode\n"
    "-a type:data           data to send\n"
    "-f filter              filter on received packets\n"
    "-e exitcondfilter      exit condition filter\n"
    "\n"
    "Special features:\n"
    "type CAD followed by 8 Byte Address to send the packet addressed\n"
    "EXAMPLE: sendtojorvanel -o 5556 -a ABC:1.2.3 -a CAD:1.1.1.1.192.0.2.10\n"
    "type CAC followed by 8 Byte Address to send the packet acknowleged\n"
    "EXAMPLE: sendtojorvanel -o 5556 -a ABC:1.2.3 -a CAC:1.1.1.1.192.0.2.10\n";

// Puts the tool's program path in front of the arguments; the vector is taken by value, so the
// caller's list stays as it was.
std::vector<std::string> call(std::vector<std::string> args) {
    args.insert(args.begin(), program("jorvanel_calljorvanel"));
    return args;
}

// Command lines that end before any socket is opened.
struct StatusCase {
    const char* name;
    std::vector<std::string> args;
    // The exit status expected: 0 after the help text, 3 when there is nothing to send, 255 when
    // an address cannot be decoded.
    int status;
    // The whole of standard output, compared exactly, not searched.
    std::string out;
    std::string err; // a text standard error must hold
};

class CallToolStatus : public testing::TestWithParam<StatusCase> {};

// Each row runs the tool once with no node present, since every one of these command lines ends
// before a socket is opened.
TEST_P(CallToolStatus, PrintsAndEndsAsDocumented) {
    const RunResult r = run(call(GetParam().args));
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.out, GetParam().out);
    // find of an empty string returns 0, so a row with an empty err places no demand on standard
    // error.
    EXPECT_NE(r.err.find(GetParam().err), std::string::npos) << r.err;
}

// The lambda names each instance after its row; gtest needs these names to be unique and made only
// of letters, digits and underscores. The long_cac_address row shows that a lowercase cac still
// gets the eight-part address check.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, CallToolStatus,
    testing::Values(StatusCase{"unknown_option", {"-x"}, 0, HELP, "invalid option"},
                    StatusCase{"missing_value", {"-a"}, 0, HELP, "requires an argument"},
                    StatusCase{"stray_argument", {"-a", "ABC:1", "stray"}, 0, HELP, ""},
                    StatusCase{"help", {"--help"}, 0, HELP, ""},
                    StatusCase{"help_letter", {"-h", "-a", "ABC:1"}, 0, HELP, ""},
                    StatusCase{"send_port_not_a_number",
                               {"-a", "ABC:1", "-o", "abc"},
                               0,
                               HELP,
                               "-o abc: not a port; give a number from 0 to 65535\n"},
                    StatusCase{"receive_port_too_large",
                               {"-a", "ABC:1", "-i", "70000"},
                               0,
                               HELP,
                               "-i 70000: not a port"},
                    StatusCase{"no_data", {}, 3, "Error: No data to send specified.\n", ""},
                    StatusCase{"only_ports",
                               {"-o", "6000", "-i", "6001", "-q"},
                               3,
                               "Error: No data to send specified.\n",
                               ""},
                    StatusCase{
                        "short_cad_address",
                        {"-a", "CAD:1.2.3.4"},
                        255,
                        "ERROR: address 1.2.3.4 could not be decoded: not enough arguments\n",
                        ""},
                    StatusCase{"long_cac_address",
                               {"-a", "cac:1.2.3.4.5.6.7.8.9"},
                               255,
                               "ERROR: address 1.2.3.4.5.6.7.8.9 could not be decoded: not enough "
                               "arguments\n",
                               ""},
                    StatusCase{"bad_cac_address",
                               {"-a", "CAC:1.2.x"},
                               255,
                               "ERROR: address 1.2.x could not be decoded: not enough arguments\n",
                               ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One or two simulated nodes on the default ports.
class CallTool : public testing::Test {
  protected:
    void SetUp() override { use_single_interface(); }

    // Starts a simulated node with -i and the id, plus any extra arguments, and waits until it
    // reports listening, so no call is sent before the node can take it.
    Proc& start_node(const char* id, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{program("jorvanel_simnode"), "-i", id};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // Each Proc is held by unique_ptr, so the reference returned stays valid when nodes_ grows
        // for a second node.
        nodes_.push_back(std::make_unique<Proc>(argv));
        Proc& node = *nodes_.back();
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // that return void.
        EXPECT_TRUE(node.wait_out("listening on port", WAIT_MS)) << node.err();
        return node;
    }

    // Stops a node and returns everything it printed.
    std::string stop_node(Proc& node) {
        // The node's output is read only after it has exited, so the returned text includes
        // everything up to its final report.
        node.signal(SIGTERM);
        EXPECT_EQ(node.wait_exit(WAIT_MS), 0);
        return node.out();
    }

    std::vector<std::unique_ptr<Proc>> nodes_;
};

TEST_F(CallTool, PlainCallShowsTheSentPacketAndTheFirstReply) {
    Proc& node = start_node(NODE_A);
    const RunResult r = run(call({"-a", "ABC:1.2.3"}));
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* text : {"Send socket:\n", "Receive socket:\n", "Data will be filtered with:\n",
                             "\t[abc (102,102) | 3 | 1 2 3]\n", "Sent packet on port 5556\n",
                             "ID:\t\t1.1.1.1.0.0.0.7\n", "\t[tmp ("})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    // The sent packet comes before the reply.
    EXPECT_LT(r.out.find("Sent packet"), r.out.find("[tmp"));
    // The node's own report of what kind of packet it took and that it answered.
    EXPECT_NE(stop_node(node).find("broadcast, replied"), std::string::npos);
}

TEST_F(CallTool, AddressedCallIsTakenOnlyByThatNode) {
    Proc& a = start_node(NODE_A);
    Proc& b = start_node(NODE_B);
    // -q keeps the output down to the reply, whose ID line must then be node B's.
    const RunResult r = run(call({"-q", "-a", "ABC:1", "-a", std::string("CAD:") + NODE_B}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ID:\t\t1.1.1.1.0.0.0.8\n"), std::string::npos) << r.out;
    EXPECT_NE(stop_node(b).find("addressed, replied"), std::string::npos);
    // Node A prints no "packet from" line at all, so the addressed packet never reached its
    // handling.
    EXPECT_EQ(count_of(stop_node(a), "packet from"), 0);
}

TEST_F(CallTool, AcknowledgedCallIsAnsweredAndTheReplyShown) {
    Proc& node = start_node(NODE_A);
    const RunResult r = run(call({"-a", "ABC:1", "-a", std::string("CAC:") + NODE_A}));
    EXPECT_EQ(r.status, 0) << r.err;
    // The sent packet carries the destination and the request.
    EXPECT_NE(r.out.find("\t[cad (108,128) | 8 | 1 1 1 1 0 0 0 7]\n"), std::string::npos) << r.out;
    // Only the CAC tuple's length and first byte are checked; the second data byte is not
    // compared.
    EXPECT_NE(r.out.find("\t[cac (102, 64) | 2 | 0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Sent packet on port 5556\n"), std::string::npos);
    EXPECT_NE(r.out.find("\t[tmp ("), std::string::npos) << r.out;
    EXPECT_NE(stop_node(node).find("addressed, acknowledged, replied"), std::string::npos);
}

TEST_F(CallTool, AcknowledgedCallToASilentNodeEndsWithStatusTwo) {
    // No node has this id, so the acknowledgement never comes; the tool gives up after ten tries
    // and exits with 2.
    const RunResult r = run(call({"-a", "ABC:1", "-a", "CAC:1.1.1.1.9.9.9.9"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("Failed to send packet on port 5556\n"
                         "no acknowledgement from 1.1.1.1.9.9.9.9 after 10 tries\n"),
              std::string::npos)
        << r.out;
}

// How many CAC and CAD options select the kind of send.
struct KindCase {
    const char* name;
    std::vector<std::string> specials;
    const char* node_says;
};

// Derives from CallTool so each row can start a node; WithParamInterface supplies GetParam.
class CallToolKinds : public CallTool, public testing::WithParamInterface<KindCase> {};

TEST_P(CallToolKinds, CountOfSpecialTypesSelectsTheSend) {
    Proc& node = start_node(NODE_A);
    std::vector<std::string> args{"-q", "-a", "ABC:1"};
    for (const auto& s : GetParam().specials) {
        args.push_back("-a");
        args.push_back(s);
    }
    const RunResult r = run(call(args));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(stop_node(node).find(GetParam().node_says), std::string::npos);
}

// Case of the letters does not change these rows: one CAD gives an addressed send, two CAD or a
// CAD with a CAC an acknowledged one, and two CAC a plain broadcast.
INSTANTIATE_TEST_SUITE_P(
    Specials, CallToolKinds,
    testing::Values(KindCase{"none_is_plain", {}, "broadcast, replied"},
                    KindCase{"one_cad_is_addressed", {"CAD:1.1.1.1.0.0.0.7"}, "addressed, replied"},
                    KindCase{"two_cad_are_acknowledged",
                             {"CAD:1.1.1.1.0.0.0.7", "cad:1.1.1.1.0.0.0.7"},
                             "addressed, acknowledged, replied"},
                    KindCase{"cac_and_cad_are_acknowledged",
                             {"cad:1.1.1.1.0.0.0.7", "cac:1.1.1.1.0.0.0.7"},
                             "addressed, acknowledged, replied"},
                    KindCase{"two_cac_are_plain",
                             {"CAC:1.1.1.1.0.0.0.7", "CAC:1.1.1.1.0.0.0.7"},
                             "broadcast, replied"}),
    [](const auto& info) { return std::string(info.param.name); });

// Tuples as the -a options give them.
struct TupleCase {
    const char* name;
    std::vector<std::string> args;
    std::string shown;  // line of the sent packet
    std::string warned; // on standard error, or empty
};

class CallToolTuples : public CallTool, public testing::WithParamInterface<TupleCase> {};

TEST_P(CallToolTuples, BuildThePacketFromTheOptions) {
    Proc& node = start_node(NODE_A);
    std::vector<std::string> args = GetParam().args;
    // DEF:5 is placed first so the packet keeps one tuple even when the row's own tuple is left
    // out; the 4-byte payload rows expect exactly that packet.
    args.insert(args.begin(), {"-a", "DEF:5"});
    const RunResult r = run(call(args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(GetParam().shown), std::string::npos) << r.out;
    // An empty warned requires standard error to be empty, not merely to lack a warning.
    if (GetParam().warned.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(GetParam().warned), std::string::npos) << r.err;
    }
    stop_node(node);
}

// A value with no colon makes an empty tuple, CAC included; only all-upper or all-lower cac is
// treated as an address, and parts after a second colon are dropped. The 61-byte BIG value goes
// over the payload limit.
INSTANTIATE_TEST_SUITE_P(
    Options, CallToolTuples,
    testing::Values(
        TupleCase{"no_colon_gives_an_empty_tuple", {"-a", "ABC"}, "\t[abc (102,102) | 0 |]\n", ""},
        TupleCase{
            "cac_without_colon_is_an_empty_tuple", {"-a", "CAC"}, "\t[cac (102, 64) | 0 |]\n", ""},
        TupleCase{"mixed_case_cac_is_an_ordinary_tuple",
                  {"-a", "Cac:1.2"},
                  "\t[cac (102, 64) | 2 | 1 2]\n",
                  ""},
        TupleCase{"parts_after_the_value_are_ignored",
                  {"-a", "ABC:4:9.9"},
                  "\t[abc (102,102) | 1 | 4]\n",
                  ""},
        TupleCase{"value_that_does_not_decode_is_left_out_with_a_warning",
                  {"-a", "ABC:1.x"},
                  "Payload:  4 Byte\n",
                  "WARNING: -a ABC:1.x left out"},
        TupleCase{"type_not_beginning_with_a_letter_is_left_out",
                  {"-a", "9x:1"},
                  "Payload:  4 Byte\n",
                  "WARNING: -a 9x:1 left out"},
        TupleCase{"tuple_beyond_the_payload_limit_is_left_out",
                  {"-a", "BIG:1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.25."
                         "26.27.28.29.30.31.32.33.34.35.36.37.38.39.40.41.42.43.44.45.46.47.48."
                         "49.50.51.52.53.54.55.56.57.58.59.60.61"},
                  "Payload:  4 Byte\n",
                  "WARNING: -a BIG:"}),
    [](const auto& info) { return std::string(info.param.name); });

// No node is started: the send fails before any reply could matter.
TEST_F(CallTool, PacketWithoutTuplesCannotBeSent) {
    // -a 9x:1 still makes the packet; alone it leaves it empty.
    const RunResult r = run(call({"-a", "9x:1"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("Failed to send packet on port 5556\n"), std::string::npos) << r.out;
}

TEST_F(CallTool, QuietModeShowsOnlyTheReplies) {
    Proc& node = start_node(NODE_A);
    const RunResult r = run(call({"-q", "-a", "ABC:1"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_of(r.out, "Send socket:"), 0);
    EXPECT_EQ(count_of(r.out, "Sent packet"), 0);
    // Exactly one reply line, so quiet mode neither repeats the reply nor shows the sent packet's
    // tuples.
    EXPECT_EQ(count_of(r.out, "\t[tmp ("), 1) << r.out;
    stop_node(node);
}

struct PortCase {
    const char* name;
    std::vector<std::string> call_ports;
    // Arguments for the simulated node that match the tool's ports, so its reply can reach the
    // tool.
    std::vector<std::string> node_ports;
    const char* sent;
};

class CallToolPorts : public CallTool, public testing::WithParamInterface<PortCase> {};

TEST_P(CallToolPorts, ReceivePortDefaultsToSendPortMinusOne) {
    Proc& node = start_node(NODE_A, GetParam().node_ports);
    std::vector<std::string> args = GetParam().call_ports;
    args.insert(args.end(), {"-a", "ABC:1"});
    const RunResult r = run(call(args));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(GetParam().sent), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\t[tmp ("), std::string::npos) << r.out;
    stop_node(node);
}

// A send port of 0 falls back to 5556; with -o 6000 and no -i, the tool receives on 5999.
INSTANTIATE_TEST_SUITE_P(Ports, CallToolPorts,
                         testing::Values(PortCase{"send_port_zero_means_5556",
                                                  {"-o", "0", "-i", "0"},
                                                  {},
                                                  "Sent packet on port 5556\n"},
                                         PortCase{"receive_port_follows_send_port",
                                                  {"-o", "6000"},
                                                  {"-p", "6000"},
                                                  "Sent packet on port 6000\n"},
                                         PortCase{"both_ports_given",
                                                  {"-o", "6000", "-i", "6100"},
                                                  {"-p", "6000", "-o", "6100"},
                                                  "Sent packet on port 6000\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallTool, InterruptEndsTheReceiveLoopWithStatusZero) {
    Proc& node = start_node(NODE_A);
    // The exit condition names a type that no reply carries, so only the signal can end the
    // receive loop.
    Proc tool(call({"-a", "ABC:1", "-e", "ACL AND:zzz"}));
    ASSERT_TRUE(tool.wait_out("\t[tmp (", WAIT_MS)) << tool.out();
    tool.signal(SIGINT);
    // SIGINT ends the call with status 0, not as a failure.
    EXPECT_EQ(tool.wait_exit(WAIT_MS), 0);
    stop_node(node);
}

TEST_F(CallTool, FilterThatCannotBeTakenIsReportedAndTheCallGoesOn) {
    Proc& node = start_node(NODE_A);
    // An -e with no value is listed as ACL:(none); both filters are refused with warnings, yet the
    // call still ends with status 0.
    const RunResult r = run(call({"-a", "ABC:1", "-f", "XYZ AND:1", "-e", "ACL"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("adding filter: XYZ AND:1\n"), std::string::npos);
    EXPECT_NE(r.out.find("adding filter: ACL:(none)\n"), std::string::npos);
    EXPECT_NE(r.err.find("WARNING: -f XYZ AND:1 not taken"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("WARNING: -e ACL not taken"), std::string::npos) << r.err;
    stop_node(node);
}

// The test answers the call itself, through the library, with three packets
// sent the moment the call arrives.
class CallToolFilters : public CallTool {
  protected:
    void SetUp() override {
        CallTool::SetUp();
        // Takes the tool's default send port, 5556; out_ sends to 5555, the default receive port
        // of 5556 minus one.
        in_ = j_socket_open(0, 0, 5556);
        out_ = j_socket_open(0, 0, 5555);
        ASSERT_GE(in_, 0);
        ASSERT_GE(out_, 0);
        // Non-blocking, so wait_call's receive returns at once instead of hanging when nothing is
        // ready; the return value is not checked.
        j_socket_set_option(in_, SOCKET_BLOCKING, 0);
        ASSERT_EQ(j_socket_select(in_, 0), 0); // bound from now on
    }
    void TearDown() override {
        j_socket_close(in_);
        j_socket_close(out_);
    }

    // Polls in 100 ms slices until a packet arrives or WAIT_MS has passed; the first packet counts
    // as the call, and out_ is passed to the receive alongside in_.
    bool wait_call() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (std::chrono::steady_clock::now() < deadline) {
            if (j_socket_select(in_, 100) <= 0)
                continue;
            // Returns as soon as one packet is read, so the replies go out while the tool is still
            // waiting.
            if (j_packet* p = j_socket_recv(in_, out_)) {
                j_pkt_free(p);
                return true;
            }
        }
        return false;
    }

    // Sends one packet holding a single tuple of the given type with the data byte 1; the send
    // must report 1.
    void reply(const char* type) {
        j_packet* p = j_pkt_alloc();
        const uint8_t d = 1;
        j_acl_add_str(p, type, &d, 1, 0);
        EXPECT_EQ(j_socket_send(out_, p), 1);
        j_pkt_free(p);
    }

    // -1 until SetUp opens the sockets.
    int in_ = -1;
    int out_ = -1;
};

TEST_F(CallToolFilters, DisplayFilterHidesAndExitConditionEnds) {
    Proc tool(call({"-q", "-a", "ABC:1", "-f", "ACL AND:bbb", "-e", "ACL AND:ccc"}));
    ASSERT_TRUE(wait_call());
    // Sent right after the call: the tool's receive socket is already bound.
    reply("aaa");
    reply("bbb");
    reply("ccc");
    EXPECT_EQ(tool.wait_exit(WAIT_MS), 0);
    const std::string& out = tool.out();
    EXPECT_NE(out.find("adding filter: ACL AND:bbb\n"), std::string::npos);
    EXPECT_EQ(count_of(out, "\t[aaa ("), 0) << out;
    EXPECT_EQ(count_of(out, "\t[bbb ("), 1) << out;
    EXPECT_EQ(count_of(out, "\t[ccc ("), 1) << out;
}

TEST_F(CallToolFilters, ExitConditionPacketIsShownEvenIfTheDisplayFilterHidesIt) {
    // The display filter never matches, yet the packet that meets the exit condition is still
    // printed.
    Proc tool(call({"-q", "-a", "ABC:1", "-f", "ACL AND:zzz", "-e", "ACL AND:ccc"}));
    ASSERT_TRUE(wait_call());
    reply("ccc");
    EXPECT_EQ(tool.wait_exit(WAIT_MS), 0);
    EXPECT_EQ(count_of(tool.out(), "\t[ccc ("), 1) << tool.out();
}

// With no -e, the first reply ends the call, so bbb, sent next, is never shown.
TEST_F(CallToolFilters, WithoutExitConditionTheFirstReplyEndsTheCall) {
    Proc tool(call({"-q", "-a", "ABC:1"}));
    ASSERT_TRUE(wait_call());
    reply("aaa");
    reply("bbb");
    EXPECT_EQ(tool.wait_exit(WAIT_MS), 0);
    EXPECT_EQ(count_of(tool.out(), "\t[aaa ("), 1) << tool.out();
    EXPECT_EQ(count_of(tool.out(), "\t[bbb ("), 0) << tool.out();
}

} // namespace
