// SPDX-License-Identifier: MIT
// Helper processes for the flood and fault tests, one per role:
//
//   flood-recv PORT ANSWER_PORT WARMUP SECONDS SETTLE_MS
//       A node that receives with the library (automatic answers, duplicate
//       filter and fragmentation on, non-blocking, waiting with select) until
//       the end marker or the time limit, then goes on receiving for
//       SETTLE_MS (so that transfer time-outs run). Counts the good packets
//       delivered, duplicates and damaged ones, and reports the heap in use
//       and the resident size after WARMUP good packets and at the end, and
//       the kernel's drop count for its socket.
//
//   frag-send OUT_PORT IN_PORT DEST_ID COUNT SIZE SEED TIMEOUT_MS
//       Sends COUNT buffers of SIZE pseudo-random bytes (from SEED) one after
//       another as fragmented transfers to DEST_ID, keeping the receive loop
//       going until each is finished or given up.
//
//   frag-recv IN_PORT OUT_PORT MY_ID COUNT TIMEOUT_MS LINGER_MS
//       Receives transfers and prints each delivered packet's data in hex;
//       after COUNT deliveries it goes on receiving for LINGER_MS, so that a
//       late duplicate would still show.
//
//   relay A C D B PERCENT SEED
//       The lossy middle: datagrams arriving on port A go to 127.0.0.1:C,
//       those arriving on port D go to 127.0.0.1:B; in each direction a
//       deterministic pseudo-random PERCENT of them is dropped. Runs until
//       SIGTERM and then prints its counts.
//
// Every role opens sockets and refuses to run outside a private network
// namespace.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <libjorvanel/frag.h>
#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

#include "netns_guard.h"
#include "robust_wire.h"

#if defined(__SANITIZE_ADDRESS__)
#define ROBUST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROBUST_ASAN 1
#endif
#endif
#ifdef ROBUST_ASAN
// From the sanitizer run-time (not every compiler ships its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using Clock = std::chrono::steady_clock;
using robust::Bytes;

// Bytes of heap in use now, as the allocator in this build counts them; 0
// when the allocator was replaced by one that does not keep the count (as
// under valgrind).
size_t heap_in_use() {
#ifdef ROBUST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

long rss_kb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Datagrams the kernel dropped for the UDP socket bound to `port` in this
// namespace (last column of /proc/net/udp); 0 when not listed.
unsigned long kernel_drops(uint16_t port) {
    std::ifstream udp("/proc/self/net/udp");
    std::string line;
    std::getline(udp, line); // header
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    unsigned long total = 0;
    while (std::getline(udp, line)) {
        // "  sl  local_address rem_address ..." : local address is field 2.
        char local[64] = {};
        if (std::sscanf(line.c_str(), "%*s %63s", local) != 1)
            continue;
        if (std::strstr(local, want) == nullptr || std::strlen(std::strstr(local, want)) != 5)
            continue;
        const size_t last = line.find_last_not_of(' ');
        const size_t start = line.find_last_of(' ', last);
        total += std::strtoul(line.c_str() + start + 1, nullptr, 10);
    }
    return total;
}

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(2);
}

uint16_t port_arg(const char* s) {
    return static_cast<uint16_t>(std::strtoul(s, nullptr, 10));
}

// Resends of a part (and, times the time-out, the receiver's patience):
// short time-outs keep the tests quick, many tries keep them safe on a busy
// machine.
constexpr uint8_t TRANSFER_RETRIES = 60;

int open_socket(uint16_t port, const robust::Id& id, uint32_t timeout_ms) {
    const int fd = j_socket_open(0, 0, port);
    if (fd < 0)
        die("j_socket_open");
    j_socket_set_id(fd, id.data());
    j_socket_set_option(fd, SOCKET_BLOCKING, 0);
    if (timeout_ms != 0)
        j_socket_set_retry(fd, TRANSFER_RETRIES, timeout_ms);
    return fd;
}

robust::Id id_arg(const char* text) {
    robust::Id id{};
    if (j_util_decode_dot(id.data(), text, id.size()) < 0) {
        std::fprintf(stderr, "bad node ID %s\n", text);
        std::exit(2);
    }
    return id;
}

const j_acl_tuple* find(const j_packet* p, const char* type) {
    j_acl_tuple* t = nullptr;
    if (j_acl_findfirst_str(p, type, &t) < 0)
        return nullptr;
    return t;
}

