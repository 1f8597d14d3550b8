// SPDX-License-Identifier: MIT
// jorvanel_simnode: a simulated jorvanel, so that the programs can be tried
// without hardware. It listens on the device port, answers acknowledged
// requests, replies to the requests that reach it with a packet of readings
// of its own, can keep what it receives in a store, and prints one line per
// packet.
//
// Only requests are answered: packets addressed to this node, and broadcasts
// that are neither readings nor answers. Its own packets and other nodes'
// readings are not, so two simulated nodes that hear each other (shared
// ports, or one on each side of a tunnel) answer a call once each instead of
// answering each other without end.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>

#include <libjorvanel/db.h>
#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

#include "tool_common.h"

namespace jorvanel::tools {
namespace {

constexpr uint16_t DEFAULT_PORT = 5556;
// Longest wait for a call in one pass; it bounds how long the node takes to
// notice a signal.
constexpr uint16_t RECV_WAIT_MS = 200;
// Node ID text: eight values of up to three digits, seven dots, terminator.
constexpr std::size_t ID_TEXT_MAX = 32;

volatile std::sig_atomic_t stop = 0;

extern "C" void on_signal(int) {
    stop = 1;
}

struct Settings {
    uint16_t port = DEFAULT_PORT;
    uint16_t answer_port = 0; // 0: port - 1
    const char* id = nullptr;
    const char* dbid = nullptr;
    bool quiet = false;
};

void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: jorvanel_simnode [-p port] [-o answer port] [-i node ID] [-d database id] "
                 "[-q]\n"
                 "A simulated jorvanel: it answers the calls that reach its port with a packet\n"
                 "of readings (tuples tmp, hum, cnt), acknowledges acknowledged calls, and\n"
                 "prints one line per packet. Calls are packets addressed to its node ID and\n"
                 "broadcasts without readings; its own packets, answers and other nodes'\n"
                 "readings are not answered. It ends on SIGINT or SIGTERM.\n"
                 "\n"
                 "-p port          port to listen on, default: %d\n"
                 "-o port          port the replies are sent to, default (or 0): (port-1)\n"
                 "-i id            node ID, eight dotted bytes or the short form a.b.c.d\n"
                 "                 (1.1.1.1.a.b.c.d); default: the library's own\n"
                 "-d database id   keep every packet received in this store,\n"
                 "                 e.g. csv:///tmp/node.csv\n"
                 "-q               print nothing but errors\n"
                 "-h, --help       this text\n",
                 DEFAULT_PORT);
}

[[noreturn]] void usage_error() {
    print_usage(stderr);
    std::exit(1);
}

// A port option's value; anything else is a usage error naming the option.
uint16_t port_or_usage(char option, const char* text, ZeroPort zero) {
    const auto port = port_option(option, text, zero);
    if (!port)
        usage_error();
    return *port;
}

Settings parse_commandline_args(int argc, char** argv) {
    const auto long_options = help_long_options();
    Settings s;
    int c;
    while ((c = getopt_long(argc, argv, "p:o:i:d:qh", long_options.data(), nullptr)) != -1) {
        switch (c) {
        case 'p':
            s.port = port_or_usage('p', optarg, ZeroPort::Refused);
            break;
        case 'o':
            s.answer_port = port_or_usage('o', optarg, ZeroPort::Allowed);
            break;
        case 'i':
            s.id = optarg;
            break;
        case 'd':
            s.dbid = optarg;
            break;
        case 'q':
            s.quiet = true;
            break;
        case 'h':
            print_usage(stdout);
            std::exit(0);
        default:
            usage_error();
        }
    }
    if (optind < argc)
        usage_error();
    if (s.answer_port == 0)
        s.answer_port = static_cast<uint16_t>(s.port - 1);
    return s;
}

// The readings a node reports: made up, but different per node and call so
// that replies can be told apart.
struct Readings {
    uint16_t temperature; // tenths of a degree Celsius
    uint8_t humidity;     // percent
    uint16_t count;       // calls answered so far, this one included
};

