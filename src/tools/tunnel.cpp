// SPDX-License-Identifier: MIT
// jorvanel_tunnel: carries the raw datagram traffic of the radio side over
// TCP to up to MAX_CLIENTS clients (usually jorvanel_tunnel_client).
//
// Every datagram that arrives on the receive socket goes, as one frame, to
// every connected client; every complete frame from a client goes out as a
// datagram through the send socket. One thread polls everything in turn;
// every pass serves the radio side and every client, and a client gets at
// most one read buffer's worth of bytes per pass, so that no client can hold
// the others up however much it sends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

#include "tool_common.h"
#include "tunnel_frame.h"
#include "tunnel_slots.h"

namespace jorvanel::tools {
namespace {

constexpr const char* USAGE =
    "Usage: tunnel -p <port> -s <jorvanel send port> -r <jorvanel receive port>\n"
    "              [-b <listen address>] [-A <allowed network>]... [-m <connections per address>]";
// How long a client whose bytes do not end in a complete frame (a frame
// begun, or bytes that belong to no frame) may send nothing more before its
// connection is closed.
constexpr uint32_t RUN_LIMIT_MS = 200;
// Longest wait for the radio side in one pass.
constexpr uint16_t RADIO_WAIT_MS = 10;
// Datagrams relayed from the radio side in one pass at most: a burst costs
// one wait instead of one each, and a flood still leaves every pass time to
// serve the clients.
constexpr int RADIO_BURST = 64;

struct Settings {
    uint16_t port = 5000;
    uint16_t j_recv_port = 5555;
    uint16_t j_send_port = 5556;
    in_addr_t listen_address = htonl(INADDR_ANY);
    // Empty: clients from any address.
    std::vector<Network> allowed;
    int per_address = MAX_CLIENTS;
};

[[noreturn]] void print_help() {
    std::puts(USAGE);
    std::exit(0);
}

// A port option's value (1 to 65535); anything else is a usage error that
// names the option.
uint16_t port_or_help(char option, const char* text) {
    const auto port = port_option(option, text);
    if (!port)
        print_help();
    return *port;
}

[[noreturn]] void usage_error(char option, const char* text, const char* what) {
    std::fprintf(stderr, "%s: -%c %s: %s\n", program_invocation_short_name, option, text, what);
    print_help();
}

// -m: 1 to MAX_CLIENTS, digits only.
int per_address_or_help(const char* text) {
    int n = 0;
    const std::size_t len = std::strlen(text);
    bool ok = len > 0 && len <= 2;
    for (std::size_t i = 0; ok && i < len; ++i) {
        ok = text[i] >= '0' && text[i] <= '9';
        n = n * 10 + (text[i] - '0');
    }
    if (!ok || n < 1 || n > MAX_CLIENTS)
        usage_error('m', text, "not a connection count; give a number from 1 to 20");
    return n;
}

Settings parse_commandline_args(int argc, char** argv) {
    Settings s;
    opterr = 0;
    const auto long_options = help_long_options();
    int c;
    while ((c = getopt_long(argc, argv, "p:s:r:b:A:m:h", long_options.data(), nullptr)) != -1) {
        switch (c) {
        case 'p':
            s.port = port_or_help('p', optarg);
            break;
        case 's':
            s.j_send_port = port_or_help('s', optarg);
            break;
        case 'r':
            s.j_recv_port = port_or_help('r', optarg);
            break;
        case 'b': {
            in_addr a{};
            if (inet_pton(AF_INET, optarg, &a) != 1)
                usage_error('b', optarg, "not an IPv4 address");
            s.listen_address = a.s_addr;
            break;
        }
        case 'A': {
            const auto n = parse_network(optarg);
            if (!n)
                usage_error('A', optarg, "not a network; give A.B.C.D/N or A.B.C.D");
            s.allowed.push_back(*n);
            break;
        }
        case 'm':
            s.per_address = per_address_or_help(optarg);
            break;
        default: // -h, --help, an unknown option or a missing value
            print_help();
        }
    }
    if (optind < argc)
        print_help();
    return s;
}

class TunnelServer {
  public:
    explicit TunnelServer(const Settings& s)
        : settings_(s), slots_(j_util_getmstime(), s.per_address) {}

    void setup();
    [[noreturn]] void run();

  private:
    void wait_for_work();
    void idle_check();
    void accept_new();
    void radio_to_clients();
    void datagram_to_clients(std::span<const uint8_t> datagram);
    void clients_to_radio();
    void serve_client(int slot);
    void forward(std::span<const uint8_t> frame);
    void close_slot(int slot);

