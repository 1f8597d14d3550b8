// SPDX-License-Identifier: MIT
// Whole transfers through the engine with a fake clock and a fake wire, no
// network and no sleep: a sender and a receiver (both ends live in this
// process's transfer list under their partners' IDs) exchange parts and
// answers through a wire that loses, repeats, delays or forges datagrams.
// Every row checks what was sent, when, and what was delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <optional>
#include <ostream>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <libjorvanel/frag.h>
#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>

#include "_acktypes.h"
#include "_frag.h"
#include "_packet.h"
#include "_socket.h"

using namespace jorvanel;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int FD_SENDER = 5;
constexpr int FD_RECEIVER = 6;
constexpr int BUDGET = 10;       // ack_retry of both ends (the default)
constexpr uint32_t ACK_TO = 163; // ack_to of both ends (the default)
constexpr int TICKET = 4242;
constexpr uint8_t SENDER_ID[8] = {1, 1, 10, 0, 0, 1, 0, 1};
constexpr uint8_t RECEIVER_ID[8] = {1, 1, 10, 0, 0, 2, 0, 2};
constexpr uint8_t TYPE[2] = {0x2A, 0x51};
constexpr uint8_t RAW_FRAGMENT = 0x02;
constexpr uint8_t RAW_LAST = 0x04;

int budget = BUDGET; // ack_retry of both fake sockets
int fake_budget(int fd) {
    return fd == FD_SENDER || fd == FD_RECEIVER ? budget : -1;
}
uint32_t no_clock() {
    ADD_FAILURE() << "the engine read a clock";
    return 0;
}
int no_send(int, const PartView&) {
    ADD_FAILURE() << "the engine sent by itself";
    return -EIO;
}

int no_part(int, std::span<const uint8_t>) {
    ADD_FAILURE() << "the engine sent by itself";
    return -EIO;
}

Bytes pattern(size_t len) {
    Bytes b(len);
    for (size_t i = 0; i < len; ++i)
        b[i] = static_cast<uint8_t>(i * 31 + i / 251);
    return b;
}

// The frame of a packet.
Bytes frame_of(const j_packet* pkt) {
    std::array<uint8_t, 400> frame{};
    const ssize_t n = _pkt_build_frame(pkt, frame);
    EXPECT_GT(n, 0);
    return Bytes(frame.begin(), frame.begin() + std::max<ssize_t>(n, 0));
}

PacketPtr parsed(const Bytes& frame) {
    PacketPtr pkt(j_pkt_alloc());
    EXPECT_EQ(j_pkt_parse(pkt.get(), frame.data(), frame.size()), 0);
    return pkt;
}

// The frame of the packet sent from `src`.
Bytes wire_frame(j_packet* pkt, const uint8_t* src) {
    j_pkt_set_srcid(pkt, src);
    return frame_of(pkt);
}

// The packet as the other end parses it off the wire, from `src`.
PacketPtr over_wire(j_packet* pkt, const uint8_t* src) {
    return parsed(wire_frame(pkt, src));
}

Bytes bytes_of(const uint8_t* p, size_t n) {
    return p != nullptr ? Bytes(p, p + n) : Bytes{};
}

Bytes bytes_of(const TupleRef& t) {
    if (!t)
        return {0xEE, 0xEE}; // no tuple: unlike any tuple's bytes below
    Bytes b = bytes_of(t.type, 2);
    b.push_back(static_cast<uint8_t>(t.len));
    const Bytes data = bytes_of(t.data, t.len);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The two views of one received part, from its frame and from the packet
// parsed from it, must tell the engine the same.
void expect_same_view(const PartView& a, const PartView& b) {
    EXPECT_EQ(bytes_of(a.src_id, 8), bytes_of(b.src_id, 8));
    EXPECT_EQ(bytes_of(a.location, PKT_LOCATION_LEN), bytes_of(b.location, PKT_LOCATION_LEN));
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.ack_seq, b.ack_seq);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(bytes_of(a.first), bytes_of(b.first));
    EXPECT_EQ(bytes_of(a.cac), bytes_of(b.cac));
    EXPECT_EQ(bytes_of(a.cad), bytes_of(b.cad));
    for (const uint8_t* type : {TYPE, ACL_TYPE_CAD, ACL_TYPE_CAC, ACL_TYPE_ACM})
        EXPECT_EQ(bytes_of(a.find(type)), bytes_of(b.find(type)));
}

// A part as the receive path takes it: straight from its frame. The view
// points into `frame`, which moves with the record.
struct Received {
    Bytes frame;
    PartView view;
};

Received from_frame(Bytes frame) {
    Received r{std::move(frame), {}};
    const auto request = _part_request(r.frame, RECEIVER_ID);
    EXPECT_TRUE(request.has_value()) << "a part to the receiver is taken from its bytes";
    if (request) {
        r.view = request->part;
        const PacketPtr pkt = parsed(r.frame);
        expect_same_view(r.view, _part_view(*pkt));
    }
    return r;
}

// A part (parsed off the wire) as the receive path takes it.
Received received(const j_packet& part) {
    return from_frame(frame_of(&part));
}