Readings make_readings(const uint8_t* id, uint16_t count) {
    return {static_cast<uint16_t>(180 + (id[7] * 7 + count) % 80),
            static_cast<uint8_t>(35 + (id[6] + id[7] + 3 * count) % 30), count};
}

j_packet* build_reply(const Readings& r) {
    j_packet* reply = j_pkt_alloc();
    if (reply == nullptr)
        return nullptr;
    const uint8_t tmp[2] = {static_cast<uint8_t>(r.temperature >> 8),
                            static_cast<uint8_t>(r.temperature & 0xFF)};
    const uint8_t hum[1] = {r.humidity};
    const uint8_t cnt[2] = {static_cast<uint8_t>(r.count >> 8),
                            static_cast<uint8_t>(r.count & 0xFF)};
    if (j_acl_add_str(reply, "tmp", tmp, sizeof tmp, 0) < 0 ||
        j_acl_add_str(reply, "hum", hum, sizeof hum, 0) < 0 ||
        j_acl_add_str(reply, "cnt", cnt, sizeof cnt, 0) < 0) {
        j_pkt_free(reply);
        return nullptr;
    }
    return reply;
}

bool has_tuple(const j_packet* p, const char* type) {
    j_acl_tuple* t = nullptr;
    return j_acl_findfirst_str(p, type, &t) >= 0 && t != nullptr;
}

// The tuple types of a node's readings, as build_reply makes them.
constexpr const char* READING_TYPES[] = {"tmp", "hum", "cnt"};

bool is_reading(const j_packet* p) {
    for (const char* type : READING_TYPES) {
        if (has_tuple(p, type))
            return true;
    }
    return false;
}

// What a received packet is to this node.
enum class Kind {
    Request,  // addressed to it, or a broadcast call: answered
    Own,      // sent by this node (heard back on a shared port)
    Answer,   // an acknowledgement answer
    Reading,  // another node's readings, broadcast
    Elsewhere // addressed to another node (kept only with a receive-all socket)
};

Kind classify(const j_packet* p, const uint8_t* own_id) {
    if (std::memcmp(p->j_src_id, own_id, PKT_ID_LEN) == 0)
        return Kind::Own;
    if (has_tuple(p, "ACM"))
        return Kind::Answer;
    j_acl_tuple* cad = nullptr;
    if (j_acl_findfirst_str(p, "CAD", &cad) >= 0 && cad != nullptr) {
        // Addressed: a request to this node whatever it carries.
        const bool to_me =
            cad->acl_len == PKT_ID_LEN && std::memcmp(cad->acl_data, own_id, PKT_ID_LEN) == 0;
        return to_me ? Kind::Request : Kind::Elsewhere;
    }
    return is_reading(p) ? Kind::Reading : Kind::Request;
}

const char* kind_note(Kind kind) {
    switch (kind) {
    case Kind::Request:
        return "";
    case Kind::Own:
        return ", own packet, not answered";
    case Kind::Answer:
        return ", an answer, not answered";
    case Kind::Reading:
        return ", readings, not answered";
    case Kind::Elsewhere:
        return ", for another node, not answered";
    }
    return "";
}

class SimNode {
  public:
    explicit SimNode(const Settings& s) : settings_(s) {}
    ~SimNode();
    SimNode(const SimNode&) = delete;
    SimNode& operator=(const SimNode&) = delete;

    bool open();
    void run();

  private:
    void handle(j_packet* p);

    Settings settings_;
    int fd_in_ = -1;
    int fd_out_ = -1;
    j_db* db_ = nullptr;
    uint16_t answered_ = 0;
    char id_text_[ID_TEXT_MAX] = {};
};

SimNode::~SimNode() {
    if (fd_out_ >= 0)
        j_socket_close(fd_out_);
    if (fd_in_ >= 0)
        j_socket_close(fd_in_);
    if (db_ != nullptr)
        j_db_close(db_);
}

