// SPDX-License-Identifier: MIT
// The Lua dissector (wireshark/jorvanel.lua) against real traffic: the
// project's programs and library talk inside the test's private network
// namespace while dumpcap captures on one of its interfaces; tshark then
// dissects the capture, and every field it shows must be what the library
// itself says about the same bytes (j_pkt_parse, the location and type code
// codecs, j_describe_pkt). Broken frames written by the test must come out
// as malformed, never as a Lua error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <libjorvanel/frag.h>
#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

#include "support/wire.h"
#include "tools/broker.h"
#include "tools/net.h"
#include "tools/proc.h"
#include "wireshark/pcap.h"
#include "wireshark/tshark.h"

namespace {

using namespace jorvanel_test;
using Clock = std::chrono::steady_clock;

// Appends bytes, for building frames and segments.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr int WAIT_MS = 20000;
constexpr int CALL_ATTEMPTS = 5;
constexpr const char* NODE_ID = "1.1.1.1.198.51.100.9";
constexpr const char* SENDER_ID = "1.1.1.1.198.51.100.1";

// Every field of a frame the tests compare.
const std::vector<std::string> FRAME_FIELDS = {"jorvanel.version",
                                               "jorvanel.location",
                                               "jorvanel.location.root",
                                               "jorvanel.location.node1",
                                               "jorvanel.location.node2",
                                               "jorvanel.location.node3",
                                               "jorvanel.location.node4",
                                               "jorvanel.location.x",
                                               "jorvanel.location.y",
                                               "jorvanel.location.z",
                                               "jorvanel.location.wkt",
                                               "jorvanel.src",
                                               "jorvanel.seq",
                                               "jorvanel.tuple.type",
                                               "jorvanel.tuple.code",
                                               "jorvanel.tuple.len",
                                               "jorvanel.tuple.data",
                                               "jorvanel.dest",
                                               "jorvanel.cac.is_ack",
                                               "jorvanel.cac.type",
                                               "jorvanel.ack_seq",
                                               "jorvanel.acm",
                                               "jorvanel.crc",
                                               "jorvanel.crc.status",
                                               "jorvanel.malformed",
                                               "jorvanel.transfer.retransmission",
                                               "jorvanel.transfer.data",
                                               "jorvanel.transfer.length",
                                               "_ws.col.info",
                                               "_ws.lua.error",
                                               "jorvanel.dissector_fault"};

std::string trim_right(std::string s) {
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

std::string dotted(const uint8_t* b, std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k)
        s += (k ? "." : "") + std::to_string(b[k]);
    return s;
}

// j_describe_pkt's text of a packet, taken from standard output.
std::string describe(const j_packet* p) {
    std::fflush(stdout);
    const int saved = dup(1);
    std::FILE* tmp = std::tmpfile();
    dup2(fileno(tmp), 1);
    j_describe_pkt(p);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::rewind(tmp);
    std::string text;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;)
        text.append(buf, n);
    std::fclose(tmp);
    return text;
}

// The text j_describe_pkt prints, rebuilt from what tshark shows of a frame.
std::string describe_from_fields(const Row& row) {
    std::string location;
    const std::string& loc_hex = row.at("jorvanel.location");
    for (std::size_t k = 0; k + 1 < loc_hex.size(); k += 2)
        location += (k ? "." : "") + std::to_string(std::stoi(loc_hex.substr(k, 2), nullptr, 16));
    const auto types = occurrences(row.at("jorvanel.tuple.type"));
    const auto codes = occurrences(row.at("jorvanel.tuple.code"));
    const auto lens = occurrences(row.at("jorvanel.tuple.len"));
    const auto data = occurrences(row.at("jorvanel.tuple.data"));
    const auto ack_seqs = occurrences(row.at("jorvanel.ack_seq"));
    unsigned payload = 0;
    for (const auto& l : lens)
        payload += 3 + static_cast<unsigned>(std::stoi(l));
    char line[256];
    std::string text = "ID:\t\t" + row.at("jorvanel.src") + "\nLocation: " + location + "\n";
    text += "Seq:\t\t" + row.at("jorvanel.seq") + "\n";
    text += "ACK-Seq:  " + (ack_seqs.empty() ? std::string("0") : ack_seqs.back()) + "\n";
    text += "Payload:  " + std::to_string(payload) + " Byte\n";
    for (std::size_t k = 0; k < types.size(); ++k) {
        const unsigned code = static_cast<unsigned>(std::stoul(codes.at(k), nullptr, 16));
        std::snprintf(line, sizeof line, "\t[%s (%3u,%3u) | %s |", types[k].c_str(), code >> 8,
                      code & 0xFF, lens.at(k).c_str());
        text += line;
        const std::string& h = data.at(k);
        for (std::size_t i = 0; h != "<MISSING>" && i + 1 < h.size(); i += 2)
            text += " " + std::to_string(std::stoi(h.substr(i, 2), nullptr, 16));
        text += "]\n";
    }
    return text + "\n";
}