// The receiver's answer to a part, as its socket would build it: ACM, the
// part's CAC with is_ack set, the sender's ID as CAD, from the receiver.
PacketPtr answer_to(const PartView& part) {
    const TupleRef cac = part.cac;
    EXPECT_TRUE(cac && cac.len >= 2);
    const uint8_t echo[2] = {static_cast<uint8_t>(cac.data[0] | 1), cac.data[1]};
    PacketPtr ans(j_pkt_alloc());
    j_acl_add(ans.get(), ACL_TYPE_ACM, nullptr, 0, 0);
    j_acl_add(ans.get(), ACL_TYPE_CAC, echo, 2, 0);
    j_acl_add(ans.get(), ACL_TYPE_CAD, SENDER_ID, 8, 0);
    return over_wire(ans.get(), RECEIVER_ID);
}

struct SentPart {
    uint32_t at;
    uint8_t cac;
    uint8_t seq;
    Bytes data;
};

// What the wire does to the datagrams of one transfer.
enum class Loss {
    None,
    EveryAnswerLostOnce,
    LastAnswerLost,
    FirstPartRepeated,
    StrayMiddlePart,
    PartsReordered,
    PartnerSilent,
};

const char* name(Loss l) {
    switch (l) {
    case Loss::None:
        return "NoLoss";
    case Loss::EveryAnswerLostOnce:
        return "EveryAnswerLostOnce";
    case Loss::LastAnswerLost:
        return "LastAnswerLost";
    case Loss::FirstPartRepeated:
        return "FirstPartRepeated";
    case Loss::StrayMiddlePart:
        return "StrayMiddlePart";
    case Loss::PartsReordered:
        return "PartsReordered";
    case Loss::PartnerSilent:
        return "PartnerSilent";
    }
    return "?";
}

// How the receiver takes a part: from the packet parsed off the wire (as
// j_frag_append does), or from the frame's bytes (as the receive path does).
enum class Path { Packet, Bytes };

struct Row {
    size_t parts;
    Loss loss;
    Path path;
};

void PrintTo(const Row& r, std::ostream* os) {
    *os << r.parts << " parts, " << name(r.loss)
        << (r.path == Path::Bytes ? ", from bytes" : ", from packets");
}

// Bytes of a transfer of that many parts: full parts and a shorter last one
// (one byte for a single part, so that an empty transfer is covered apart).
uint32_t length_for(size_t parts) {
    return static_cast<uint32_t>((parts - 1) * FRAG_PART_SIZE + (parts % 3 == 0 ? 45 : 7));
}

class Wire {
  public:
    Wire(Loss loss, Path path) : loss_(loss), path_(path) {}

    uint32_t now = 100000;
    std::vector<SentPart> sent;
    std::vector<Bytes> delivered;
    std::vector<uint8_t> answered; // sequence bytes of the answers sent

    // Starts the send and runs until nothing more happens for a long time.
    void run(const Bytes& data) {
        total_parts_ = data.empty() ? 1 : (data.size() + FRAG_PART_SIZE - 1) / FRAG_PART_SIZE;
        Actions act;
        ASSERT_EQ(_frag_start_send(FD_SENDER, RECEIVER_ID, data.data(),
                                   static_cast<uint32_t>(data.size()), TYPE, TICKET, now, act),
                  0);
        carry_out(act);
        pump();
        // Time passes in steps just over ack_to, long after the end, so that
        // every time-out that could still fire does.
        for (int idle = 0; idle < 4 * BUDGET; ++idle) {
            now += ACK_TO + 1;
            Actions timers;
            _frag_time_passed(now, ACK_TO, timers);
            if (!timers.out.empty())
                idle = 0;
            carry_out(timers);
            // A part held back arrives after the resend that overtook it.
            if (held_) {
                queue_.push_back({true, std::move(*held_)});
                held_.reset();
            }
            pump();
        }
    }

  private:
    // A datagram on its way: a part to the receiver or an answer to the sender.
    struct InFlight {
        bool to_receiver;
        Bytes frame;
    };

    void pump() {
        while (!queue_.empty()) {
            InFlight f = std::move(queue_.front());
            queue_.pop_front();
            if (f.to_receiver)
                arrive(std::move(f.frame));
            else
                answer_arrives(*parsed(f.frame));
        }
    }

    void carry_out(Actions& act) {
        EXPECT_FALSE(act.deliver) << "only a part from the wire completes a transfer";
        for (FragAction& a : act.out) {
            if (a.kind == FragAction::Kind::SendPart) {
                EXPECT_EQ(a.fd, FD_SENDER);
                PacketPtr part = a.part_packet();
                ASSERT_TRUE(part);
                part_sent(*part);
            } else {
                EXPECT_EQ(a.fd, FD_RECEIVER);
                answer_sent(*a.request);
            }
        }
        act.out.clear();
    }