int flood_recv(char** argv) {
    const uint16_t port = port_arg(argv[0]);
    const uint16_t answer_port = port_arg(argv[1]);
    const unsigned long warmup = std::strtoul(argv[2], nullptr, 10);
    const auto limit = Clock::now() + std::chrono::seconds(std::strtoul(argv[3], nullptr, 10));
    const auto settle = std::chrono::milliseconds(std::strtoul(argv[4], nullptr, 10));

    const int in = open_socket(port, robust::RX_ID, 0);
    const int out = open_socket(answer_port, robust::RX_ID, 0);
    for (int option : {SOCKET_AUTOACK, SOCKET_DUPFILTER, SOCKET_FRAGMENTATION})
        j_socket_set_option(in, option, 1);
    // Room for the whole flood, so that the kernel has no reason to drop.
    const int want = 64 << 20;
    if (setsockopt(in, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
        setsockopt(in, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    int rcvbuf = 0;
    socklen_t len = sizeof rcvbuf;
    getsockopt(in, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
    j_socket_select(in, 0); // binds now: datagrams queue from here on
    std::printf("ready rcvbuf=%d\n", rcvbuf);
    std::fflush(stdout);

    // Allocated before the first datagram, so that the heap measured later
    // is the library's alone.
    std::vector<uint8_t> seen(robust::MAX_SENDERS * robust::MAX_INDEX, 0);
    unsigned long delivered = 0, duplicates = 0, damaged = 0, other = 0, nothing = 0;
    size_t heap_warm = 0;
    long rss_warm = 0;
    bool ended = false;
    while (!ended && Clock::now() < limit) {
        if (j_socket_select(in, 100) <= 0)
            continue;
        j_packet* p = j_socket_recv(in, out);
        if (p == nullptr) {
            ++nothing;
            continue;
        }
        if (find(p, robust::TYPE_END) != nullptr) {
            ended = true;
        } else if (const j_acl_tuple* mark = find(p, robust::TYPE_MARK); mark != nullptr) {
            const j_acl_tuple* body = find(p, robust::TYPE_BODY);
            if (mark->acl_len != 8 || body == nullptr) {
                ++damaged;
            } else {
                const uint32_t sender = robust::get_u32(mark->acl_data);
                const uint32_t index = robust::get_u32(mark->acl_data + 4);
                const Bytes want_body = robust::body(sender, index);
                const bool intact =
                    body->acl_len == want_body.size() &&
                    std::equal(want_body.begin(), want_body.end(), body->acl_data) &&
                    std::memcmp(p->j_src_id, robust::sender_id(sender).data(), 8) == 0;
                if (!intact || sender >= robust::MAX_SENDERS || index >= robust::MAX_INDEX)
                    ++damaged;
                else if (seen[sender * robust::MAX_INDEX + index]++ != 0)
                    ++duplicates;
                else if (++delivered == warmup) {
                    heap_warm = heap_in_use();
                    rss_warm = rss_kb();
                }
            }
        } else {
            ++other;
        }
        j_pkt_free(p);
    }
    for (const auto until = Clock::now() + settle; Clock::now() < until;) {
        j_socket_select(in, 20);
        if (j_packet* p = j_socket_recv(in, out))
            j_pkt_free(p);
    }
    std::printf("delivered=%lu duplicates=%lu damaged=%lu other=%lu nothing=%lu ended=%d "
                "heap_warm=%zu heap_end=%zu rss_warm_kb=%ld rss_end_kb=%ld drops=%lu\n",
                delivered, duplicates, damaged, other, nothing, ended ? 1 : 0, heap_warm,
                heap_in_use(), rss_warm, rss_kb(), kernel_drops(port));
    j_socket_close(in);
    j_socket_close(out);
    return 0;
}

Bytes transfer_data(uint32_t seed, uint32_t index, uint32_t size) {
    robust::Rng rng(seed * 1000003ULL + index);
    Bytes data(size);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng.next());
    return data;
}

std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

const uint8_t TRANSFER_TYPE[2] = {0x12, 0x34};

int frag_send(char** argv) {
    const uint16_t out_port = port_arg(argv[0]);
    const uint16_t in_port = port_arg(argv[1]);
    const robust::Id dest = id_arg(argv[2]);
    const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const uint32_t size = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    const uint32_t seed = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
    const uint32_t timeout = static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10));
    const robust::Id me = {1, 1, 1, 1, 0, 0, 5, 1};

    const int out = open_socket(out_port, me, timeout);
    const int in = open_socket(in_port, me, timeout);
    j_socket_select(in, 0);
    j_socket_select(out, 0);
    std::printf("ready\n");
    std::fflush(stdout);

    unsigned finished = 0, aborted = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Bytes data = transfer_data(seed, i, size);
        const int ticket =
            j_socket_send_buffer(out, in, data.data(), size, dest.data(), TRANSFER_TYPE);
        if (ticket < 0)
            die("j_socket_send_buffer");
        int status = FRAG_ACTIVE;
        while ((status = j_socket_get_send_status(ticket)) == FRAG_ACTIVE) {
            // Resends on time-outs run inside the receive call, so it is
            // called whether or not an acknowledgement is waiting.
            j_socket_select(in, 5);
            if (j_packet* p = j_socket_recv(in, out))
                j_pkt_free(p);
        }
        if (status == FRAG_FINISHED) {
            ++finished;
        } else {
            ++aborted;
            if (const j_frag* f = j_frag_get_frag(dest.data()))
                std::printf("given up at byte %u of %u, part %u\n", f->current_position, f->length,
                            f->sequence);
        }
        std::printf("transfer %u %s\n", i, status == FRAG_FINISHED ? "finished" : "aborted");
        std::fflush(stdout);
        j_socket_delete_send_context(ticket);
    }
    std::printf("sent finished=%u aborted=%u\n", finished, aborted);
    j_socket_close(out);
    j_socket_close(in);
    return 0;
}