bool SimNode::open() {
    fd_in_ = j_socket_open(0, 0, settings_.port);
    fd_out_ = j_socket_open(0, 0, settings_.answer_port);
    if (fd_in_ < 0 || fd_out_ < 0) {
        std::fprintf(stderr, "simnode: cannot open the sockets: %s\n", j_util_strerr(errno));
        return false;
    }
    if (settings_.id != nullptr && (j_socket_set_id_str(fd_in_, settings_.id) < 0 ||
                                    j_socket_set_id_str(fd_out_, settings_.id) < 0)) {
        std::fprintf(stderr, "simnode: %s is not a node ID\n", settings_.id);
        return false;
    }
    // Requests are answered through the reply socket; repeats of a packet
    // (one copy per destination of the caller) are dropped, and so are
    // packets addressed to other nodes.
    j_socket_set_option(fd_in_, SOCKET_AUTOACK | SOCKET_DUPFILTER, 1);
    j_socket_set_option(fd_in_, SOCKET_BLOCKING, 0);
    if (j_socket_select(fd_in_, 0) < 0) {
        std::fprintf(stderr, "simnode: cannot listen on port %u: %s\n", settings_.port,
                     j_util_strerr(errno));
        return false;
    }
    if (settings_.dbid != nullptr) {
        db_ = j_db_open(settings_.dbid);
        if (db_ == nullptr) {
            std::fprintf(stderr, "simnode: cannot open the store %s\n", settings_.dbid);
            return false;
        }
    }
    const uint8_t* id = j_socket_get_id(fd_in_);
    std::snprintf(id_text_, sizeof id_text_, "%u.%u.%u.%u.%u.%u.%u.%u", id[0], id[1], id[2], id[3],
                  id[4], id[5], id[6], id[7]);
    if (!settings_.quiet)
        std::printf("node %s: listening on port %u, replies to port %u\n", id_text_, settings_.port,
                    settings_.answer_port);
    return true;
}

void SimNode::run() {
    while (stop == 0) {
        if (j_socket_select(fd_in_, RECV_WAIT_MS) <= 0)
            continue;
        j_packet* p = j_socket_recv(fd_in_, fd_out_);
        if (p == nullptr)
            continue;
        handle(p);
        j_pkt_free(p);
    }
    if (!settings_.quiet)
        std::printf("node %s: stopped after %u calls\n", id_text_, answered_);
}

void SimNode::handle(j_packet* p) {
    char from[ID_TEXT_MAX];
    j_pkt_get_srcid_str(p, from, sizeof from);
    const bool acked = j_pkt_get_ack(p) > 0;
    const bool addressed = has_tuple(p, "CAD");
    const Kind kind = classify(p, j_socket_get_id(fd_in_));
    if (db_ != nullptr && j_db_add(db_, p, std::time(nullptr)) < 0)
        std::fprintf(stderr, "simnode: packet not stored\n");
    bool replied = false;
    if (kind == Kind::Request) {
        const Readings r = make_readings(j_socket_get_id(fd_in_), ++answered_);
        j_packet* reply = build_reply(r);
        replied = reply != nullptr && j_socket_send(fd_out_, reply) > 0;
        j_pkt_free(reply);
    }
    if (!settings_.quiet)
        std::printf("node %s: packet from %s seq %u, %zu tuples, %s%s%s%s\n", id_text_, from,
                    j_pkt_get_seq(p), p->j_acl_count, addressed ? "addressed" : "broadcast",
                    acked ? ", acknowledged" : "", replied ? ", replied" : "", kind_note(kind));
}

} // namespace
} // namespace jorvanel::tools

int main(int argc, char** argv) {
    using namespace jorvanel::tools;
    line_buffered_stdout();
    const Settings settings = parse_commandline_args(argc, argv);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    SimNode node(settings);
    if (!node.open())
        return 1;
    node.run();
    return 0;
}
