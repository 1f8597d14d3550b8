// SPDX-License-Identifier: MIT
// The C++ interface on the network, inside a private namespace: socket
// options and ownership against the C calls, packets on the wire, waiting
// receives, acknowledged calls to jorvanel_simnode and transfers with their
// progress.
#include <gtest/gtest.h>

#include <libjorvanel/jorvanel.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/net.h"
#include "tools/proc.h"

namespace {

using namespace std::chrono_literals;
using jorvanel::node_id;
using jorvanel::packet;
using jorvanel::socket;

constexpr std::uint16_t PORT = 47411;
constexpr int WAIT_MS = 5000;

packet call_packet() {
    packet p;
    p.add("tmp", std::vector<std::uint8_t>{21, 5});
    return p;
}

TEST(CxxSocket, OptionsAgreeWithTheCCalls) {
    socket s(PORT);
    const int fd = s.native_handle();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(s.port(), j_socket_get_port(fd));
    EXPECT_FALSE(s.blocking());
    EXPECT_EQ(j_socket_get_blocking(fd), 0);

    const node_id id("1.2.3.4.5.6.7.8");
    s.set_id(id).set_retry(3, 50ms).set_autoack(true).set_dupfilter(true).set_fragmentation(true);
    EXPECT_EQ(node_id::from_bytes(j_socket_get_id(fd)), id);
    EXPECT_EQ(s.id(), id);
    EXPECT_EQ(j_socket_get_retry(fd), 3);
    EXPECT_EQ(j_socket_get_timeout(fd), 50u);
    EXPECT_EQ(s.timeout(), 50ms);
    for (int option : {SOCKET_AUTOACK, SOCKET_DUPFILTER, SOCKET_FRAGMENTATION})
        EXPECT_NE(j_socket_get_option(fd, option), 0) << option;
    EXPECT_EQ(j_socket_get_option(fd, SOCKET_RECV_ALL), 0);
    s.set_autoack(false).set_blocking(true);
    EXPECT_EQ(j_socket_get_option(fd, SOCKET_AUTOACK), 0);
    EXPECT_TRUE(s.blocking());

    s.set_destination("198.51.100.2");
    EXPECT_EQ(j_socket_get_num_interfaces(fd), 1);
    std::uint8_t* dest = j_socket_get_ipdest(fd, 0); // the caller's to free
    ASSERT_NE(dest, nullptr);
    const std::vector<std::uint8_t> dest_bytes(dest, dest + 4);
    std::free(dest);
    EXPECT_EQ(dest_bytes, (std::vector<std::uint8_t>{198, 51, 100, 2}));
    EXPECT_THROW(s.set_destination("no address"), jorvanel::error);
    EXPECT_THROW(socket(PORT, "198.51.100.1", "nonsense"), jorvanel::error);
}

TEST(CxxSocket, OwnershipClosesExactlyOnce) {
    int fd = -1;
    {
        socket a(PORT);
        fd = a.native_handle();
        socket b(std::move(a));
        EXPECT_FALSE(a.is_open()); // NOLINT: checking the moved-from state
        EXPECT_EQ(b.native_handle(), fd);
        socket c(PORT + 1);
        const int other = c.native_handle();
        c = std::move(b);                            // closes c's own socket
        EXPECT_EQ(j_socket_get_port(other), 0xFFFF); // no such socket any more
        EXPECT_EQ(c.native_handle(), fd);
        EXPECT_EQ(j_socket_get_port(fd), PORT);
    }
    // Gone from the library's registry with its owner.
    EXPECT_EQ(j_socket_close(fd), -1);

    socket d(PORT);
    const int given = d.release();
    EXPECT_FALSE(d.is_open());
    EXPECT_EQ(j_socket_close(given), 0);
}

// Two sockets on the port of a one-interface namespace: what one sends, the
// other receives once.
class CxxWire : public testing::Test {
  protected:
    void SetUp() override {
        jorvanel_test::use_single_interface();
        out_.open(PORT);
        in_.open(PORT);
        out_.set_id(node_id("0.0.0.1"));
        in_.set_id(node_id("0.0.0.2"));
        ASSERT_FALSE(in_.recv(0ms)); // binds before anything is sent
    }
    socket out_;
    socket in_;
};

TEST_F(CxxWire, SentFrameIsTheBytesOfFrame) {
    packet p = call_packet();
    ASSERT_EQ(out_.send(p), 1);
    std::array<std::uint8_t, 311> buf{};
    ASSERT_EQ(j_socket_select(in_.native_handle(), WAIT_MS), 1);
    const ssize_t n = j_socket_recv_raw(in_.native_handle(), buf.data(), buf.size());
    ASSERT_GT(n, 0);
    // The send stamped the socket's ID, location and sequence into p.
    const std::vector<std::byte> frame = p.frame();
    EXPECT_EQ(std::vector<std::byte>(reinterpret_cast<std::byte*>(buf.data()),
                                     reinterpret_cast<std::byte*>(buf.data()) + n),
              frame);
    EXPECT_EQ(p.src(), node_id("0.0.0.1"));
}

TEST_F(CxxWire, RecvWaitsPassesOverGarbageAndTimesOut) {
    // Nothing sent: nothing after the wait.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(in_.recv(100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);

    // A broken datagram and a packet for another node, then a good one: one
    // call hands over the good one.
    const std::uint8_t junk[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(j_socket_send_raw(out_.native_handle(), junk, sizeof junk), 1);
    packet elsewhere = call_packet();
    ASSERT_EQ(out_.send_addressed(elsewhere, node_id("0.0.0.9")), 1);
    packet mine = call_packet();
    mine.add("seq", std::vector<std::uint8_t>{7});
    ASSERT_EQ(out_.send_addressed(mine, node_id("0.0.0.2")), 1);
    std::optional<packet> got = in_.recv(std::chrono::milliseconds(WAIT_MS));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->src(), node_id("0.0.0.1"));
    ASSERT_TRUE(got->find("seq"));
    EXPECT_FALSE(in_.recv(0ms));
}

// A caller (5556 out, 5555 in) and jorvanel_simnode as the node.
class CxxSimNode : public testing::Test {
  protected:
    static constexpr const char* NODE = "1.1.1.1.0.0.0.7";