    void part_sent(j_packet& part) {
        j_acl_tuple* cac = nullptr;
        j_acl_tuple* data = nullptr;
        ASSERT_GE(j_acl_findfirst(&part, ACL_TYPE_CAC, &cac), 0);
        ASSERT_GE(j_acl_findfirst(&part, TYPE, &data), 0);
        sent.push_back({now, cac->acl_data[0], cac->acl_data[1],
                        Bytes(data->acl_data, data->acl_data + data->acl_len)});
        const size_t index = sent.size() - 1;
        if (loss_ == Loss::PartnerSilent)
            return;
        Bytes wire = wire_frame(&part, SENDER_ID);
        if (loss_ == Loss::PartsReordered && total_parts_ > 1 && index == 1) {
            // Part 1 is delayed past the sender's time-out: its resend
            // arrives first, the original right after.
            held_ = std::move(wire);
            return;
        }
        queue_.push_back({true, std::move(wire)});
        if (loss_ == Loss::FirstPartRepeated && index == 0)
            queue_.push_back({true, wire_frame(&part, SENDER_ID)});
        if (loss_ == Loss::StrayMiddlePart && index == total_parts_ / 2) {
            // A part from the same node with a sequence byte that fits no
            // step of the transfer.
            cac->acl_data[1] = static_cast<uint8_t>(cac->acl_data[1] + 3);
            queue_.push_back({true, wire_frame(&part, SENDER_ID)});
        }
    }

    // Bytes the receiving transfer from the sender holds (0: none under way).
    static uint64_t receiver_holds() {
        const j_frag* r = j_frag_get_frag(SENDER_ID);
        return r != nullptr && (r->state & FRAG_ROLEFLAG) == FRAG_RECEIVER ? r->current_position
                                                                           : 0;
    }

    // A part taken is answered in the same event, once; a part not taken is
    // answered only when it repeats the part taken last (its answer was
    // lost) or is a last part after the transfer was handed over, never when
    // it was refused.
    // The receiver takes the part from its frame or from the packet parsed
    // from it, as the row says.
    void arrive(Bytes frame) {
        const PacketPtr wire = parsed(frame);
        const Received by_bytes = path_ == Path::Bytes ? from_frame(std::move(frame)) : Received{};
        const PartView view = path_ == Path::Bytes ? by_bytes.view : _part_view(*wire);
        const j_acl_tuple* t = j_acl_first(wire.get());
        ASSERT_NE(t, nullptr);
        const Taken part{wire->j_ack_seq, Bytes(t->acl_data, t->acl_data + t->acl_len)};
        j_acl_tuple* cac = nullptr;
        ASSERT_GE(j_acl_findfirst(wire.get(), ACL_TYPE_CAC, &cac), 0);
        const bool late_last =
            j_frag_get_frag(SENDER_ID) == nullptr && cac->acl_data[0] == RAW_LAST;
        const uint64_t before = receiver_holds();
        Actions act;
        _frag_part_arrived(FD_RECEIVER, view, now, RecvLimits{}, act);
        const bool took = act.deliver != nullptr || receiver_holds() != before;
        const auto answers = std::count_if(act.out.begin(), act.out.end(), [](const FragAction& a) {
            return a.kind == FragAction::Kind::Answer;
        });
        if (took) {
            EXPECT_EQ(answers, 1) << "a part taken is answered once, seq " << int{part.seq};
            last_taken_ = part;
        } else if (answers != 0) {
            EXPECT_EQ(answers, 1);
            EXPECT_TRUE(late_last || (last_taken_ && *last_taken_ == part))
                << "a part not taken is answered only as a repeat, seq " << int{part.seq};
        }
        if (act.deliver) {
            j_acl_tuple* whole = j_acl_first(act.deliver.get());
            ASSERT_NE(whole, nullptr);
            delivered.emplace_back(whole->acl_data, whole->acl_data + whole->acl_len);
            act.deliver.reset();
        }
        carry_out(act);
    }

    void answer_sent(const PartView& part) {
        answered.push_back(part.ack_seq);
        // The sender's acknowledged bytes name the part in flight.
        const j_frag* s = j_frag_get_frag(RECEIVER_ID);
        ASSERT_NE(s, nullptr);
        const bool last = s->current_position + s->last_send_bytes == s->length;
        bool lose = false;
        if (loss_ == Loss::EveryAnswerLostOnce)
            lose = lost_once_.insert(s->current_position).second;
        if (loss_ == Loss::LastAnswerLost && last && !last_lost_) {
            last_lost_ = true;
            lose = true;
        }
        if (!lose)
            queue_.push_back({false, frame_of(answer_to(part).get())});
    }

    void answer_arrives(const j_packet& ans) {
        Actions act;
        _frag_answer_arrived(ans, now, act);
        carry_out(act);
    }

    struct Taken {
        uint8_t seq;
        Bytes data;
        bool operator==(const Taken&) const = default;
    };

    Loss loss_;
    Path path_;
    std::optional<Taken> last_taken_;
    size_t total_parts_ = 0;
    std::optional<Bytes> held_;
    bool last_lost_ = false;
    std::deque<InFlight> queue_;
    std::set<uint32_t> lost_once_;
};

