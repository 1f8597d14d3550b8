// SPDX-License-Identifier: MIT
// Socket registry and configuration: opening and closing sockets, their
// destinations, bind address, node ID, location, retries and option bits, and
// the printed description of a socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "_socket.h"
#include "_tap.h"
#include "_util.h"

namespace jorvanel {

// Keeps the registry of open sockets and the calls that create, configure, query and close them.
// j_socket_open allocates a socket, gets a UDP descriptor with address reuse and broadcast
// enabled, picks destinations from discovered or given interfaces, derives a default node ID and
// puts the socket at the head of j_allsockets. The public calls return -1 (or a sentinel value)
// and set errno when the descriptor is not listed. Receive limits and given-up counts sit apart in
// recv_states, keyed by descriptor, and j_socket_close removes that entry, the lookup memo and the
// tap state together with the socket.
j_socketlist j_allsockets = TAILQ_HEAD_INITIALIZER(j_allsockets);
int max_lastacks = 5;
int max_lastdups = 5;

namespace {

// Bytes of an IPv4 address, the number of values in its dotted text.
constexpr int IPV4_LEN = 4;
// A node ID given as four values is the short form 1.1.1.1.a.b.c.d.
constexpr int ID_SHORT_LEN = 4;
constexpr uint8_t ID_SHORT_PREFIX = 1;
// The default node ID starts with these two bytes.
constexpr uint8_t DEFAULT_ID_PREFIX = 1;
// Options that a new socket clears after switching blocking on.
constexpr int OPEN_CLEARED_OPTIONS =
    SOCKET_DUPFILTER | SOCKET_FRAGMENTATION | SOCKET_RECV_ALL | SOCKET_AUTOACK;
// Text buffers for the node names of a decoded location.
constexpr std::size_t NODE_TEXT_BUF = 16;
// The four node buffers handed to j_util_raw2location in j_describe_socket must fit a node text of
// LOCATION_NODE_TEXT_LEN.
static_assert(NODE_TEXT_BUF >= LOCATION_NODE_TEXT_LEN);

// Addresses are kept in network byte order as the discovery routine writes them; only the first
// count entries are valid.
struct Interfaces {
    std::array<uint32_t, SOCKET_MAX_INTERFACES> ip{};
    std::array<uint32_t, SOCKET_MAX_INTERFACES> broadcast{};
    int count = 0;
};

// Interface discovery into fixed arrays; -1 with the discovery's errno.
int discover(Interfaces& ifs) {
    // The capacity is passed in bytes, so both arrays must keep the same length as ip for the
    // broadcast array to be large enough too.
    const int n = j_util_get_local_interfaces(ifs.ip.data(), ifs.broadcast.data(),
                                              sizeof(uint32_t) * ifs.ip.size());
    if (n < 0)
        return -1;
    // A report larger than SOCKET_MAX_INTERFACES is cut down to it, so callers can index dest_addr
    // with count without going past its end.
    ifs.count = n > SOCKET_MAX_INTERFACES ? SOCKET_MAX_INTERFACES : n;
    return ifs.count;
}

// Both values must already be in network byte order; they are stored unchanged.
sockaddr_in ipv4(uint32_t addr_net, uint16_t port_net) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = port_net;
    sin.sin_addr.s_addr = addr_net;
    return sin;
}

// Decodes a text of exactly four dotted numbers and converts it with the
// system's IPv4 conversion: 0, -EINVAL (not four numbers) or -EILSEQ
// (rejected by the conversion).
int parse_ipv4_text(const char* text, in_addr* out) {
    if (text == nullptr)
        return -EINVAL;
    std::array<uint8_t, IPV4_LEN> bytes{};
    // The dotted-number check runs first, so a text the system conversion would also accept in
    // another form, such as a single number, is still refused unless it has exactly four parts.
    if (j_util_decode_dot(bytes.data(), text, IPV4_LEN) != IPV4_LEN)
        return -EINVAL;
    if (_inet_aton(text, out) == 0)
        return -EILSEQ;
    return 0;
}

// A new 4-byte array holding the address in dotted order, for the caller
// to free; errno is ENOMEM when it cannot be allocated.
uint8_t* address_bytes(uint32_t addr_net) {
    auto* out = static_cast<uint8_t*>(std::malloc(IPV4_LEN));
    if (out != nullptr)
        std::memcpy(out, &addr_net, IPV4_LEN);
    return out; // malloc sets ENOMEM
}

// Takes a negative error code and turns it into the errno convention. For example, fail(-EINVAL)
// sets errno to EINVAL and returns -1.
int fail(int code) {
    errno = -code;
    return -1;
}

// Frees the optional bind address and the socket itself; the descriptor is not closed here, so
// callers that opened one close it first.
void release(j_socket* sock) {
    std::free(sock->bind_addr);
    std::free(sock);
}

// What a socket keeps about the transfers sent to it, by descriptor; a
// socket that never changed its limits has no entry.
struct RecvState {
    int fd;
    RecvLimits limits;
    // Counts transfers given up, summed by _socket_count_given_up and read by
    // j_socket_get_recv_given_up.
    uint64_t given_up = 0;
};
// A few sockets at most: a plain list (no hash map, whose construction tag
// would be exported from the library as a symbol of its own).
std::vector<RecvState> recv_states;

RecvState* recv_state_of(int fd) {
    for (RecvState& r : recv_states) {
        if (r.fd == fd)
            return &r;
    }
    return nullptr;
}

// Returns the existing entry or appends one with default limits, so every setter call leaves the
// descriptor with an entry.
RecvState& recv_state_for(int fd) {
    if (RecvState* r = recv_state_of(fd))
        return *r;
    recv_states.push_back(RecvState{fd, RecvLimits{}, 0});
    return recv_states.back();
}

const char* yes_no(int flags, int bit) {
    return (flags & bit) != 0 ? "Y" : "N";
}

} // namespace