    void SetUp() override {
        jorvanel_test::use_single_interface();
        node_ = std::make_unique<jorvanel_test::Proc>(
            std::vector<std::string>{jorvanel_test::program("jorvanel_simnode"), "-i", NODE});
        ASSERT_TRUE(node_->wait_out("listening on port 5556", WAIT_MS)) << node_->err();
        out_.open(5556);
        in_.open(5555);
        in_.set_id(out_.id()).set_dupfilter(true);
    }
    std::unique_ptr<jorvanel_test::Proc> node_;
    socket out_;
    socket in_;
};

TEST_F(CxxSimNode, AcknowledgedCallIsAnsweredAndReplied) {
    packet call = call_packet();
    EXPECT_EQ(out_.send_acked(call, node_id(NODE), in_), 1);
    // send_acked added the control tuples to the caller's packet.
    EXPECT_TRUE(call.find("CAD"));
    EXPECT_TRUE(call.find("CAC"));
    std::optional<packet> reply = in_.recv(std::chrono::milliseconds(WAIT_MS));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->src(), node_id(NODE));
    EXPECT_TRUE(reply->find("cnt"));
    EXPECT_TRUE(node_->wait_out("addressed, acknowledged, replied", WAIT_MS)) << node_->out();
}

TEST_F(CxxSimNode, UnansweredCallFailsWithProtocolError) {
    out_.set_retry(3, 50ms);
    packet call = call_packet();
    try {
        out_.send_acked(call, node_id("0.0.0.99"), in_);
        FAIL() << "no exception";
    } catch (const jorvanel::error& e) {
        EXPECT_EQ(e.code(), std::errc::protocol_error);
        EXPECT_NE(std::string(e.what()).find(j_util_strerr(EPROTO)), std::string::npos);
    }
    packet again = call_packet();
    std::error_code ec;
    EXPECT_EQ(out_.send_acked(again, node_id("0.0.0.99"), in_, ec), 0);
    EXPECT_EQ(ec, std::errc::protocol_error);
}

// Transfers between two nodes of this process, each bound to its own
// address and sending to the other's.
class CxxTransfer : public testing::Test {
  protected:
    void SetUp() override {
        open_node(a_, "198.51.100.1", "198.51.100.2", ID_A);
        open_node(b_, "198.51.100.2", "198.51.100.1", ID_B);
    }

    static void open_node(socket& s, const char* self, const char* peer, const node_id& id) {
        s.open(PORT, self, "198.51.100.255", ec_);
        ASSERT_FALSE(ec_) << ec_.message();
        // A part is resent only after a wait no stall of a loaded machine
        // reaches, so a clean link shows no resend.
        s.set_destination(peer).set_id(id).set_fragmentation(true).set_retry(10, 3s);
        ASSERT_FALSE(s.recv(0ms)); // bound before the first part goes out
    }