class EngineOnly : public ::testing::Test {
  protected:
    void SetUp() override {
        budget = BUDGET;
        previous_ = _frag_set_io(FragIo{no_clock, no_part, no_send, fake_budget});
    }
    void TearDown() override {
        while (j_frag* f = TAILQ_FIRST(&j_allfrags))
            _frag_release(f);
        _frag_forget_completions();
        _frag_set_io(previous_);
    }
    FragIo previous_{};
};

class Transfers : public EngineOnly, public ::testing::WithParamInterface<Row> {};

TEST_P(Transfers, DeliveredOnceAndSentByTheRules) {
    const Row row = GetParam();
    const Bytes data = pattern(length_for(row.parts));
    Wire wire(row.loss, row.path);
    wire.run(data);
    const j_frag* sender = j_frag_get_frag(RECEIVER_ID);
    ASSERT_NE(sender, nullptr);

    if (row.loss == Loss::PartnerSilent) {
        // The first part, then BUDGET resends, each ack_to after the one
        // before; then the send is given up at the next time-out.
        EXPECT_TRUE(wire.delivered.empty());
        ASSERT_EQ(wire.sent.size(), static_cast<size_t>(1 + BUDGET));
        for (size_t i = 1; i < wire.sent.size(); ++i) {
            EXPECT_EQ(wire.sent[i].seq, 0);
            EXPECT_GT(wire.sent[i].at - wire.sent[i - 1].at, ACK_TO);
        }
        EXPECT_EQ(sender->state & FRAG_STATEFLAG, FRAG_ABORTED);
        return;
    }

    // Exactly once, byte-exact; the send stays FINISHED however long time
    // passes after it.
    ASSERT_EQ(wire.delivered.size(), 1u);
    EXPECT_EQ(wire.delivered[0], data);
    EXPECT_EQ(sender->state & FRAG_STATEFLAG, FRAG_FINISHED);
    EXPECT_EQ(sender->current_position, data.size());
    // The receiving transfer is gone once handed over.
    EXPECT_EQ(j_frag_get_frag(SENDER_ID), nullptr);

    // Every part in order of first sending: sequence i mod 256, CAC type
    // LAST only on the last, the data cut in order.
    Bytes joined;
    size_t next = 0;
    size_t resends = 0;
    for (size_t i = 0; i < wire.sent.size(); ++i) {
        const SentPart& p = wire.sent[i];
        if (next > 0 && p.seq == static_cast<uint8_t>(next - 1)) {
            // A resend: the same part again, only after ack_to.
            ++resends;
            EXPECT_GT(p.at - wire.sent[i - 1].at, ACK_TO) << "part " << i;
            continue;
        }
        ASSERT_EQ(p.seq, static_cast<uint8_t>(next)) << "part " << i;
        EXPECT_EQ(p.cac, next + 1 == row.parts ? RAW_LAST : RAW_FRAGMENT) << "part " << i;
        joined.insert(joined.end(), p.data.begin(), p.data.end());
        ++next;
    }
    EXPECT_EQ(next, row.parts);
    EXPECT_EQ(joined, data);

    size_t expected_resends = 0;
    switch (row.loss) {
    case Loss::EveryAnswerLostOnce:
        expected_resends = row.parts;
        break;
    case Loss::LastAnswerLost:
        expected_resends = 1;
        break;
    case Loss::PartsReordered:
        expected_resends = row.parts > 1 ? 1 : 0;
        break;
    default:
        break;
    }
    EXPECT_EQ(resends, expected_resends);
    EXPECT_EQ(static_cast<size_t>(_transfer(sender).resent), expected_resends);
}

std::vector<Row> rows() {
    std::vector<Row> out;
    for (size_t parts : {1, 2, 56, 255, 256, 257, 512, 513})
        for (Loss loss :
             {Loss::None, Loss::EveryAnswerLostOnce, Loss::LastAnswerLost, Loss::FirstPartRepeated,
              Loss::StrayMiddlePart, Loss::PartsReordered, Loss::PartnerSilent})
            for (Path path : {Path::Packet, Path::Bytes})
                out.push_back({parts, loss, path});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, Transfers, ::testing::ValuesIn(rows()), [](const auto& info) {
    return "parts" + std::to_string(info.param.parts) + "_" + name(info.param.loss) +
           (info.param.path == Path::Bytes ? "_Bytes" : "_Packet");
});

// A part as the receiver gets it off the wire.
PacketPtr part_from(const uint8_t* src, const Bytes& data, uint8_t cac0, uint8_t seq) {
    PacketPtr pkt(j_pkt_alloc());
    const uint8_t cac[2] = {cac0, seq};
    j_acl_add(pkt.get(), TYPE, data.data(), data.size(), 0);
    j_acl_add(pkt.get(), ACL_TYPE_CAD, RECEIVER_ID, 8, 0);
    j_acl_add(pkt.get(), ACL_TYPE_CAC, cac, 2, 0);
    return over_wire(pkt.get(), src);
}

// A one-part transfer from the sender as the receiver gets it off the wire.
PacketPtr one_part(const Bytes& data, uint8_t seq = 0) {
    return part_from(SENDER_ID, data, RAW_LAST, seq);
}