    // What the server holds of one client's stream between passes.
    struct ClientStream {
        ReadAhead ahead;
        FrameDecoder decoder{SERVER_FRAME_MAX};
        // Bytes have come that did not end in a complete frame.
        bool in_run = false;
        // When the last byte came.
        uint32_t last_byte = 0;
    };

    Settings settings_;
    ClientSlots slots_;
    int recv_fd_ = -1;
    int send_fd_ = -1;
    int listen_fd_ = -1;
    // One byte more than the longest datagram, so that a client frame
    // holding a longer one is recognised and dropped (see decode_frame).
    std::array<uint8_t, SERVER_DATAGRAM_MAX + 1> buf_{};
    std::array<uint8_t, SERVER_FRAME_MAX> escaped_buf_{};
    std::vector<ClientStream> streams_ = std::vector<ClientStream>(MAX_CLIENTS);
    bool listening_ = false;
    // What the last wait found ready.
    bool listen_ready_ = false;
    bool radio_ready_ = false;
    std::array<bool, MAX_CLIENTS> ready_{};
};

void TunnelServer::setup() {
    recv_fd_ = j_socket_open(0, 0, settings_.j_recv_port);
    send_fd_ = j_socket_open(0, 0, settings_.j_send_port);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) {
        std::perror("socket");
        std::exit(0);
    }
    const int on = 1;
    if (::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        std::perror("setsockopt");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(settings_.port);
    addr.sin_addr.s_addr = settings_.listen_address;
    // A server that cannot take its port would listen on a random one that
    // no client knows: that is a failure, not a server running.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        std::perror("bind");
        std::fprintf(stderr,
                     "jorvanel_tunnel: cannot listen on TCP port %u; is another server "
                     "running? Choose another port with -p.\n",
                     settings_.port);
        std::exit(1);
    }
    if (::listen(listen_fd_, 1) < 0) {
        std::perror("listen");
        std::exit(1);
    }
    listening_ = true;

    // Binding now queues datagrams from this moment on; the raw read of
    // length 0 does the bind and drops at most one datagram already waiting.
    // The socket stays non-blocking: each pass reads what is waiting.
    j_socket_set_option(recv_fd_, SOCKET_BLOCKING, 0);
    j_socket_recv_raw(recv_fd_, buf_.data(), 0);