// A descriptor without an entry reads as the default limits, so sockets that never changed them
// need no entry.
RecvLimits _socket_recv_limits(int fd) {
    const RecvState* r = recv_state_of(fd);
    return r != nullptr ? r->limits : RecvLimits{};
}

// Counting creates an entry when there is none, which then lasts until j_socket_close erases it.
void _socket_count_given_up(int fd, int count) {
    recv_state_for(fd).given_up += static_cast<uint64_t>(count);
}

// The last socket found by _socket_lookup_listed, with its descriptor; j_socket_close resets it
// when it points at the closed socket.
SocketMemo socket_memo;

// Records the found socket in socket_memo. A code of 0 leaves errno untouched on a miss, as
// j_describe_socket relies on.
j_socket* _socket_lookup_listed(int fd, int code) {
    j_socket* sock = _get_socket(fd);
    if (sock != nullptr)
        socket_memo = SocketMemo{fd, sock};
    else if (code != 0)
        errno = code;
    return sock;
}

// Returns the descriptor or a negative errno. errno is saved before close so that close cannot
// overwrite the setsockopt error.
int _udp_descriptor() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -errno;
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0) {
        const int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

// Linear search of the registry; the first socket with a matching descriptor wins.
j_socket* _get_socket(int fd) {
    j_socket* sock = nullptr;
    TAILQ_FOREACH(sock, &j_allsockets, entries) {
        if (sock->fd == fd)
            return sock;
    }
    return nullptr;
}

// Applies the side effects of SOCKET_BROADCAST and SOCKET_BLOCKING first, then sets or clears
// every bit of option. With a mode other than 0 or 1 the broadcast and blocking steps have already
// run when -EINVAL is returned.
int _socket_set_option(j_socket* sock, int option, int mode) {
    if (sock == nullptr || option == 0)
        return -EINVAL;
    if ((option & SOCKET_BROADCAST) != 0) {
        Interfaces ifs;
        if (discover(ifs) < 0)
            return -EINVAL;
        // With no interface found the destinations stay as they are, as for
        // j_socket_set_ipdest_all.
        if (ifs.count > 0) {
            // Broadcast narrows the destinations to the first interface's broadcast address,
            // keeping the socket's port.
            sock->dest_addr[0] = ipv4(ifs.broadcast[0], sock->portnum);
            sock->num_interfaces = 1;
        }
        sock->socket_flags |= SOCKET_BROADCAST;
    }
    if ((option & SOCKET_BLOCKING) != 0) {
        const int fl = fcntl(sock->fd, F_GETFL);
        if (fl < 0)
            return -errno;
        // Mode 0 means non-blocking, so O_NONBLOCK is added; any other mode removes it.
        const int want = mode == 0 ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
        if (fcntl(sock->fd, F_SETFL, want) < 0)
            return -errno;
        if (mode == 0)
            sock->socket_flags &= ~SOCKET_BLOCKING;
        else
            sock->socket_flags |= SOCKET_BLOCKING;
    }
    if (mode == 0) {
        sock->socket_flags &= ~option;
        return 0;
    }
    if (mode == 1) {
        sock->socket_flags |= option;
        return 0;
    }
    return -EINVAL;
}

} // namespace jorvanel