// What the receiver does with one arriving part: answered? delivered?
struct Outcome {
    bool answered;
    bool delivered;
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << (o.answered ? "answered" : "not answered") << ", "
        << (o.delivered ? "delivered" : "not delivered");
}

Outcome receive(const j_packet& part, uint32_t now, const RecvLimits& limits = {},
                int* given_up = nullptr) {
    Actions act;
    const Received r = received(part);
    EXPECT_EQ(_frag_part_arrived(FD_RECEIVER, r.view, now, limits, act), 0);
    if (given_up != nullptr)
        *given_up += act.given_up;
    return {act.out.size() == 1 && act.out[0].kind == FragAction::Kind::Answer,
            static_cast<bool>(act.deliver)};
}

// A repeat and a new one-part transfer look alike on the wire; a part equal
// to the last completed one from that node (sequence byte and content)
// within the repeat window is taken for a repeat.
TEST_F(EngineOnly, CompletionMemoryTellsRepeatsFromNewTransfers) {
    const uint32_t t0 = 50000;
    const uint32_t t1 = t0 + FRAG_REPEAT_WINDOW_MS;
    const Outcome fresh{true, true};
    const Outcome repeat{true, false};
    EXPECT_EQ(receive(*one_part({1, 2, 3}), t0), fresh);
    EXPECT_EQ(receive(*one_part({1, 2, 3}), t0 + 200), repeat);
    EXPECT_EQ(receive(*one_part({1, 2, 3}), t1), repeat);
    // Other content, or an empty transfer, is a new transfer at once.
    EXPECT_EQ(receive(*one_part({1, 2, 4}), t1 + 1), fresh);
    EXPECT_EQ(receive(*one_part({}), t1 + 100), fresh);
    EXPECT_EQ(receive(*one_part({}), t1 + 200), repeat);
    // Once the window has passed, the same content is a new transfer.
    EXPECT_EQ(receive(*one_part({}), t1 + 101 + FRAG_REPEAT_WINDOW_MS), fresh);
    // The window outlasts a default sender's whole retry time.
    static_assert(FRAG_REPEAT_WINDOW_MS > SOCKET_DEFAULT_RETRIES * SOCKET_DEFAULT_TIMEOUT_MS);
}

// What arrives with one part: answered? and the data delivered, if any.
struct Arrival {
    bool answered;
    std::optional<Bytes> delivered;
};

Arrival arrive(const j_packet& part, uint32_t now) {
    Actions act;
    const Received r = received(part);
    EXPECT_EQ(_frag_part_arrived(FD_RECEIVER, r.view, now, RecvLimits{}, act), 0);
    Arrival a{act.out.size() == 1 && act.out[0].kind == FragAction::Kind::Answer, std::nullopt};
    if (act.deliver) {
        const j_acl_tuple* t = j_acl_first(act.deliver.get());
        a.delivered = Bytes(t->acl_data, t->acl_data + t->acl_len);
    }
    return a;
}

Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A copy of a transfer's first part that arrives after the transfer was
// handed over (held up on the way) looks like the first part of a new
// transfer with the same first bytes, and starts one; refusing it would
// refuse such a transfer. The next transfer from that node is delivered as
// it was sent all the same, whether its first part equals the late copy or
// not.
TEST_F(EngineOnly, LateCopyOfAFirstPartNeverJoinsTheNextTransfer) {
    const Bytes a0 = pattern(45);
    const Bytes a1 = {1, 2, 3, 4, 5, 6, 7};
    Bytes other = a0;
    other[0] ^= 0xFF;
    const Bytes b1 = {9, 9, 9};
    for (const Bytes& b0 : {other, a0}) {
        SCOPED_TRACE(b0 == a0 ? "same first part" : "another first part");
        const uint32_t t = 9000;
        EXPECT_FALSE(arrive(*part_from(SENDER_ID, a0, RAW_FRAGMENT, 0), t).delivered);
        EXPECT_EQ(arrive(*part_from(SENDER_ID, a1, RAW_LAST, 1), t + 5).delivered, joined(a0, a1));
        // The late copy: taken as a new first part, nothing delivered.
        const Arrival late = arrive(*part_from(SENDER_ID, a0, RAW_FRAGMENT, 0), t + 10);
        EXPECT_TRUE(late.answered);
        EXPECT_FALSE(late.delivered);
        // The next transfer, its first part taken whatever the late copy left.
        EXPECT_TRUE(arrive(*part_from(SENDER_ID, b0, RAW_FRAGMENT, 0), t + 20).answered);
        EXPECT_EQ(arrive(*part_from(SENDER_ID, b1, RAW_LAST, 1), t + 25).delivered, joined(b0, b1));
        EXPECT_EQ(j_frag_get_frag(SENDER_ID), nullptr);
        _frag_forget_completions();
    }
    // A late copy that nothing follows is given up as any silent transfer.
    EXPECT_FALSE(arrive(*part_from(SENDER_ID, a0, RAW_FRAGMENT, 0), 20000).delivered);
    Actions timers;
    _frag_time_passed(20000 + BUDGET * (ACK_TO + FRAG_RECEIVER_GRACE_MS) + 1, ACK_TO, timers);
    EXPECT_EQ(j_frag_get_status(SENDER_ID, FRAG_STATEFLAG), FRAG_ABORTED);
}