int frag_recv(char** argv) {
    const uint16_t in_port = port_arg(argv[0]);
    const uint16_t out_port = port_arg(argv[1]);
    const robust::Id me = id_arg(argv[2]);
    const unsigned long count = std::strtoul(argv[3], nullptr, 10);
    const uint32_t timeout = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    const auto linger = std::chrono::milliseconds(std::strtoul(argv[5], nullptr, 10));

    const int in = open_socket(in_port, me, timeout);
    const int out = open_socket(out_port, me, timeout);
    j_socket_set_option(in, SOCKET_FRAGMENTATION, 1);
    j_socket_select(in, 0);
    j_socket_select(out, 0);
    std::printf("ready\n");
    std::fflush(stdout);

    unsigned long delivered = 0;
    Clock::time_point stop = Clock::time_point::max();
    while (Clock::now() < stop) {
        j_socket_select(in, 5);
        j_packet* p = j_socket_recv(in, out);
        if (p == nullptr)
            continue;
        j_acl_tuple* t = nullptr;
        if (j_acl_findfirst(p, TRANSFER_TYPE, &t) >= 0) {
            std::printf("delivered %zu %s\n", t->acl_len, hex(t->acl_data, t->acl_len).c_str());
            std::fprintf(stderr, "flags=%x seq=%u tuples=%zu ackseq=%u\n", p->j_flags, p->j_seq,
                         p->j_acl_count, p->j_ack_seq);
            std::fflush(stdout);
            if (++delivered == count)
                stop = Clock::now() + linger;
        }
        j_pkt_free(p);
    }
    std::printf("received delivered=%lu\n", delivered);
    j_socket_close(in);
    j_socket_close(out);
    return 0;
}

volatile sig_atomic_t stop_relay = 0;

void on_term(int) {
    stop_relay = 1;
}

int udp_socket(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        die("socket");
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        die("bind");
    return fd;
}

int relay(char** argv) {
    const uint16_t ports[4] = {port_arg(argv[0]), port_arg(argv[1]), port_arg(argv[2]),
                               port_arg(argv[3])};
    const uint32_t percent = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    const uint32_t seed = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
    struct Direction {
        int fd;
        uint16_t to;
        robust::Rng rng;
        unsigned long passed = 0;
        unsigned long dropped = 0;
    };
    Direction dirs[2] = {{udp_socket(ports[0]), ports[1], robust::Rng(seed)},
                         {udp_socket(ports[2]), ports[3], robust::Rng(seed + 1)}};
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<uint8_t> buf(65536);
    while (!stop_relay) {
        pollfd p[2] = {{dirs[0].fd, POLLIN, 0}, {dirs[1].fd, POLLIN, 0}};
        if (poll(p, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & POLLIN))
                continue;
            const ssize_t n = recv(dirs[i].fd, buf.data(), buf.size(), 0);
            if (n < 0)
                continue;
            if (dirs[i].rng.below(100) < percent) {
                ++dirs[i].dropped;
                continue;
            }
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(dirs[i].to);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sendto(tx, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&a),
                   sizeof a);
            ++dirs[i].passed;
        }
    }
    std::printf("relay parts_passed=%lu parts_dropped=%lu acks_passed=%lu acks_dropped=%lu\n",
                dirs[0].passed, dirs[0].dropped, dirs[1].passed, dirs[1].dropped);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    jorvanel_test::require_private_network();
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "flood-recv" && argc == 7)
        return flood_recv(argv + 2);
    if (role == "frag-send" && argc == 9)
        return frag_send(argv + 2);
    if (role == "frag-recv" && argc == 8)
        return frag_recv(argv + 2);
    if (role == "relay" && argc == 8)
        return relay(argv + 2);
    std::fprintf(stderr, "usage: robust_node flood-recv|frag-send|frag-recv|relay ARGS...\n");
    return 2;
}