// Expects what tshark shows of one frame to be what the library says of
// its bytes.
void expect_matches_library(const Row& row, const Bytes& frame) {
    SCOPED_TRACE("frame " + row.at("frame.number") + ": " + row.at("_ws.col.info"));
    const auto pkt = wire_test::new_packet();
    ASSERT_EQ(j_pkt_parse(pkt.get(), frame.data(), frame.size()), 0);
    EXPECT_EQ(row.at("jorvanel.version"), std::to_string(pkt->j_version));

    const uint8_t* loc = j_pkt_get_location(pkt.get());
    EXPECT_EQ(row.at("jorvanel.location"), hex(Bytes(loc, loc + 44)));
    uint8_t root[16];
    char nodes[4][12];
    int x = 0, y = 0, z = 0;
    uint8_t deviation = 0;
    j_util_raw2location(root, nodes[0], nodes[1], nodes[2], nodes[3], &x, &y, &z, &deviation, loc);
    EXPECT_EQ(row.at("jorvanel.location.root"), hex(Bytes(root, root + 16)));
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(row.at("jorvanel.location.node" + std::to_string(k + 1)), trim_right(nodes[k]));
    EXPECT_EQ(row.at("jorvanel.location.x"), std::to_string(x));
    EXPECT_EQ(row.at("jorvanel.location.y"), std::to_string(y));
    EXPECT_EQ(row.at("jorvanel.location.z"), std::to_string(z));
    char wkt[255];
    EXPECT_EQ(row.at("jorvanel.location.wkt"), j_util_location2WKT(loc, wkt, sizeof wkt));

    char id[32];
    EXPECT_EQ(row.at("jorvanel.src"), j_pkt_get_srcid_str(pkt.get(), id, sizeof id));
    EXPECT_EQ(row.at("jorvanel.seq"), std::to_string(j_pkt_get_seq(pkt.get())));

    std::vector<std::string> types, lens, data;
    for (j_acl_tuple* t = j_acl_first(pkt.get()); t != nullptr; t = j_acl_next(pkt.get(), t)) {
        char type[4];
        types.emplace_back(j_acl_get_type_str(t, type));
        uint8_t* bytes = nullptr;
        const ssize_t n = j_acl_get_data(t, &bytes);
        lens.push_back(std::to_string(n));
        data.push_back(n > 0 ? hex(Bytes(bytes, bytes + n)) : "<MISSING>");
    }
    EXPECT_EQ(occurrences(row.at("jorvanel.tuple.type")), types);
    EXPECT_EQ(occurrences(row.at("jorvanel.tuple.len")), lens);
    EXPECT_EQ(occurrences(row.at("jorvanel.tuple.data")), data);

    j_acl_tuple* cad = nullptr;
    if (j_acl_findfirst_str(pkt.get(), "CAD", &cad) >= 0 && j_acl_get_len(cad) == 8)
        EXPECT_EQ(occurrences(row.at("jorvanel.dest")).at(0), dotted(pkt->j_dest_id, 8));
    else
        EXPECT_EQ(row.at("jorvanel.dest"), "");
    j_acl_tuple* cac = nullptr;
    if (j_acl_findfirst_str(pkt.get(), "CAC", &cac) >= 0) {
        uint8_t* c = nullptr;
        ASSERT_EQ(j_acl_get_data(cac, &c), 2);
        EXPECT_EQ(occurrences(row.at("jorvanel.cac.is_ack")).at(0), std::to_string(c[0] & 1));
        EXPECT_EQ(occurrences(row.at("jorvanel.cac.type")).at(0), std::to_string(c[0] >> 1));
        EXPECT_EQ(occurrences(row.at("jorvanel.ack_seq")).back(), std::to_string(pkt->j_ack_seq));
    } else {
        EXPECT_EQ(row.at("jorvanel.cac.is_ack"), "");
        EXPECT_EQ(row.at("jorvanel.ack_seq"), "");
    }
    EXPECT_EQ(row.at("jorvanel.acm").empty(), j_acl_findfirst_str(pkt.get(), "ACM", nullptr) < 0);

    char crc[8];
    std::snprintf(crc, sizeof crc, "0x%02x%02x", frame[frame.size() - 2], frame.back());
    EXPECT_EQ(row.at("jorvanel.crc"), crc);
    EXPECT_EQ(row.at("jorvanel.crc.status"), "1");
    EXPECT_EQ(row.at("jorvanel.malformed"), "");

    EXPECT_EQ(describe_from_fields(row), describe(pkt.get()));
}

// Nothing in the dissection may be a fault of the script.
void expect_no_lua_trouble(const Dissection& d) {
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.err, "");
    for (const Row& row : d.rows) {
        EXPECT_EQ(row.at("_ws.lua.error"), "") << "frame " << row.at("frame.number");
        EXPECT_EQ(row.at("jorvanel.dissector_fault"), "") << "frame " << row.at("frame.number");
    }
}

// A datagram one of the test's sockets sent or received, as its tap saw it.
struct Tapped {
    int direction;
    Bytes data;
    sockaddr_in from;
};

extern "C" void record_tapped(void* user, int direction, const uint8_t* data, size_t len,
                              const sockaddr_in* from, const sockaddr_in* /*to*/) {
    static_cast<std::vector<Tapped>*>(user)->push_back({direction, Bytes(data, data + len), *from});
}

// The acknowledgement sequence numbers of tapped frames, in order.
std::vector<int> ack_seqs_of(const std::vector<Tapped>& tapped) {
    std::vector<int> seqs;
    for (const Tapped& t : tapped) {
        const auto pkt = wire_test::new_packet();
        seqs.push_back(j_pkt_parse(pkt.get(), t.data.data(), t.data.size()) == 0 ? pkt->j_ack_seq
                                                                                 : -1);
    }
    return seqs;
}