// Only a byte-for-byte repeat of the part taken last is answered again; a
// part with its sequence byte and other bytes is nobody's repeat.
TEST_F(EngineOnly, OnlyAnExactRepeatOfThePreviousPartIsAnswered) {
    const Bytes p0 = pattern(45);
    const Bytes p1(45, 0x11);
    Bytes forged = p1;
    forged[44] ^= 1;
    EXPECT_TRUE(arrive(*part_from(SENDER_ID, p0, RAW_FRAGMENT, 0), 1000).answered);
    EXPECT_TRUE(arrive(*part_from(SENDER_ID, p1, RAW_FRAGMENT, 1), 1010).answered);
    EXPECT_FALSE(arrive(*part_from(SENDER_ID, forged, RAW_FRAGMENT, 1), 1020).answered);
    EXPECT_TRUE(arrive(*part_from(SENDER_ID, p1, RAW_FRAGMENT, 1), 1030).answered);
    EXPECT_EQ(arrive(*part_from(SENDER_ID, {7}, RAW_LAST, 2), 1040).delivered,
              joined(joined(p0, p1), {7}));
}

// A transfer that would grow past the socket's size limit is given up at the
// part that passes it (not taken, not answered), as a time-out would, and
// counted; one that ends exactly at the limit is delivered.
TEST_F(EngineOnly, SizeLimitGivesUpTheTransferThatPassesIt) {
    const RecvLimits limits{100, FRAG_DEFAULT_MAX_TRANSFERS};
    const Bytes full = pattern(45);
    int given_up = 0;
    const Outcome taken{true, false};
    const Outcome refused{false, false};
    EXPECT_EQ(receive(*part_from(SENDER_ID, full, RAW_FRAGMENT, 0), 1000, limits, &given_up),
              taken);
    EXPECT_EQ(receive(*part_from(SENDER_ID, full, RAW_FRAGMENT, 1), 1010, limits, &given_up),
              taken);
    EXPECT_EQ(receive(*part_from(SENDER_ID, full, RAW_LAST, 2), 1020, limits, &given_up), refused);
    EXPECT_EQ(given_up, 1);
    EXPECT_EQ(j_frag_get_status(SENDER_ID, FRAG_STATEFLAG), FRAG_ABORTED);
    // Its further parts are strays now: nothing is taken or answered.
    EXPECT_EQ(receive(*part_from(SENDER_ID, full, RAW_FRAGMENT, 2), 1030, limits, &given_up),
              refused);
    EXPECT_EQ(given_up, 1);

    // Exactly the limit from another node: delivered.
    EXPECT_EQ(receive(*part_from(RECEIVER_ID, full, RAW_FRAGMENT, 0), 2000, limits), taken);
    EXPECT_EQ(receive(*part_from(RECEIVER_ID, full, RAW_FRAGMENT, 1), 2010, limits), taken);
    EXPECT_EQ(receive(*part_from(RECEIVER_ID, pattern(10), RAW_LAST, 2), 2020, limits),
              (Outcome{true, true}));
    // A first part alone beyond the limit starts nothing.
    const RecvLimits tiny{20, FRAG_DEFAULT_MAX_TRANSFERS};
    const uint8_t third[8] = {1, 1, 10, 0, 0, 3, 0, 3};
    EXPECT_EQ(receive(*part_from(third, full, RAW_FRAGMENT, 0), 3000, tiny, &given_up), refused);
    EXPECT_EQ(given_up, 2);
    EXPECT_EQ(j_frag_get_frag(third), nullptr);
}

// At the limit of transfers under way, a new first part gives up the one
// idle longest; the others go on.
TEST_F(EngineOnly, TransferLimitGivesUpTheOneIdleLongest) {
    const RecvLimits limits{FRAG_DEFAULT_MAX_SIZE, 2};
    const uint8_t node[3][8] = {
        {1, 1, 0, 0, 0, 0, 0, 1}, {1, 1, 0, 0, 0, 0, 0, 2}, {1, 1, 0, 0, 0, 0, 0, 3}};
    const Bytes full = pattern(45);
    int given_up = 0;
    receive(*part_from(node[0], full, RAW_FRAGMENT, 0), 1000, limits, &given_up);
    receive(*part_from(node[1], full, RAW_FRAGMENT, 0), 1010, limits, &given_up);
    // node 0 moves on, so node 1 is now the one idle longest.
    receive(*part_from(node[0], full, RAW_FRAGMENT, 1), 1020, limits, &given_up);
    EXPECT_EQ(given_up, 0);
    receive(*part_from(node[2], full, RAW_FRAGMENT, 0), 1030, limits, &given_up);
    EXPECT_EQ(given_up, 1);
    EXPECT_EQ(j_frag_get_status(node[1], FRAG_STATEFLAG), FRAG_ABORTED);
    EXPECT_EQ(j_frag_get_status(node[0], FRAG_STATEFLAG), FRAG_ACTIVE);
    EXPECT_EQ(j_frag_get_status(node[2], FRAG_STATEFLAG), FRAG_ACTIVE);
    EXPECT_EQ(receive(*part_from(node[0], pattern(3), RAW_LAST, 2), 1040, limits),
              (Outcome{true, true}));
}