    std::puts("Starting poll loop...");
}

void TunnelServer::run() {
    for (;;) {
        wait_for_work();
        idle_check();
        accept_new();
        radio_to_clients();
        clients_to_radio();
    }
}

// One wait on every descriptor at once: the pass goes on as soon as anything
// has arrived, and waits at most RADIO_WAIT_MS.
void TunnelServer::wait_for_work() {
    constexpr std::size_t FIRST_CLIENT = 2;
    std::array<pollfd, FIRST_CLIENT + MAX_CLIENTS> fds{};
    std::array<int, MAX_CLIENTS> slot_of{};
    std::size_t n = 0;
    // A socket that is not listening reports a hang-up at once: waiting on
    // it would turn the loop into a busy one. Nothing can be accepted on it.
    fds[n++] = {listening_ ? listen_fd_ : -1, POLLIN, 0};
    fds[n++] = {recv_fd_, POLLIN, 0};
    for (int slot = 0; slot <= slots_.maxi(); ++slot) {
        if (!slots_.in_use(slot))
            continue;
        slot_of[n - FIRST_CLIENT] = slot;
        fds[n++] = {slots_.fd(slot), POLLIN, 0};
    }
    poll_all(std::span(fds.data(), n), RADIO_WAIT_MS);
    listen_ready_ = fds[0].revents != 0;
    radio_ready_ = fds[1].revents != 0;
    ready_.fill(false);
    for (std::size_t i = FIRST_CLIENT; i < n; ++i)
        ready_[static_cast<std::size_t>(slot_of[i - FIRST_CLIENT])] = fds[i].revents != 0;
}

void TunnelServer::close_slot(int slot) {
    ClientStream& stream = streams_[static_cast<std::size_t>(slot)];
    stream.ahead.clear();
    stream.decoder.clear();
    stream.in_run = false;
    ready_[static_cast<std::size_t>(slot)] = false;
    const int fd = slots_.release(slot);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void TunnelServer::idle_check() {
    const uint32_t now = j_util_getmstime();
    if (!slots_.check_due(now))
        return;
    std::puts("Checking client slots...");
    for (int slot : slots_.run_check(now)) {
        std::printf("Closing connection for socket %d. No packets since at least 2 hours\n",
                    slots_.fd(slot));
        close_slot(slot);
    }
}

void TunnelServer::accept_new() {
    if (!listen_ready_)
        return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd < 0)
        return;
    char from[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
    const uint32_t address = ntohl(peer.sin_addr.s_addr);
    if (!address_allowed(settings_.allowed, address)) {
        std::fprintf(stderr,
                     "jorvanel_tunnel: refused connection from %s: not an allowed network\n", from);
        ::close(fd);
        return;
    }
    std::printf("Got connection from %s on port %d, socket %d.\n", from, ntohs(peer.sin_port), fd);
    const int slot = slots_.add(fd, address, j_util_getmstime());
    if (slot == ClientSlots::ADDRESS_FULL) {
        std::printf("ERROR: Too many connections from %s. closing connection %d\n", from, fd);
        std::fprintf(stderr,
                     "jorvanel_tunnel: refused connection from %s: %d connections already\n", from,
                     settings_.per_address);
        ::close(fd);
        return;
    }
    if (slot < 0) {
        std::printf("ERROR: No free slot available. closing connection %d\n", fd);
        ::close(fd);
        return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void TunnelServer::radio_to_clients() {
    // The receive socket's handle is its descriptor, waited on with the others.
    if (!radio_ready_)
        return;
    for (int i = 0; i < RADIO_BURST; ++i) {
        const ssize_t n = j_socket_recv_raw(recv_fd_, buf_.data(), SERVER_DATAGRAM_MAX);
        if (n < 0)
            return; // nothing more waiting
        datagram_to_clients({buf_.data(), static_cast<std::size_t>(n)});
    }
}

void TunnelServer::datagram_to_clients(std::span<const uint8_t> datagram) {
    const auto len = encode_frame(escaped_buf_, datagram);
    if (!len)
        return; // cannot happen: the frame buffer holds the longest frame
    const std::span<const uint8_t> frame{escaped_buf_.data(), *len};
    for (int slot = 0; slot <= slots_.maxi(); ++slot) {
        if (!slots_.in_use(slot))
            continue;
        // A partial write counts as written: the client's decoder discards
        // the cut frame when the next one starts. What is sent to a client
        // is not its activity: silent connections still expire.
        if (send_frame(slots_.fd(slot), frame) < 0) {
            std::printf("Closing connection for socket %d. Unclean shutdown\n", slots_.fd(slot));
            close_slot(slot);
        }
    }
}

void TunnelServer::clients_to_radio() {
    for (int slot = 0; slot <= slots_.maxi(); ++slot) {
        const auto i = static_cast<std::size_t>(slot);
        if (slots_.in_use(slot) && (ready_[i] || streams_[i].in_run))
            serve_client(slot);
    }
}

// One read attempt on a client: at most one buffer's worth of bytes, every
// frame completed in them goes out. A frame may span passes, but a client
// whose bytes do not end in a complete frame must send more within
// RUN_LIMIT_MS, or its connection is closed.
void TunnelServer::serve_client(int slot) {
    const int fd = slots_.fd(slot);
    ClientStream& stream = streams_[static_cast<std::size_t>(slot)];
    const ReadAttempt attempt = stream.ahead.fill(fd);
    const uint32_t now = j_util_getmstime();
    if (attempt == ReadAttempt::Byte) {
        stream.last_byte = now;
        while (!stream.ahead.empty()) {
            stream.ahead.consume(stream.decoder.feed(stream.ahead.held()));
            if (stream.decoder.complete()) {
                slots_.touch(slot, now);
                forward(stream.decoder.frame());
                stream.decoder.clear();
                stream.in_run = false;
            } else {
                stream.in_run = true;
            }
        }
        return;
    }
    if (attempt == ReadAttempt::Nothing &&
        (!stream.in_run || !_ms_later(now, stream.last_byte + RUN_LIMIT_MS)))
        return;
    if (attempt == ReadAttempt::EndOfStream)
        std::printf("Closing connection for socket %d. Normal shutdown\n", fd);
    else
        std::printf("Closing connection for socket %d. Unclean shutdown\n", fd);
    close_slot(slot);
}

// A frame that does not decode, or whose datagram would not fit the datagram
// buffer, sends nothing.
void TunnelServer::forward(std::span<const uint8_t> frame) {
    const DecodedFrame d = decode_frame(buf_, frame);
    if (d.status == DecodedFrame::Status::Ok)
        j_socket_send_raw(send_fd_, buf_.data(), d.length);
}

} // namespace
} // namespace jorvanel::tools

int main(int argc, char** argv) {
    using namespace jorvanel::tools;
    line_buffered_stdout();
    ignore_broken_pipe();
    const Settings settings = parse_commandline_args(argc, argv);
    TunnelServer server(settings);
    server.setup();
    server.run();
}