const Row& row_of(const Dissection& d, unsigned frame) {
    for (const Row& r : d.rows)
        if (r.at("frame.number") == std::to_string(frame))
            return r;
    throw std::runtime_error("no row for frame " + std::to_string(frame));
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

class Dissector : public testing::Test {
  protected:
    void SetUp() override {
        const std::string missing = missing_capture_tools();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        char tmpl[] = "/tmp/jorvanel_dissector_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // tshark reads as whoever runs the test.
        chmod(tmpl, 0755);
    }
    // JORVANEL_KEEP_CAPTURES=1 keeps the capture files to look at.
    void TearDown() override {
        if (dir_.empty())
            return;
        if (std::getenv("JORVANEL_KEEP_CAPTURES") != nullptr)
            std::printf("captures kept in %s\n", dir_.c_str());
        else
            std::filesystem::remove_all(dir_);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

// ---- The programs: plain, addressed and acknowledged calls --------------------

class DissectorCalls : public Dissector {};

TEST_F(DissectorCalls, EveryFieldOfTheCallsAndAnswersIsWhatTheLibrarySays) {
    use_single_interface();
    Capture capture("va");
    ASSERT_TRUE(capture.running()) << capture.problem();
    {
        Proc node({program("jorvanel_simnode"), "-p", "5556", "-i", NODE_ID});
        ASSERT_TRUE(node.wait_out("listening on port", WAIT_MS)) << node.err();
        // Calls without readings, which the node answers with its own.
        const std::vector<std::vector<std::string>> calls = {
            {"-a", "get:21.5", "-a", "cmd:40"},
            {"-a", "raw:0.192.219", "-a", std::string("CAD:") + NODE_ID},
            {"-a", "cmd:45", "-a", "loc", "-a", std::string("CAC:") + NODE_ID}};
        int answered = 0;
        for (const auto& args : calls) {
            std::vector<std::string> argv{program("jorvanel_calljorvanel"), "-q", "-o", "5556"};
            argv.insert(argv.end(), args.begin(), args.end());
            // An acknowledged call gets its answer within 10 tries 163 ms
            // apart or ends with "no acknowledgement": on a loaded machine
            // the node can be held up for longer than that. Such a call is
            // made again; its tries are in the capture like everything else.
            for (int attempt = 1;; ++attempt) {
                Proc call(argv);
                // The node's reply shows up in the call's output.
                if (call.wait_out(std::string("ID:\t\t") + NODE_ID, WAIT_MS)) {
                    call.signal(SIGINT);
                    call.wait_exit(WAIT_MS);
                    break;
                }
                call.signal(SIGINT);
                call.wait_exit(WAIT_MS);
                ASSERT_TRUE(contains(call.err(), "no acknowledgement") && attempt < CALL_ATTEMPTS)
                    << call.out() << call.err();
            }
            ASSERT_TRUE(node.wait_out("packet from", WAIT_MS, ++answered)) << node.out();
        }
    }
    const std::string file = path("calls.pcap");
    ASSERT_TRUE(capture.stop(file)) << capture.problem();

    const Dissection d = dissect(file, FRAME_FIELDS);
    expect_no_lua_trouble(d);
    std::set<std::string> kinds;
    for (const CapturedPacket& p : read_pcap(read_file(file))) {
        if (p.protocol != PROTO_UDP || (p.dst_port != 5555 && p.dst_port != 5556))
            continue;
        const Row& row = row_of(d, p.frame);
        expect_matches_library(row, p.payload);
        const std::string& info = row.at("_ws.col.info");
        if (contains(info, "ack-request #"))
            kinds.insert("request");
        else if (contains(info, "ack #"))
            kinds.insert("answer");
        else if (contains(info, " → "))
            kinds.insert("addressed");
        else if (contains(info, ": get cmd") && row.at("jorvanel.src") != NODE_ID)
            kinds.insert("plain");
        else if (row.at("jorvanel.src") == NODE_ID)
            kinds.insert("reply");
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"addressed", "answer", "plain", "reply", "request"}));
}

// ---- A fragmented transfer with one answer lost -------------------------------

class DissectorTransfer : public Dissector {};

// The sender's parts go out on port 5556 and reach the receiver directly;
// the receiver's answers go out on port 6001 (so the heuristic must find
// them) to the test's relay, which hands them on to the sender's port 5555
// over loopback, all but the first answer to part 9. On a loaded machine
// the sender may also repeat a part whose answer was only late: the taps of
// the sending sockets say what really went out, and every repeat among it
// must be marked.
TEST_F(DissectorTransfer, PartsAreReassembledAndTheRepeatAfterALostAnswerIsMarked) {
    constexpr uint32_t LENGTH = 3000;
    constexpr int DROPPED_PART = 9;   // its first answer is lost
    constexpr std::size_t PARTS = 67; // 66 of 45 bytes and one of 30
    use_single_interface();
    Bytes data(LENGTH);
    for (uint32_t i = 0; i < LENGTH; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 256);

    Fd relay = udp_bind(6001);
    const int s_out = j_socket_open(0, 0, 5556);
    const int s_in = j_socket_open(0, 0, 5555);
    const int r_in = j_socket_open(0, 0, 5556);
    const int r_out = j_socket_open(0, 0, 6001);
    for (int fd : {s_out, s_in, r_in, r_out}) {
        ASSERT_GE(fd, 0);
        ASSERT_EQ(j_socket_set_id_str(fd, fd == s_out || fd == s_in ? SENDER_ID : NODE_ID), 0);
        j_socket_set_option(fd, SOCKET_BLOCKING, 0);
        j_socket_set_option(fd, SOCKET_FRAGMENTATION | SOCKET_AUTOACK, 1);
    }
    ASSERT_GE(j_socket_select(s_in, 0), 0);
    ASSERT_GE(j_socket_select(r_in, 0), 0);
    std::vector<Tapped> parts_sent, answers_sent;
    ASSERT_EQ(j_socket_set_tap(s_out, record_tapped, &parts_sent), 0);
    ASSERT_EQ(j_socket_set_tap(r_out, record_tapped, &answers_sent), 0);
    // The sender stands somewhere: GPS coordinates, node names, scaled values.
    const uint8_t gps_root[16] = {0xCC, 0x9C, 0x00, 0x02, 0x00, 0x48, 0x13, 0x72,
                                  0x50, 0x00, 0x00, 0x91, 0x20, 0x45, 0x00, 0x07};
    uint8_t loc[44];
    j_util_location2raw(gps_root, "garden", "Shed/2", "", "north-east", 75, 640, 63000, 3, loc);
    ASSERT_EQ(j_socket_set_loc(s_out, loc), 0);

    Capture capture("va");
    ASSERT_TRUE(capture.running()) << capture.problem();
    const int ticket = j_socket_send_buffer_str(s_out, s_in, data.data(), LENGTH, NODE_ID, "bin");
    ASSERT_GT(ticket, 0);
    Bytes delivered;
    bool dropped = false;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline &&
           (delivered.empty() || j_socket_get_send_status(ticket) == FRAG_ACTIVE)) {
        while (j_packet* p = j_socket_recv(r_in, r_out)) {
            j_acl_tuple* t = j_acl_first(p);
            uint8_t* bytes = nullptr;
            const ssize_t n = t ? j_acl_get_data(t, &bytes) : 0;
            if (n > 0)
                delivered.assign(bytes, bytes + n);
            j_pkt_free(p);
        }
        while (auto answer = udp_recv(relay.get(), 0)) {
            const auto a = wire_test::new_packet();
            if (!dropped && j_pkt_parse(a.get(), answer->data(), answer->size()) == 0 &&
                a->j_ack_seq == DROPPED_PART)
                dropped = true;
            else
                udp_send(5555, *answer);
        }
        while (j_packet* p = j_socket_recv(s_in, s_out))
            j_pkt_free(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(j_socket_get_send_status(ticket), FRAG_FINISHED);
    ASSERT_EQ(delivered, data);
    const std::string file = path("transfer.pcap");
    ASSERT_TRUE(capture.stop(file)) << capture.problem();
    for (int fd : {s_out, s_in, r_in, r_out})
        j_socket_close(fd);

    const Dissection d = dissect(file, FRAME_FIELDS);
    expect_no_lua_trouble(d);
    // A repeat is a part (or answer) with the acknowledgement sequence
    // number of the one before it.
    auto repeats_of = [](const std::vector<int>& seqs) {
        std::set<int> repeated;
        for (std::size_t k = 1; k < seqs.size(); ++k)
            if (seqs[k] == seqs[k - 1])
                repeated.insert(seqs[k]);
        return repeated;
    };
    const std::vector<int> part_seqs = ack_seqs_of(parts_sent);
    const std::vector<int> answer_seqs = ack_seqs_of(answers_sent);
    const std::set<int> parts_repeated = repeats_of(part_seqs);
    ASSERT_TRUE(parts_repeated.count(DROPPED_PART)) << "the part whose answer was lost";
    std::size_t parts = 0, part_repeats = 0, answers = 0, answer_repeats = 0;
    int reassembled = 0;
    for (const CapturedPacket& p : read_pcap(read_file(file))) {
        if (p.protocol != PROTO_UDP || (p.dst_port != 5556 && p.dst_port != 6001))
            continue;
        const Row& row = row_of(d, p.frame);
        expect_matches_library(row, p.payload);
        const std::string& info = row.at("_ws.col.info");
        const bool repeat = !row.at("jorvanel.transfer.retransmission").empty();
        const int ack_seq = std::stoi(row.at("jorvanel.ack_seq"));
        if (p.dst_port == 5556) {
            EXPECT_EQ(p.payload, parts_sent.at(parts).data);
            EXPECT_EQ(repeat, parts > 0 && part_seqs.at(parts - 1) == ack_seq) << info;
            ++parts;
            EXPECT_TRUE(contains(info, std::string(" of transfer from ") + SENDER_ID)) << info;
            part_repeats += repeat ? 1 : 0;
            if (!row.at("jorvanel.transfer.data").empty()) {
                ++reassembled;
                EXPECT_TRUE(contains(info, "last part 66 ")) << info;
                EXPECT_EQ(row.at("jorvanel.transfer.length"), std::to_string(LENGTH));
                EXPECT_EQ(row.at("jorvanel.transfer.data"), hex(data));
            }
        } else {
            EXPECT_EQ(p.payload, answers_sent.at(answers).data);
            EXPECT_EQ(repeat, answers > 0 && answer_seqs.at(answers - 1) == ack_seq) << info;
            ++answers;
            EXPECT_TRUE(contains(info, "ack of ")) << info;
            answer_repeats += repeat ? 1 : 0;
        }
    }
    // Every part and answer that went out is in the capture, each repeat
    // marked: at least the repeat of part 9 and the answer to it.
    EXPECT_EQ(parts, parts_sent.size());
    EXPECT_EQ(answers, answers_sent.size());
    EXPECT_EQ(part_repeats, parts_sent.size() - PARTS);
    EXPECT_EQ(answer_repeats, answers_sent.size() - PARTS);
    EXPECT_GE(part_repeats, 1u);
    EXPECT_GE(answer_repeats, 1u);
    EXPECT_EQ(reassembled, 1);
}

// ---- The tunnel ---------------------------------------------------------------

class DissectorTunnel : public Dissector {};

// Datagrams from both radio sides cross the tunnel's TCP connection on
// loopback; the capture there must show each one, unstuffed, as the frame
// that arrived at the far end.
TEST_F(DissectorTunnel, EachStuffedFrameOnTheStreamIsTheDatagramThatCameOut) {
    use_single_interface();
    Proc server({program("jorvanel_tunnel"), "-p", "5000"});
    ASSERT_TRUE(server.wait_out("Starting poll loop...", WAIT_MS)) << server.err();
    Capture capture("lo");
    ASSERT_TRUE(capture.running()) << capture.problem();
    Proc client({program("jorvanel_tunnel_client"), "-i", "127.0.0.1", "-p", "5000", "-r", "6555",
                 "-s", "6556"});
    ASSERT_TRUE(client.wait_out("Starting poll loop...", WAIT_MS)) << client.err();
    ASSERT_TRUE(server.wait_out("Got connection", WAIT_MS));

    Fd at_client_side = udp_bind(6556);
    Fd at_server_side = udp_bind(5556);
    const int into_server = j_socket_open(0, 0, 5555);
    const int into_client = j_socket_open(0, 0, 6555);
    ASSERT_EQ(j_socket_set_id_str(into_server, SENDER_ID), 0);
    ASSERT_EQ(j_socket_set_id_str(into_client, NODE_ID), 0);
    std::vector<Bytes> came_out;
    // Data with the three bytes the stuffing escapes.
    const std::vector<Bytes> payloads = {{0x00, 0xC0, 0xDB, 0x01}, {0xC0, 0xC0}, {0xDB, 0x00}};
    for (std::size_t k = 0; k < payloads.size(); ++k) {
        const bool to_client = k % 2 == 0;
        const auto pkt = wire_test::new_packet();
        ASSERT_EQ(j_acl_add_str(pkt.get(), "raw", payloads[k].data(), payloads[k].size(), 0), 0);
        ASSERT_GT(j_socket_send(to_client ? into_server : into_client, pkt.get()), 0);
        auto out = udp_recv((to_client ? at_client_side : at_server_side).get(), WAIT_MS);
        ASSERT_TRUE(out.has_value()) << "datagram " << k << " did not cross the tunnel";
        came_out.push_back(*out);
    }
    const std::string file = path("tunnel.pcap");
    ASSERT_TRUE(capture.stop(file)) << capture.problem();
    j_socket_close(into_server);
    j_socket_close(into_client);

    const Dissection d = dissect(file, FRAME_FIELDS);
    expect_no_lua_trouble(d);
    std::size_t next = 0;
    for (const CapturedPacket& p : read_pcap(read_file(file))) {
        if (p.protocol != PROTO_TCP || p.payload.empty())
            continue;
        ASSERT_LT(next, came_out.size()) << "more frames on the stream than datagrams";
        const Row& row = row_of(d, p.frame);
        EXPECT_TRUE(contains(row.at("_ws.col.info"), "Tunnel: ")) << row.at("_ws.col.info");
        expect_matches_library(row, came_out[next++]);
    }
    EXPECT_EQ(next, came_out.size());
}

// ---- Frames written by the test -------------------------------------------------

// A good frame: header from 1.1.1.1.198.51.100.2, the tuples, CRC.
Bytes frame_of_tuples(const std::vector<wire_test::Tuple>& tuples, uint8_t seq = 7) {
    wire_test::Header h;
    h.src = {1, 1, 1, 1, 198, 51, 100, 2};
    h.seq = seq;
    return wire_test::frame(h, wire_test::payload(tuples));
}

Bytes with_crc(Bytes f) {
    wire_test::set_crc(f);
    return f;
}

uint32_t addr(const char* text) {
    return ntohl(inet_addr(text));
}

Bytes udp_to(uint16_t port, const Bytes& payload) {
    return ipv4_udp(addr("198.51.100.2"), addr("198.51.100.255"), 40000, port, payload);
}

struct CraftedCase {
    const char* name;
    Bytes packet;       // one IPv4 packet
    bool jorvanel;      // dissected as jorvanel at all
    bool malformed;     // shown as malformed
    const char* info;   // part of the Info column
    const char* expert; // part of the expert messages ("" for none asked)
};

std::vector<CraftedCase> crafted_cases() {
    const Bytes good = frame_of_tuples({{"tmp", {21, 5}}});
    Bytes bad_version = good;
    bad_version[0] = 1;
    Bytes stray = good;
    stray.insert(stray.end() - 2, {0x66, 0x90});
    Bytes past_end = good;
    past_end[56] = 200; // the length byte of the tuple
    Bytes bad_crc = good;
    bad_crc.back() ^= 0x01;
    const Bytes header_only = with_crc(Bytes(good.begin(), good.begin() + 54) + Bytes{0, 0});
    Bytes big = good; // 117 empty tuples of type 000 (bytes 00 00 00) more
    big.insert(big.end() - 2, 351, 0);
    big = with_crc(big);
    const Bytes short_cac = frame_of_tuples({{"tmp", {1}}, {"CAC", {0x00}}});
    const Bytes odd_cad = frame_of_tuples({{"tmp", {1}}, {"CAD", {1, 2, 3, 4, 5, 6, 7}}});
    const Bytes unknown_cac = frame_of_tuples({{"tmp", {1}}, {"CAC", {0x0E, 3}}});
    return {
        {"good_frame", udp_to(5555, good), true, false, "1.1.1.1.198.51.100.2 seq 7: tmp", ""},
        {"bad_version", udp_to(5555, with_crc(bad_version)), true, true, "version 1", ""},
        {"stray_bytes", udp_to(5555, with_crc(stray)), true, true, "short tuple", ""},
        {"length_past_end", udp_to(5555, with_crc(past_end)), true, true, "runs past the end", ""},
        {"header_only", udp_to(5556, header_only), true, true, "no tuple", ""},
        {"twenty_bytes", udp_to(5555, Bytes(good.begin(), good.begin() + 20)), true, true,
         "20-byte datagram", ""},
        {"one_byte", udp_to(5555, {2}), true, true, "1-byte datagram", ""},
        {"short_cac", udp_to(5555, short_cac), true, true, "CAC tuple of 1 byte", ""},
        {"bad_crc", udp_to(5555, bad_crc), true, false, "[bad CRC]", "Bad CRC"},
        {"odd_cad", udp_to(5555, odd_cad), true, false, "seq 7: tmp", "CAD tuple of 7 bytes"},
        {"unknown_cac_type", udp_to(5555, unknown_cac), true, false, "CAC type 7",
         "CAC type 7 is unknown"},
        {"longer_than_received", udp_to(5555, big), true, false, "seq 7: tmp",
         "a receiver reads only the first 311"},
        // Any other port: only what passes the heuristic is dissected.
        {"heuristic_good", udp_to(40001, good), true, false, "seq 7: tmp", ""},
        {"heuristic_bad_crc", udp_to(40001, bad_crc), false, false, "", ""},
        {"heuristic_not_a_frame", udp_to(40001, Bytes(80, 0x55)), false, false, "", ""},
    };
}

class DissectorCrafted : public Dissector {};

TEST_F(DissectorCrafted, BrokenFramesAreShownAsMalformedWithoutALuaError) {
    const std::vector<CraftedCase> cases = crafted_cases();
    std::vector<Bytes> packets;
    for (const auto& c : cases)
        packets.push_back(c.packet);
    const std::string file = path("crafted.pcap");
    write_pcap(file, packets);

    std::vector<std::string> fields = FRAME_FIELDS;
    fields.push_back("_ws.expert.message");
    fields.push_back("_ws.col.protocol");
    const Dissection d = dissect(file, fields);
    expect_no_lua_trouble(d);
    ASSERT_EQ(d.rows.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const CraftedCase& c = cases[k];
        const Row& row = d.rows[k];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(row.at("_ws.col.protocol") == "JORVANEL", c.jorvanel) << row.at("_ws.col.info");
        EXPECT_EQ(!row.at("jorvanel.malformed").empty(), c.malformed) << row.at("_ws.col.info");
        EXPECT_TRUE(contains(row.at("_ws.col.info"), c.info)) << row.at("_ws.col.info");
        EXPECT_TRUE(contains(row.at("_ws.expert.message"), c.expert))
            << row.at("_ws.expert.message");
    }
    // The verbose tree too holds no error of the script.
    std::string text;
    const Dissection v = dissect_verbose(file, text);
    EXPECT_EQ(v.err, "");
    EXPECT_FALSE(contains(text, "Lua Error")) << text;
}

TEST_F(DissectorCrafted, PreferencesMoveTheUdpAndTcpPorts) {
    Bytes bad_crc = frame_of_tuples({{"tmp", {21, 5}}});
    bad_crc.back() ^= 0x01; // the heuristic does not take it
    const Bytes stream = {0x00, 0x41, 0xC0};
    const std::string file = path("ports.pcap");
    write_pcap(file, {udp_to(7000, bad_crc), ipv4_tcp(addr("127.0.0.1"), addr("127.0.0.1"), 40000,
                                                      6000, 1, 1, TCP_PSH | TCP_ACK, stream)});
    const std::vector<std::string> fields = {"_ws.col.protocol", "_ws.lua.error",
                                             "jorvanel.dissector_fault"};
    const Dissection defaults = dissect(file, fields);
    expect_no_lua_trouble(defaults);
    ASSERT_EQ(defaults.rows.size(), 2u);
    EXPECT_NE(defaults.rows[0].at("_ws.col.protocol"), "JORVANEL");
    EXPECT_NE(defaults.rows[1].at("_ws.col.protocol"), "JORVANEL");

    const Dissection moved =
        dissect(file, fields, {"-o", "jorvanel.udp_ports:7000", "-o", "jorvanel.tcp_ports:6000"});
    expect_no_lua_trouble(moved);
    ASSERT_EQ(moved.rows.size(), 2u);
    EXPECT_EQ(moved.rows[0].at("_ws.col.protocol"), "JORVANEL");
    EXPECT_EQ(moved.rows[1].at("_ws.col.protocol"), "JORVANEL");
}

// The stream is cut into segments anywhere: a frame across three segments
// (an escape pair split between two of them), two frames in one segment,
// bytes between frames, a frame cut off by a new start byte and a bad
// escape.
TEST_F(DissectorCrafted, TunnelFramesAreUnstuffedAcrossSegments) {
    const Bytes first = frame_of_tuples({{"tmp", {0x00, 0xC0, 0xDB}}}, 1);
    const Bytes second = frame_of_tuples({{"hum", {0xDB}}}, 2);
    const Bytes third = frame_of_tuples({{"cnt", {3}}}, 3);
    auto stuff = [](const Bytes& b) {
        Bytes out(2 * b.size() + 2);
        out.resize(j_util_escape(out.data(), b.data(), b.size(), out.size()));
        return out;
    };
    const Bytes stuffed = stuff(first);
    // The first cut falls inside an escape pair, right after its 0xDB.
    long cut = 0;
    while (stuffed[static_cast<std::size_t>(cut)] != 0xDB)
        ++cut;
    ++cut;
    const std::vector<Bytes> segments = {
        Bytes{0x41, 0x42} + Bytes(stuffed.begin(), stuffed.begin() + cut),
        Bytes(stuffed.begin() + cut, stuffed.begin() + cut + 20),
        Bytes(stuffed.begin() + cut + 20, stuffed.end()) + stuff(second) + stuff(third),
        Bytes{0x00, 0x61, 0x62} + Bytes{0x00, 0xDB, 0x41, 0xC0},
    };
    std::vector<Bytes> packets;
    uint32_t seq = 1000;
    for (const Bytes& s : segments) {
        packets.push_back(ipv4_tcp(addr("127.0.0.1"), addr("127.0.0.1"), 40000, 5000, seq, 1,
                                   TCP_PSH | TCP_ACK, s));
        seq += static_cast<uint32_t>(s.size());
    }
    const std::string file = path("stream.pcap");
    write_pcap(file, packets);

    std::vector<std::string> fields = FRAME_FIELDS;
    fields.push_back("_ws.expert.message");
    fields.push_back("jorvanel_tunnel.noise");
    const Dissection d = dissect(file, fields, {"-o", "tcp.check_checksum:FALSE"});
    expect_no_lua_trouble(d);
    ASSERT_EQ(d.rows.size(), segments.size());
    // The first frame is complete with the third segment, together with the
    // two frames after it.
    EXPECT_EQ(d.rows[0].at("jorvanel.src"), "");
    EXPECT_EQ(d.rows[1].at("jorvanel.src"), "");
    const Row& joined = d.rows[2];
    EXPECT_EQ(occurrences(joined.at("jorvanel.seq")), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(occurrences(joined.at("jorvanel.tuple.type")),
              (std::vector<std::string>{"tmp", "hum", "cnt"}));
    EXPECT_EQ(occurrences(joined.at("jorvanel.tuple.data")),
              (std::vector<std::string>{"00c0db", "db", "03"}));
    EXPECT_EQ(occurrences(joined.at("jorvanel.crc.status")),
              (std::vector<std::string>{"1", "1", "1"}));
    EXPECT_TRUE(contains(joined.at("_ws.col.info"), " | ")) << joined.at("_ws.col.info");
    // The noise before the first frame is shown where it stood.
    EXPECT_EQ(d.rows[0].at("jorvanel_tunnel.noise"), "4142");
    // The last segment: a frame cut off by a new start, then a bad escape.
    const Row& last = d.rows[3];
    EXPECT_TRUE(contains(last.at("_ws.expert.message"), "cut off"))
        << last.at("_ws.expert.message");
    EXPECT_TRUE(contains(last.at("_ws.expert.message"), "Bad escape"))
        << last.at("_ws.expert.message");
    EXPECT_TRUE(contains(last.at("_ws.col.info"), "Malformed")) << last.at("_ws.col.info");
}

} // namespace

// ---- jorvanel_listen -F pcap: ---------------------------------------------------

namespace {

constexpr const char* GATEWAY_ID = "1.1.1.1.198.51.100.5";
constexpr uint16_t GATEWAY_RECV_PORT = 5555;
constexpr uint16_t GATEWAY_SEND_PORT = 5556;
constexpr const char* TEST_NET_VA = "198.51.100.1";
constexpr const char* TEST_NET_BROADCAST = "198.51.100.255";

std::string dotted_quad(uint32_t host_order) {
    in_addr a{htonl(host_order)};
    return inet_ntoa(a);
}

// The test plays the devices: it sends on the gateway's receive port and
// takes what the gateway sends on its send port, and the taps of its two
// sockets keep every datagram that crossed, to hold the gateway's capture
// against.
class DissectorListenCapture : public Dissector {
  protected:
    void SetUp() override {
        Dissector::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        use_single_interface();
        out_ = j_socket_open(0, 0, GATEWAY_RECV_PORT);
        in_ = j_socket_open(0, 0, GATEWAY_SEND_PORT);
        ASSERT_GE(out_, 0);
        ASSERT_GE(in_, 0);
        for (int fd : {out_, in_}) {
            ASSERT_EQ(j_socket_set_id_str(fd, SENDER_ID), 0);
            ASSERT_EQ(j_socket_set_option(fd, SOCKET_BLOCKING, 0), 0);
            ASSERT_EQ(j_socket_set_tap(fd, record_tapped, &tapped_), 0);
        }
        // Bound now: nothing the gateway sends may be lost.
        ASSERT_EQ(j_socket_select(in_, 0), 0);
        // A gateway held up on a loaded machine must not make the test's
        // acknowledged call or transfer give up.
        ASSERT_EQ(j_socket_set_retry(out_, 20, 1000), 0);
    }
    void TearDown() override {
        gateway_.reset();
        for (int fd : {out_, in_})
            if (fd >= 0)
                j_socket_close(fd);
        Dissector::TearDown();
    }

    void start_gateway(const std::vector<std::string>& extra) {
        std::vector<std::string> argv{program("jorvanel_listen"),
                                      "-p",
                                      "5555",
                                      "-o",
                                      "5556",
                                      "-i",
                                      GATEWAY_ID,
                                      "-F",
                                      "kv",
                                      "-F",
                                      "pcap:" + capture_file()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        gateway_ = std::make_unique<Proc>(argv);
        ASSERT_TRUE(gateway_->wait_err("listening on port", WAIT_MS)) << gateway_->err();
    }

    std::string capture_file() const { return capture_.empty() ? path("gateway.pcap") : capture_; }

    // The bytes of the datagrams the test's sockets sent or received.
    std::vector<Bytes> tapped(int direction) const {
        std::vector<Bytes> out;
        for (const Tapped& t : tapped_)
            if (t.direction == direction)
                out.push_back(t.data);
        return out;
    }

    // The gateway's capture holds, in order, exactly the datagrams the test
    // sent it (written as received on its port 5555, from the test's
    // address and port to the network's broadcast address) and exactly the
    // datagrams the test received from it (written as sent from its address
    // and port to the broadcast address and port 5556). tshark reads the
    // file without a word on standard error, sees the same addresses and
    // ports, and dissects every frame as the library reads it.
    Dissection expect_capture_is_what_crossed() {
        const std::string file = capture_file();
        const std::vector<CapturedPacket> records = read_pcap(read_file(file));
        const std::vector<Bytes> sent = tapped(J_TAP_OUT);
        const std::vector<Bytes> received = tapped(J_TAP_IN);
        EXPECT_FALSE(sent.empty());
        EXPECT_FALSE(received.empty());
        uint16_t test_port = 0, gateway_port = 0;
        std::string gateway_addr;
        for (const Tapped& t : tapped_) {
            if (t.direction == J_TAP_OUT)
                test_port = ntohs(t.from.sin_port);
            else {
                gateway_port = ntohs(t.from.sin_port);
                gateway_addr = inet_ntoa(t.from.sin_addr);
            }
        }
        std::vector<Bytes> taken_in, sent_out;
        for (const CapturedPacket& r : records) {
            SCOPED_TRACE("record " + std::to_string(r.frame));
            EXPECT_EQ(r.protocol, PROTO_UDP);
            EXPECT_EQ(dotted_quad(r.dst_addr), TEST_NET_BROADCAST);
            if (r.dst_port == GATEWAY_RECV_PORT) {
                taken_in.push_back(r.payload);
                EXPECT_EQ(dotted_quad(r.src_addr), TEST_NET_VA);
                EXPECT_EQ(r.src_port, test_port);
            } else {
                sent_out.push_back(r.payload);
                EXPECT_EQ(r.dst_port, GATEWAY_SEND_PORT);
                EXPECT_EQ(dotted_quad(r.src_addr), gateway_addr);
                EXPECT_EQ(r.src_port, gateway_port);
            }
        }
        EXPECT_EQ(taken_in, sent);
        EXPECT_EQ(sent_out, received);

        std::vector<std::string> fields = FRAME_FIELDS;
        for (const char* f : {"ip.src", "ip.dst", "udp.srcport", "udp.dstport"})
            fields.emplace_back(f);
        Dissection d = dissect(file, fields);
        expect_no_lua_trouble(d);
        EXPECT_EQ(d.rows.size(), records.size());
        for (const CapturedPacket& r : records) {
            const Row& row = row_of(d, r.frame);
            EXPECT_EQ(row.at("ip.src"), dotted_quad(r.src_addr));
            EXPECT_EQ(row.at("ip.dst"), dotted_quad(r.dst_addr));
            EXPECT_EQ(row.at("udp.srcport"), std::to_string(r.src_port));
            EXPECT_EQ(row.at("udp.dstport"), std::to_string(r.dst_port));
            expect_matches_library(row, r.payload);
        }
        return d;
    }

    int out_ = -1;
    int in_ = -1;
    std::vector<Tapped> tapped_;
    std::unique_ptr<Proc> gateway_;
    std::string capture_; // another place for the capture file
};

// Plain packets, an acknowledged call with the gateway's automatic answer
// and a 3 000-byte transfer with the answer to every part: the parts and
// answers, which the gateway's outputs never see, are all in its capture.
// The gateway is killed with SIGKILL: each record is written whole as it
// happens, so the file is complete and valid without an orderly end.
TEST_F(DissectorListenCapture, CallsAndATransferWithEveryAnswerSurviveAKill) {
    constexpr uint32_t LENGTH = 3000;
    start_gateway({});
    const std::vector<std::vector<wire_test::Tuple>> plain = {
        {{"tmp", {21, 5}}, {"hum", {40}}}, {{"raw", {0x00, 0xC0, 0xDB}}}, {{"nil", {}}}};
    for (const auto& tuples : plain)
        ASSERT_GT(j_socket_send(out_, wire_test::make_packet(tuples).get()), 0);
    const auto call = wire_test::make_packet({{"cmd", {45}}});
    ASSERT_GT(j_socket_send_acked_str(out_, in_, call.get(), GATEWAY_ID), 0);

    Bytes data(LENGTH);
    for (uint32_t i = 0; i < LENGTH; ++i)
        data[i] = static_cast<uint8_t>(i * 13 + i / 256);
    const int ticket = j_socket_send_buffer_str(out_, in_, data.data(), LENGTH, GATEWAY_ID, "bin");
    ASSERT_GT(ticket, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline && j_socket_get_send_status(ticket) == FRAG_ACTIVE) {
        j_socket_select(in_, 20);
        while (j_packet* p = j_socket_recv(in_, out_))
            j_pkt_free(p);
    }
    ASSERT_EQ(j_socket_get_send_status(ticket), FRAG_FINISHED);
    // A packet is shown after its datagrams, answers included, are in the
    // capture: the three plain packets, the call and the transfer.
    ASSERT_TRUE(gateway_->wait_out(std::string("src=") + SENDER_ID, WAIT_MS, 5))
        << gateway_->out() << gateway_->err();
    gateway_->signal(SIGKILL);
    gateway_->wait_exit(WAIT_MS);

    const Dissection d = expect_capture_is_what_crossed();
    int requests = 0, answers = 0, reassembled = 0;
    std::set<std::string> parts, part_answers;
    for (const Row& row : d.rows) {
        const std::string& info = row.at("_ws.col.info");
        const bool to_gateway = row.at("udp.dstport") == std::to_string(GATEWAY_RECV_PORT);
        if (contains(info, "ack-request #")) {
            EXPECT_TRUE(to_gateway) << info;
            ++requests;
        } else if (contains(info, "ack of ")) {
            EXPECT_FALSE(to_gateway) << info;
            part_answers.insert(row.at("jorvanel.ack_seq"));
        } else if (contains(info, " of transfer from ")) {
            EXPECT_TRUE(to_gateway) << info;
            parts.insert(row.at("jorvanel.ack_seq"));
            if (!row.at("jorvanel.transfer.data").empty()) {
                ++reassembled;
                EXPECT_EQ(row.at("jorvanel.transfer.length"), std::to_string(LENGTH));
                EXPECT_EQ(row.at("jorvanel.transfer.data"), hex(data));
            }
        } else if (contains(info, "ack #")) {
            EXPECT_FALSE(to_gateway) << info;
            EXPECT_EQ(row.at("jorvanel.src"), GATEWAY_ID);
            ++answers;
        }
    }
    EXPECT_GE(requests, 1);
    EXPECT_GE(answers, 1);
    // 67 parts (66 of 45 bytes and one of 30), each answered.
    EXPECT_EQ(parts.size(), 67u);
    EXPECT_EQ(part_answers, parts);
    EXPECT_GE(reassembled, 1);
}

// A capture that cannot be written, or a second one (a socket has one
// tap), stops the gateway at its start with a message saying why.
TEST_F(DissectorListenCapture, ACaptureThatCannotBeWrittenIsRefusedAtTheStart) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"-F", "pcap:"}, "needs a file name"},
        {{"-F", "pcap:" + path("no/such/dir.pcap")}, "cannot write"},
        {{"-F", "pcap:" + path("a.pcap"), "-F", "pcap:" + path("b.pcap")}, "only one -F pcap:"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{program("jorvanel_listen"), "-q"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run(argv, WAIT_MS);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
}

// A full disk: the records that do not fit are counted as failed and the
// piece of the first one that did not fit is taken back, so the file holds
// the first datagrams as whole records and tshark reads it without a word.
// The disk is a 16 KiB tmpfs in a mount namespace of the test's own.
TEST_F(DissectorListenCapture, OnAFullDiskTheFileKeepsWholeRecords) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
    const std::string disk = path("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    capture_ = disk + "/gateway.pcap";
    start_gateway({});

    // Records of 153 bytes: some 107 fit.
    constexpr int PACKETS = 200;
    for (int k = 0; k < PACKETS; ++k) {
        const auto pkt = wire_test::make_packet({{"raw", Bytes(50, static_cast<uint8_t>(k))}});
        ASSERT_GT(j_socket_send(out_, pkt.get()), 0);
    }
    ASSERT_TRUE(gateway_->wait_out(std::string("src=") + SENDER_ID, WAIT_MS, PACKETS))
        << gateway_->err();
    gateway_->signal(SIGTERM);
    ASSERT_EQ(gateway_->wait_exit(WAIT_MS), 0) << gateway_->err();

    unsigned long written = 0, failed = 0;
    const std::string counters = "output pcap:" + capture_ + ": written ";
    const auto at = gateway_->err().find(counters);
    ASSERT_NE(at, std::string::npos) << gateway_->err();
    ASSERT_EQ(std::sscanf(gateway_->err().c_str() + at + counters.size(), "%lu, failed %lu",
                          &written, &failed),
              2);
    EXPECT_EQ(written + failed, static_cast<unsigned long>(PACKETS));
    EXPECT_GT(written, 0u);
    EXPECT_GT(failed, 0u);

    const std::string file = read_file(capture_);
    EXPECT_EQ(whole_records_length(file), file.size());
    const std::vector<CapturedPacket> records = read_pcap(file);
    const std::vector<Bytes> sent = tapped(J_TAP_OUT);
    ASSERT_EQ(records.size(), written);
    for (std::size_t k = 0; k < records.size(); ++k)
        EXPECT_EQ(records[k].payload, sent.at(k)) << "record " << k;
    const Dissection d = dissect(capture_, {"_ws.lua.error", "jorvanel.dissector_fault"});
    expect_no_lua_trouble(d);
    EXPECT_EQ(d.rows.size(), written);
}

// Commands taken from MQTT, a plain one and an acknowledged one, go out
// to the devices; the acknowledged one's answer comes back. All of it is in
// the capture of a gateway ended in the ordinary way.
TEST_F(DissectorListenCapture, CommandsFromMqttAndTheirAnswer) {
    for (const char* tool : {"mosquitto", "mosquitto_sub", "mosquitto_pub"})
        if (find_tool(tool).empty())
            GTEST_SKIP() << tool << " is not installed (Debian: mosquitto, mosquitto-clients)";
    Broker broker;
    ASSERT_TRUE(broker.start());
    const std::unique_ptr<Proc> sub = broker.subscribe("site/#");
    ASSERT_EQ(j_socket_set_id_str(in_, NODE_ID), 0);
    ASSERT_EQ(j_socket_set_option(in_, SOCKET_AUTOACK, 1), 0);
    start_gateway({"-F", broker.url("site")});
    ASSERT_TRUE(sub->wait_out("site/status online\n", WAIT_MS)) << gateway_->err();

    ASSERT_TRUE(
        broker.publish("site/down/all", R"({"id":1,"tuples":[{"type":"set","hex":"0a0b"}]})"));
    ASSERT_TRUE(broker.publish(std::string("site/down/") + NODE_ID,
                               R"({"id":2,"tuples":[{"type":"set","hex":"0c"}],"ack":true})"));
    int commands = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (commands < 2 && Clock::now() < deadline) {
        if (j_socket_select(in_, 50) <= 0)
            continue;
        if (j_packet* p = j_socket_recv(in_, out_)) {
            ++commands;
            j_pkt_free(p);
        }
    }
    ASSERT_EQ(commands, 2);
    ASSERT_TRUE(
        sub->wait_out(std::string("site/result/") + NODE_ID + " {\"id\":2,\"ok\":true}", WAIT_MS))
        << sub->out();
    gateway_->signal(SIGTERM);
    ASSERT_EQ(gateway_->wait_exit(WAIT_MS), 0) << gateway_->err();

    const Dissection d = expect_capture_is_what_crossed();
    std::set<std::string> kinds;
    for (const Row& row : d.rows) {
        const std::string& info = row.at("_ws.col.info");
        const bool to_gateway = row.at("udp.dstport") == std::to_string(GATEWAY_RECV_PORT);
        if (contains(info, "ack-request #") && !to_gateway)
            kinds.insert("acknowledged command");
        else if (contains(info, "ack #") && to_gateway)
            kinds.insert("answer");
        else if (contains(info, ": set") && !to_gateway)
            kinds.insert("plain command");
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"acknowledged command", "answer", "plain command"}));
}

} // namespace