// A finished send is never timed again, so it never turns ABORTED however
// few retries it had left.
TEST_F(EngineOnly, FinishedSendIsNeverTimedAgain) {
    for (const int retries : {0, 1, 3}) {
        SCOPED_TRACE("ack_retry " + std::to_string(retries));
        budget = retries;
        uint32_t now = 7000;
        const Bytes data = pattern(30);
        Actions act;
        ASSERT_EQ(_frag_start_send(FD_SENDER, RECEIVER_ID, data.data(), 30, TYPE, TICKET, now, act),
                  0);
        ASSERT_EQ(act.out.size(), 1u);
        const Received part = received(*over_wire(act.out[0].part_packet().get(), SENDER_ID));
        // Every retry is used up before the answer comes.
        for (int i = 0; i < retries; ++i) {
            now += ACK_TO + 1;
            Actions timers;
            _frag_time_passed(now, ACK_TO, timers);
            ASSERT_EQ(timers.out.size(), 1u) << "resend " << i;
        }
        Actions done;
        _frag_answer_arrived(*answer_to(part.view), now, done);
        EXPECT_TRUE(done.out.empty());
        ASSERT_EQ(j_socket_get_send_status(TICKET), FRAG_FINISHED);
        for (int i = 0; i < 2 * BUDGET; ++i) {
            now += ACK_TO + 1;
            Actions timers;
            _frag_time_passed(now, ACK_TO, timers);
            EXPECT_TRUE(timers.out.empty());
        }
        EXPECT_EQ(j_socket_get_send_status(TICKET), FRAG_FINISHED);
        j_socket_delete_send_context(TICKET);
    }
}

// Many nodes at once: the engine finds every transfer by its partner and
// times exactly the transfers that are due, whatever their number, their
// order of activity and their retry budgets. Each step is checked against
// the rules applied to every transfer one by one.
class ManyNodes : public EngineOnly {
  protected:
    static std::array<uint8_t, 8> node(uint32_t n) {
        return {1,
                1,
                7,
                7,
                static_cast<uint8_t>(n >> 24),
                static_cast<uint8_t>(n >> 16),
                static_cast<uint8_t>(n >> 8),
                static_cast<uint8_t>(n)};
    }
    // A first part from node n (a transfer with more parts to come).
    static void open_from(uint32_t n, uint32_t now) {
        const auto id = node(n);
        Actions act;
        const RecvLimits unlimited{FRAG_DEFAULT_MAX_SIZE, 1 << 20};
        ASSERT_EQ(
            _frag_part_arrived(FD_RECEIVER,
                               received(*part_from(id.data(), pattern(45), RAW_FRAGMENT, 0)).view,
                               now, unlimited, act),
            0);
        ASSERT_NE(j_frag_get_frag(id.data()), nullptr);
    }
    static size_t listed_count() {
        size_t n = 0;
        for (const j_frag* f = TAILQ_FIRST(&j_allfrags); f != nullptr; f = TAILQ_NEXT(f, entries))
            ++n;
        return n;
    }
    static uint16_t state(uint32_t n) {
        const auto id = node(n);
        const j_frag* f = j_frag_get_frag(id.data());
        return f != nullptr ? (f->state & FRAG_STATEFLAG) : 0xFFFF;
    }
};

TEST_F(ManyNodes, EveryTransferIsFoundByItsPartnerAfterOthersLeave) {
    constexpr uint32_t NODES = 5000;
    std::vector<bool> listed(NODES, false);
    uint32_t now = 1000;
    for (uint32_t n = 0; n < NODES; ++n) {
        open_from(n * 2654435761u, now);
        listed[n] = true;
    }
    // Every third leaves, then every fifth of those left comes back.
    for (uint32_t n = 0; n < NODES; n += 3) {
        const auto id = node(n * 2654435761u);
        _frag_release(j_frag_get_frag(id.data()));
        listed[n] = false;
    }
    for (uint32_t n = 0; n < NODES; n += 15) {
        open_from(n * 2654435761u, ++now);
        listed[n] = true;
    }
    const size_t in_list = listed_count();
    size_t expected = 0;
    for (uint32_t n = 0; n < NODES; ++n) {
        const auto id = node(n * 2654435761u);
        const j_frag* found = j_frag_get_frag(id.data());
        if (!listed[n]) {
            EXPECT_EQ(found, nullptr) << n;
            continue;
        }
        ++expected;
        ASSERT_NE(found, nullptr) << n;
        EXPECT_EQ(0, std::memcmp(found->partner_address, id.data(), 8)) << n;
    }
    EXPECT_EQ(in_list, expected);
}