using namespace jorvanel;

extern "C" {

// Returns the new descriptor or -1 with errno set. calloc zeroes every field, so bind_addr starts
// null and a failed open can call release safely.
JORVANEL_API int j_socket_open(uint32_t localip, uint32_t broadcast_add, int port) {
    auto* sock = static_cast<j_socket*>(std::calloc(1, sizeof(j_socket)));
    if (sock == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // Marks the descriptor as not yet open until _udp_descriptor succeeds.
    sock->fd = -1;
    // The port is cut to 16 bits before conversion: 70000 becomes 70000 & 0xFFFF = 4464.
    const auto port_net = htons(static_cast<uint16_t>(port & 0xFFFF));

    Interfaces ifs;
    // Only when both addresses are 0 are the interfaces discovered; otherwise the one given pair
    // is used and the socket also gets a bind address on it.
    if (localip == 0 && broadcast_add == 0) {
        if (discover(ifs) < 0) {
            release(sock);
            errno = EINVAL;
            return -1;
        }
    } else {
        ifs.ip[0] = localip;
        ifs.broadcast[0] = broadcast_add;
        ifs.count = 1;
        sock->bind_addr = static_cast<sockaddr_in*>(std::malloc(sizeof(sockaddr_in)));
        if (sock->bind_addr == nullptr) {
            release(sock);
            errno = ENOMEM;
            return -1;
        }
        *sock->bind_addr = ipv4(localip, port_net);
    }

    const int fd = _udp_descriptor();
    if (fd < 0) {
        release(sock);
        errno = -fd;
        return -1;
    }
    sock->fd = fd;

    // Flags start at zero because _socket_set_option below ORs and clears individual bits.
    sock->socket_flags = 0;
    sock->portnum = port_net;
    // Counters start where nobody on the segment can guess them: a forger
    // who knows the next acknowledgement sequence could answer for an
    // absent node.
    std::array<uint8_t, 2> start{};
    _random_bytes(start);
    sock->last_seq = start[0];
    sock->last_ack_seq = start[1];
    sock->ack_retry = SOCKET_DEFAULT_RETRIES;
    sock->ack_to = SOCKET_DEFAULT_TIMEOUT_MS;

    // Switching blocking on sets the SOCKET_BLOCKING bit; a failure here closes the descriptor
    // before the socket is freed.
    if (const int rc = _socket_set_option(sock, SOCKET_BLOCKING, 1); rc < 0) {
        close(sock->fd);
        release(sock);
        errno = -rc;
        return -1;
    }
    // SOCKET_BLOCKING is not among these bits, so it stays set; the result is not checked.
    _socket_set_option(sock, OPEN_CLEARED_OPTIONS, 0);

    sock->num_interfaces = ifs.count;
    for (int i = 0; i < ifs.count; ++i)
        sock->dest_addr[i] = ipv4(ifs.broadcast[i], port_net);
    // The flag is set directly rather than through _socket_set_option, which would narrow the
    // destinations to the first interface.
    sock->socket_flags |= SOCKET_BROADCAST;

    // Default node ID: 1.1, the first interface address that is not 0.0.0.0
    // (the last one when all are; 0.0.0.0 when no interface was found), then
    // the low 16 bits of the process ID, least significant byte first.
    uint32_t id_addr = 0;
    for (int i = 0; i < ifs.count; ++i) {
        id_addr = ifs.ip[i];
        if (id_addr != 0)
            break;
    }
    const auto pid = static_cast<uint32_t>(getpid());
    sock->my_id[0] = DEFAULT_ID_PREFIX;
    sock->my_id[1] = DEFAULT_ID_PREFIX;
    std::memcpy(&sock->my_id[2], &id_addr, IPV4_LEN);
    sock->my_id[6] = static_cast<uint8_t>(pid & 0xFF);
    sock->my_id[7] = static_cast<uint8_t>((pid >> 8) & 0xFF);
    std::memset(sock->my_loc, 0, sizeof sock->my_loc);

    // The socket is listed only once fully set up, so a failed open never leaves an entry in the
    // registry.
    TAILQ_INSERT_HEAD(&j_allsockets, sock, entries);
    return sock->fd;
}

// Unlisting comes first and the memo is reset, so no lookup can return the socket while it is
// being freed.
JORVANEL_API int j_socket_close(int fd) {
    j_socket* sock = _socket_lookup(fd, EINVAL);
    if (sock == nullptr)
        return -1;
    TAILQ_REMOVE(&j_allsockets, sock, entries);
    if (socket_memo.sock == sock)
        socket_memo = SocketMemo{};
    // Erasing the entry keeps a later socket that reuses the same descriptor from inheriting the
    // old limits and counts.
    std::erase_if(recv_states, [fd = sock->fd](const RecvState& r) { return r.fd == fd; });
    _socket_tap_forget(sock->fd);
    shutdown(sock->fd, SHUT_RDWR);
    // The descriptor is closed last, so that the caller sees close's errno.
    const int closing = sock->fd;
    release(sock);
    return close(closing);
}

// Only a smaller count is accepted: with 3 destinations, 1 and 2 succeed, while 0 and 3 fail with
// EINVAL. Success returns 1.
JORVANEL_API int j_socket_set_num_interfaces(int fd, int counter) {
    j_socket* sock = _socket_lookup(fd, EBADF);
    if (sock == nullptr)
        return -1;
    if (counter <= 0 || counter >= sock->num_interfaces) {
        errno = EINVAL;
        return -1;
    }
    sock->num_interfaces = counter;
    return 1;
}

// The limit is shared by every socket and is stored without a range check.
JORVANEL_API int j_socket_set_lastacks(int counter) {
    max_lastacks = counter;
    return 1;
}

// Also global and unchecked, like max_lastacks.
JORVANEL_API int j_socket_set_lastdups(int counter) {
    max_lastdups = counter;
    return 1;
}

JORVANEL_API int j_socket_get_lastacks(void) {
    return max_lastacks;
}

JORVANEL_API int j_socket_get_lastdups(void) {
    return max_lastdups;
}

// Replaces all destinations with one address on the socket's port.
JORVANEL_API int j_socket_set_ipdest(int fd, const struct in_addr* addr) {
    j_socket* sock = _socket_lookup(fd, EBADF);
    if (sock == nullptr)
        return -1;
    if (addr == nullptr) {
        errno = EINVAL;
        return -1;
    }
    sock->dest_addr[0] = ipv4(addr->s_addr, sock->portnum);
    sock->num_interfaces = 1;
    return 0;
}

// Parse errors come back as -1 with EINVAL or EILSEQ in errno; otherwise the result of
// j_socket_set_ipdest.
JORVANEL_API int j_socket_set_ipdest_str(int fd, const char* addr_str) {
    in_addr addr{};
    if (const int rc = parse_ipv4_text(addr_str, &addr); rc < 0)
        return fail(rc);
    return j_socket_set_ipdest(fd, &addr);
}

// Returns the number of destinations set. With no interface found it returns 0 and leaves the
// destinations unchanged; a discovery failure returns -1 with the discovery's errno.
JORVANEL_API int j_socket_set_ipdest_all(int fd) {
    j_socket* sock = _socket_lookup(fd, EINVAL);
    if (sock == nullptr)
        return -1;
    Interfaces ifs;
    if (discover(ifs) < 0)
        return -1;
    if (ifs.count == 0)
        return 0;
    for (int i = 0; i < ifs.count; ++i)
        sock->dest_addr[i] = ipv4(ifs.broadcast[i], sock->portnum);
    sock->num_interfaces = ifs.count;
    return ifs.count;
}

JORVANEL_API int j_socket_set_ipsrc_all(int fd) {
    j_socket* sock = _socket_lookup(fd, EBADF);
    if (sock == nullptr)
        return -1;
    std::free(sock->bind_addr);
    sock->bind_addr = nullptr;
    return 0;
}

// Refused with EBUSY once SOCKET_BOUND is set; otherwise an existing bind address is reused and
// overwritten with the socket's port.
JORVANEL_API int j_socket_set_ipsrc(int fd, const struct in_addr* addr) {
    j_socket* sock = _socket_lookup(fd, EBADF);
    if (sock == nullptr)
        return -1;
    if ((sock->socket_flags & SOCKET_BOUND) != 0) {
        errno = EBUSY;
        return -1;
    }
    if (addr == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (sock->bind_addr == nullptr) {
        sock->bind_addr = static_cast<sockaddr_in*>(std::malloc(sizeof(sockaddr_in)));
        if (sock->bind_addr == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    *sock->bind_addr = ipv4(addr->s_addr, sock->portnum);
    return 0;
}

JORVANEL_API int j_socket_set_ipsrc_str(int fd, const char* addr_str) {
    in_addr addr{};
    if (const int rc = parse_ipv4_text(addr_str, &addr); rc < 0)
        return fail(rc);
    return j_socket_set_ipsrc(fd, &addr);
}

// Copies PKT_ID_LEN bytes, so id must point to at least that many.
JORVANEL_API int j_socket_set_id(int fd, const uint8_t* id) {
    j_socket* sock = _socket_lookup(fd, EBADF);
    if (sock == nullptr)
        return -1;
    if (id == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(sock->my_id, id, PKT_ID_LEN);
    return 0;
}

JORVANEL_API int j_socket_set_id_str(int fd, const char* id_str) {
    if (id_str == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::array<uint8_t, PKT_ID_LEN> decoded{};
    std::array<uint8_t, PKT_ID_LEN> id{};
    const int n = j_util_decode_dot(decoded.data(), id_str, PKT_ID_LEN);
    if (n == PKT_ID_LEN) {
        id = decoded;
    } else if (n == ID_SHORT_LEN) {
        // Every byte is filled with the prefix first, then the decoded four overwrite the last
        // four bytes.
        id.fill(ID_SHORT_PREFIX);
        std::memcpy(&id[PKT_ID_LEN - ID_SHORT_LEN], decoded.data(), ID_SHORT_LEN);
    } else {
        errno = EINVAL;
        return -1;
    }
    return j_socket_set_id(fd, id.data());
}

// Copies PKT_LOCATION_LEN bytes from loc.
JORVANEL_API int j_socket_set_loc(int fd, const uint8_t* loc) {
    j_socket* sock = _socket_lookup(fd, EBADF);
    if (sock == nullptr)
        return -1;
    if (loc == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(sock->my_loc, loc, PKT_LOCATION_LEN);
    return 0;
}

// Only a text of exactly PKT_LOCATION_LEN dotted values is accepted; there is no short form.
JORVANEL_API int j_socket_set_loc_str(int fd, const char* loc_str) {
    if (loc_str == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::array<uint8_t, PKT_LOCATION_LEN> loc{};
    if (j_util_decode_dot(loc.data(), loc_str, PKT_LOCATION_LEN) != PKT_LOCATION_LEN) {
        errno = EINVAL;
        return -1;
    }
    return j_socket_set_loc(fd, loc.data());
}

// SOCKET_BOUND cannot be changed through this call, and descriptor 0 is refused before any lookup.
JORVANEL_API int j_socket_set_option(int fd, int option, int mode) {
    if (fd == 0 || option == 0 || (option & SOCKET_BOUND) != 0) {
        errno = EINVAL;
        return -1;
    }
    j_socket* sock = _socket_lookup(fd, EINVAL);
    if (sock == nullptr)
        return -1;
    if (const int rc = _socket_set_option(sock, option, mode); rc < 0) {
        errno = -rc;
        return -1;
    }
    return 0;
}

// Returns the masked bits, not 0 or 1: asking for SOCKET_BROADCAST | SOCKET_BLOCKING when only
// blocking is set returns the value of SOCKET_BLOCKING.
JORVANEL_API int j_socket_get_option(int fd, int option) {
    j_socket* sock = _socket_lookup(fd, EINVAL);
    if (sock == nullptr)
        return -1;
    if (option == 0) {
        errno = EINVAL;
        return -1;
    }
    return option & sock->socket_flags;
}

// Both values are stored as given, without range checks.
JORVANEL_API int j_socket_set_retry(int fd, uint8_t retries, uint32_t timeout) {
    j_socket* sock = _socket_lookup(fd, EBADF);
    if (sock == nullptr)
        return -1;
    sock->ack_retry = retries;
    sock->ack_to = timeout;
    return 0;
}

// Creates the socket's recv_states entry if it has none.
JORVANEL_API int j_socket_set_recv_max_size(int fd, uint32_t bytes) {
    if (_socket_lookup(fd, EBADF) == nullptr)
        return -1;
    recv_state_for(fd).limits.max_size = bytes;
    return 0;
}

// Widened to int64_t so that -1 stays distinct from every uint32_t size.
JORVANEL_API int64_t j_socket_get_recv_max_size(int fd) {
    if (_socket_lookup(fd, EBADF) == nullptr)
        return -1;
    return _socket_recv_limits(fd).max_size;
}

// The count is checked only after the lookup, so an unknown descriptor reports the lookup's error
// rather than EINVAL.
JORVANEL_API int j_socket_set_recv_max_transfers(int fd, int count) {
    if (_socket_lookup(fd, EBADF) == nullptr)
        return -1;
    if (count < 1) {
        errno = EINVAL;
        return -1;
    }
    recv_state_for(fd).limits.max_transfers = count;
    return 0;
}

JORVANEL_API int j_socket_get_recv_max_transfers(int fd) {
    if (_socket_lookup(fd, EBADF) == nullptr)
        return -1;
    return _socket_recv_limits(fd).max_transfers;
}

// The counter is unsigned 64-bit, so values beyond INT64_MAX are reported as INT64_MAX.
JORVANEL_API int64_t j_socket_get_recv_given_up(int fd) {
    if (_socket_lookup(fd, EBADF) == nullptr)
        return -1;
    const RecvState* r = recv_state_of(fd);
    const uint64_t n = r != nullptr ? r->given_up : 0;
    return n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
}

JORVANEL_API int j_socket_get_retry(int fd) {
    j_socket* sock = _socket_lookup(fd, EINVAL);
    if (sock == nullptr)
        return -1;
    return sock->ack_retry;
}

// 0xFFFFFFFF marks an unknown descriptor, since the return type has no negative value.
JORVANEL_API uint32_t j_socket_get_timeout(int fd) {
    j_socket* sock = _socket_lookup(fd, EINVAL);
    if (sock == nullptr)
        return 0xFFFFFFFFu;
    return sock->ack_to;
}

// Points into the socket's own storage, valid until j_socket_close frees it.
JORVANEL_API uint8_t* j_socket_get_id(int fd) {
    j_socket* sock = _socket_lookup(fd, EINVAL);
    if (sock == nullptr)
        return nullptr;
    return sock->my_id;
}

JORVANEL_API uint8_t* j_socket_get_loc(int fd) {
    j_socket* sock = _socket_lookup(fd, EINVAL);
    if (sock == nullptr)
        return nullptr;
    return sock->my_loc;
}

// Valid indexes run from 0 to num_interfaces - 1; the result is a new 4-byte copy that the caller
// frees.
JORVANEL_API uint8_t* j_socket_get_ipdest(int fd, int device_number) {
    j_socket* sock = _socket_lookup(fd, EBADF);
    if (sock == nullptr)
        return nullptr;
    if (device_number < 0 || device_number > sock->num_interfaces - 1) {
        errno = EINVAL;
        return nullptr;
    }
    return address_bytes(sock->dest_addr[device_number].sin_addr.s_addr);
}

JORVANEL_API uint8_t* j_socket_get_ipsrc(int fd) {
    j_socket* sock = _socket_lookup(fd, EBADF);
    if (sock == nullptr)
        return nullptr;
    // Without a bind address the socket binds to all interfaces: 0.0.0.0.
    return address_bytes(sock->bind_addr != nullptr ? sock->bind_addr->sin_addr.s_addr
                                                    : htonl(INADDR_ANY));
}

JORVANEL_API int j_socket_get_num_interfaces(int fd) {
    j_socket* sock = _socket_lookup(fd, EBADF);
    if (sock == nullptr)
        return -1;
    return sock->num_interfaces;
}

// Returns host byte order; 0xFFFF marks an unknown descriptor.
JORVANEL_API uint16_t j_socket_get_port(int fd) {
    j_socket* sock = _socket_lookup(fd, EINVAL);
    if (sock == nullptr)
        return 0xFFFF;
    return ntohs(sock->portnum);
}

// 255 marks an unknown descriptor, although a listed socket can also hold that sequence value.
JORVANEL_API uint8_t j_socket_get_last_seq(int fd) {
    j_socket* sock = _socket_lookup(fd, EINVAL);
    if (sock == nullptr)
        return 255;
    return sock->last_seq;
}

JORVANEL_API int j_socket_get_blocking(int fd) {
    j_socket* sock = _socket_lookup(fd, EINVAL);
    if (sock == nullptr)
        return -1;
    return (sock->socket_flags & SOCKET_BLOCKING) != 0 ? 1 : 0;
}

JORVANEL_API int j_socket_get_broadcast(int fd) {
    j_socket* sock = _socket_lookup(fd, EINVAL);
    if (sock == nullptr)
        return -1;
    return (sock->socket_flags & SOCKET_BROADCAST) != 0 ? 1 : 0;
}

// Prints to standard output. The lookup code 0 leaves errno unchanged when the socket is missing.
// Each inet_ntoa result is printed before the next call replaces its buffer.
JORVANEL_API void j_describe_socket(int fd) {
    const j_socket* sock = _socket_lookup(fd, 0);
    if (sock == nullptr) {
        std::printf("NO SUCH SOCKET\n");
        return;
    }
    uint8_t root[LOCATION_ROOT_LEN] = {};
    char node[4][NODE_TEXT_BUF] = {};
    int x = 0;
    int y = 0;
    int z = 0;
    uint8_t deviation = 0;
    // Splits the raw location into root bytes, four node texts, x, y and z coordinates and a
    // deviation.
    j_util_raw2location(root, node[0], node[1], node[2], node[3], &x, &y, &z, &deviation,
                        sock->my_loc);

    std::printf("SOCKET: #%i @%p\n", sock->fd, static_cast<const void*>(sock));
    std::printf("fd:\t\t%i\n", sock->fd);
    std::printf("port:\t\t%i\n", ntohs(sock->portnum));
    if (sock->bind_addr != nullptr)
        std::printf("recv_from:\t%s\n", inet_ntoa(sock->bind_addr->sin_addr));
    else
        std::printf("recv_from:\tANY\n");
    std::printf("send_to:\t");
    for (int i = 0; i < sock->num_interfaces; ++i)
        std::printf("%s, ", inet_ntoa(sock->dest_addr[i].sin_addr));
    std::printf("\n");
    std::printf("ACK:\t\t%i x %i (ms)\n", sock->ack_retry, static_cast<int>(sock->ack_to));
    const uint8_t* id = sock->my_id;
    std::printf("ID:\t\t%i.%i.%i.%i.%i.%i.%i.%i\n", id[0], id[1], id[2], id[3], id[4], id[5], id[6],
                id[7]);
    std::printf("LOC:\t\t");
    // Prints all root bytes but the last with a trailing dot; the last is printed by the next
    // call, ending the dotted line.
    for (std::size_t i = 0; i + 1 < LOCATION_ROOT_LEN; ++i)
        std::printf("%i.", root[i]);
    std::printf("%i\n\t\t[%s.%s.%s.%s] [%i/%i/%i @ %i]\n", root[LOCATION_ROOT_LEN - 1], node[0],
                node[1], node[2], node[3], x, y, z, deviation);
    std::printf("Seq:\t\t%i\n", sock->last_seq);
    const int f = sock->socket_flags;
    std::printf("BLOCKING [%s] BOUND [%s] BROADCAST [%s] AUTOACKK [%s]\n receive ALL[%s] "
                "FRAGMENTATION[%s]\n",
                yes_no(f, SOCKET_BLOCKING), yes_no(f, SOCKET_BOUND), yes_no(f, SOCKET_BROADCAST),
                yes_no(f, SOCKET_AUTOACK), yes_no(f, SOCKET_RECV_ALL),
                yes_no(f, SOCKET_FRAGMENTATION));
}

} // extern "C"