    // Drives both ends until b has the data or the deadline passes; records
    // the progress seen on the way.
    std::optional<packet> run(const jorvanel::transfer& t,
                              std::vector<jorvanel::transfer_progress>& seen) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::optional<packet> got;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto p = b_.recv(5ms, b_))
                got = std::move(p);
            a_.recv(5ms, a_);
            seen.push_back(t.progress());
            if (auto r = jorvanel::receive_progress(ID_A))
                receiving.push_back(*r);
            if (got && t.done())
                break;
        }
        return got;
    }

    static inline const node_id ID_A{"1.1.1.1.0.0.0.1"};
    static inline const node_id ID_B{"1.1.1.1.0.0.0.2"};
    static inline std::error_code ec_;
    // What b reported while it received (the length is unknown until the end).
    std::vector<jorvanel::transfer_progress> receiving;
    socket a_;
    socket b_;
};

std::vector<std::byte> pattern(std::size_t n) {
    std::vector<std::byte> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::byte>((i * 31 + i / 251) & 0xFF);
    return v;
}

void check_progress(const std::vector<jorvanel::transfer_progress>& seen, std::uint64_t len) {
    ASSERT_FALSE(seen.empty());
    std::uint64_t last = 0;
    for (const auto& p : seen) {
        EXPECT_EQ(p.total, len);
        EXPECT_GE(p.done, last);
        EXPECT_LE(p.done, len);
        last = p.done;
    }
    EXPECT_EQ(seen.back().done, len);
    // Some step was seen between the start and the end.
    EXPECT_TRUE(
        std::ranges::any_of(seen, [&](const auto& p) { return p.done > 0 && p.done < len; }));
}

TEST_F(CxxTransfer, BufferArrivesWholeWithProgress) {
    const std::vector<std::byte> data = pattern(1000);
    jorvanel::transfer t = a_.send_buffer(data, ID_B, "dat", a_);
    EXPECT_EQ(t.status(), jorvanel::transfer_status::active);
    std::vector<jorvanel::transfer_progress> seen;
    std::optional<packet> got = run(t, seen);
    ASSERT_TRUE(got);
    EXPECT_EQ(t.status(), jorvanel::transfer_status::finished);
    check_progress(seen, data.size());
    // The receiving side counts bytes before it knows the length; the length
    // shows only once the last part is in.
    ASSERT_FALSE(receiving.empty());
    EXPECT_TRUE(std::ranges::any_of(receiving, [&](const auto& r) {
        return r.total == 0 && r.done > 0 && r.done < data.size();
    }));
    EXPECT_TRUE(std::ranges::all_of(receiving, [&](const auto& r) {
        return r.total == 0 ? r.done <= data.size() : r.done == data.size() && r.total == r.done;
    }));
    ASSERT_EQ(got->tuples().size(), 1u);
    const jorvanel::tuple_view v = *got->tuples().begin();
    EXPECT_EQ(v.type.to_string(), "dat");
    EXPECT_TRUE(std::ranges::equal(v.data, data));
    EXPECT_EQ(t.resent(), 0u);

    // While the finished send is held, a new one to the same node is refused;
    // once released it may start.
    EXPECT_THROW(a_.send_buffer(data, ID_B, "dat", a_), jorvanel::error);
    t.reset();
    jorvanel::transfer again = a_.send_buffer(data, ID_B, "dat", a_);
    EXPECT_EQ(again.status(), jorvanel::transfer_status::active);
}

TEST_F(CxxTransfer, FileArrivesWhole) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("jorvanel_cxx_" + std::to_string(getpid()));
    const std::vector<std::byte> data = pattern(300);
    {
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
    }
    jorvanel::transfer t = a_.send_file(file, ID_B, "fil", a_);
    std::filesystem::remove(file);
    std::vector<jorvanel::transfer_progress> seen;
    std::optional<packet> got = run(t, seen);
    ASSERT_TRUE(got);
    check_progress(seen, data.size());
    EXPECT_TRUE(std::ranges::equal(got->tuples().begin()->data, data));

    std::error_code ec;
    try {
        a_.send_file("/nonexistent/file", ID_B, "fil", a_);
        FAIL() << "no exception";
    } catch (const jorvanel::error& e) {
        ec = e.code();
    }
    EXPECT_EQ(ec, std::errc::invalid_argument);
}

} // namespace