// The completion memory holds the last 1 024 transfers handed over, one per
// node: of more, the oldest are forgotten, and a node that completes again
// is remembered by its latest transfer only.
TEST_F(ManyNodes, CompletionMemoryKeepsTheLatestPerNodeAndForgetsTheOldest) {
    constexpr uint32_t NODES = 1100;
    constexpr uint32_t KEPT = 1024;
    const uint32_t t = 30000;
    auto one_part_from = [](uint32_t n, uint8_t fill) {
        const auto id = node(n);
        return part_from(id.data(), Bytes(3, fill), RAW_LAST, 0);
    };
    for (uint32_t n = 0; n < NODES; ++n)
        ASSERT_TRUE(receive(*one_part_from(n, 1), t).delivered) << n;
    // Node NODES - 1 completes again with other data: its first memory goes.
    ASSERT_TRUE(receive(*one_part_from(NODES - 1, 2), t).delivered);
    // Newest first, as a forgotten node's transfer is remembered anew.
    for (uint32_t n = NODES; n-- > 0;) {
        // The oldest were forgotten (one more for the repeated node).
        const bool remembered = n >= NODES - KEPT + 1;
        EXPECT_EQ(receive(*one_part_from(n, n == NODES - 1 ? 2 : 1), t + 10).delivered, !remembered)
            << n;
    }
}

TEST_F(ManyNodes, TimerPassGivesUpExactlyTheSilentReceivers) {
    // Receivers with budgets 2 and 5, opened at staggered times, some of
    // them moving on later; the pass at each step must give up those silent
    // for retries x (ack_to + grace) and no other.
    struct Model {
        uint32_t last;
        int retries;
    };
    std::vector<Model> model;
    uint32_t now = 20000;
    for (uint32_t n = 0; n < 600; ++n) {
        budget = n % 3 == 0 ? 5 : 2;
        now += n % 7;
        open_from(n, now);
        model.push_back({now, budget});
    }
    budget = BUDGET;
    // Some move on with their next part, after the others.
    for (uint32_t n = 0; n < 600; n += 4) {
        now += 1;
        const auto id = node(n);
        Actions act;
        ASSERT_EQ(
            _frag_part_arrived(FD_RECEIVER,
                               received(*part_from(id.data(), pattern(45), RAW_FRAGMENT, 1)).view,
                               now, RecvLimits{}, act),
            0);
        model[n] = {now, BUDGET};
    }
    for (uint32_t step = 0; step < 40; ++step) {
        now += 97;
        Actions act;
        _frag_time_passed(now, ACK_TO, act);
        EXPECT_TRUE(act.out.empty());
        for (uint32_t n = 0; n < model.size(); ++n) {
            const uint64_t wait = static_cast<uint64_t>(model[n].retries) * (ACK_TO + 13);
            const bool due = static_cast<uint64_t>(now - model[n].last) > wait;
            // Given-up receivers beyond the most recent few are released.
            const uint16_t st = state(n);
            if (due)
                EXPECT_TRUE(st == FRAG_ABORTED || st == 0xFFFF) << "node " << n << " at " << now;
            else
                EXPECT_EQ(st, FRAG_ACTIVE) << "node " << n << " at " << now;
        }
    }
    // In the end only the most recently given up are still listed.
    EXPECT_EQ(listed_count(), static_cast<size_t>(FRAG_MAX_GIVEN_UP_RECEIVERS));
}

// Sends are resent when their own part has waited ack_to, in any order of
// their activity, and only those.
TEST_F(ManyNodes, TimerPassResendsOnlyTheSendsThatAreDue) {
    constexpr uint32_t SENDS = 300;
    uint32_t now = 5000;
    std::vector<uint32_t> last(SENDS);
    const Bytes data = pattern(100);
    for (uint32_t n = 0; n < SENDS; ++n) {
        now += n % 5;
        const auto id = node(100000 + n);
        Actions act;
        ASSERT_EQ(_frag_start_send(FD_SENDER, id.data(), data.data(), 100, TYPE,
                                   static_cast<int>(1000 + n), now, act),
                  0);
        last[n] = now;
    }
    for (uint32_t step = 0; step < 30; ++step) {
        now += 37;
        Actions act;
        _frag_time_passed(now, ACK_TO, act);
        std::set<uint32_t> resent;
        for (const FragAction& a : act.out) {
            ASSERT_EQ(a.kind, FragAction::Kind::SendPart);
            j_acl_tuple* cad = nullptr;
            const PacketPtr part = a.part_packet();
            ASSERT_GE(j_acl_findfirst(part.get(), ACL_TYPE_CAD, &cad), 0);
            const uint32_t n =
                ((uint32_t{cad->acl_data[4]} << 24) | (uint32_t{cad->acl_data[5]} << 16) |
                 (uint32_t{cad->acl_data[6]} << 8) | cad->acl_data[7]) -
                100000;
            EXPECT_TRUE(resent.insert(n).second) << "sent twice in one pass: " << n;
        }
        for (uint32_t n = 0; n < SENDS; ++n) {
            const bool due = now - last[n] > ACK_TO;
            EXPECT_EQ(resent.count(n) == 1, due) << "send " << n << " at " << now;
            if (due)
                last[n] = now;
        }
    }
    for (uint32_t n = 0; n < SENDS; ++n)
        j_socket_delete_send_context(static_cast<int>(1000 + n));
}

} // namespace
