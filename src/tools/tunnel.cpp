// SPDX-License-Identifier: MIT
// jorvanel_tunnel: carries the raw datagram traffic of the radio side over
// TCP to up to MAX_CLIENTS clients (usually jorvanel_tunnel_client).
//
// Every datagram that arrives on the receive socket goes, as one frame, to
// every connected client; every complete frame from a client goes out as a
// datagram through the send socket. One thread polls everything in turn.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <vector>

#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

#include "tool_common.h"
#include "tunnel_frame.h"
#include "tunnel_slots.h"

namespace jorvanel::tools {
namespace {

constexpr const char* USAGE =
    "Usage: tunnel -p <port> -s <jorvanel send port> -r <jorvanel receive port>";
// Read attempts that may find nothing before a client's run ends.
constexpr int MAX_FAILED_ATTEMPTS = 20;
// Pause after a failed read attempt.
constexpr unsigned long FAILED_ATTEMPT_PAUSE_MS = 1;
// Longest wait for the radio side in one pass.
constexpr uint16_t RADIO_WAIT_MS = 10;

struct Settings {
    uint16_t port = 5000;
    uint16_t j_recv_port = 5555;
    uint16_t j_send_port = 5556;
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

Settings parse_commandline_args(int argc, char** argv) {
    Settings s;
    opterr = 0;
    const auto long_options = help_long_options();
    int c;
    while ((c = getopt_long(argc, argv, "p:s:r:h", long_options.data(), nullptr)) != -1) {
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
        : settings_(s), slots_(j_util_getmstime()), decoder_(SERVER_FRAME_MAX) {}

    void setup();
    [[noreturn]] void run();

  private:
    void wait_for_work();
    void idle_check();
    void accept_new();
    void radio_to_clients();
    void clients_to_radio();
    void serve_client(int slot);
    void close_slot(int slot);

    Settings settings_;
    ClientSlots slots_;
    FrameDecoder decoder_;
    int recv_fd_ = -1;
    int send_fd_ = -1;
    int listen_fd_ = -1;
    // One byte more than the longest datagram, so that a client frame
    // holding a longer one is recognised and dropped (see decode_frame).
    std::array<uint8_t, SERVER_DATAGRAM_MAX + 1> buf_{};
    std::array<uint8_t, SERVER_FRAME_MAX> escaped_buf_{};
    // Bytes read from each client ahead of the decoder.
    std::vector<ReadAhead> ahead_ = std::vector<ReadAhead>(MAX_CLIENTS);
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
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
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
    j_socket_set_option(recv_fd_, SOCKET_BLOCKING, 0);
    j_socket_recv_raw(recv_fd_, buf_.data(), 0);
    j_socket_set_option(recv_fd_, SOCKET_BLOCKING, 1);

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
// has arrived, and waits at most RADIO_WAIT_MS; it does not wait at all
// while a client's bytes read ahead still hold a frame to hand over.
void TunnelServer::wait_for_work() {
    constexpr std::size_t FIRST_CLIENT = 2;
    std::array<pollfd, FIRST_CLIENT + MAX_CLIENTS> fds{};
    std::array<int, MAX_CLIENTS> slot_of{};
    std::size_t n = 0;
    // A socket that is not listening reports a hang-up at once: waiting on
    // it would turn the loop into a busy one. Nothing can be accepted on it.
    fds[n++] = {listening_ ? listen_fd_ : -1, POLLIN, 0};
    fds[n++] = {recv_fd_, POLLIN, 0};
    bool held = false;
    for (int slot = 0; slot <= slots_.maxi(); ++slot) {
        if (!slots_.in_use(slot))
            continue;
        slot_of[n - FIRST_CLIENT] = slot;
        fds[n++] = {slots_.fd(slot), POLLIN, 0};
        held = held || !ahead_[static_cast<std::size_t>(slot)].empty();
    }
    poll_all(std::span(fds.data(), n), held ? 0 : RADIO_WAIT_MS);
    listen_ready_ = fds[0].revents != 0;
    radio_ready_ = fds[1].revents != 0;
    ready_.fill(false);
    for (std::size_t i = FIRST_CLIENT; i < n; ++i)
        ready_[static_cast<std::size_t>(slot_of[i - FIRST_CLIENT])] = fds[i].revents != 0;
}

void TunnelServer::close_slot(int slot) {
    ahead_[static_cast<std::size_t>(slot)].clear();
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
    std::printf("Got connection from %s on port %d, socket %d.\n", inet_ntoa(peer.sin_addr),
                ntohs(peer.sin_port), fd);
    if (slots_.add(fd, j_util_getmstime()) < 0) {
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
    const ssize_t n = j_socket_recv_raw(recv_fd_, buf_.data(), SERVER_DATAGRAM_MAX);
    if (n < 0)
        return;
    const auto len = encode_frame(escaped_buf_, {buf_.data(), static_cast<std::size_t>(n)});
    if (!len)
        return; // cannot happen: the frame buffer holds the longest frame
    const std::span<const uint8_t> frame{escaped_buf_.data(), *len};
    for (int slot = 0; slot <= slots_.maxi(); ++slot) {
        if (!slots_.in_use(slot))
            continue;
        // A partial write counts as written: the client's decoder discards
        // the cut frame when the next one starts.
        if (send_frame(slots_.fd(slot), frame) >= 0) {
            slots_.touch(slot, j_util_getmstime());
        } else {
            std::printf("Closing connection for socket %d. Unclean shutdown\n", slots_.fd(slot));
            close_slot(slot);
        }
    }
}

void TunnelServer::clients_to_radio() {
    for (int slot = 0; slot <= slots_.maxi(); ++slot) {
        const auto i = static_cast<std::size_t>(slot);
        if (slots_.in_use(slot) && (ready_[i] || !ahead_[i].empty()))
            serve_client(slot);
    }
}

// One run of read attempts on a client with data: it ends with a complete
// frame, or after the last of MAX_FAILED_ATTEMPTS attempts that found no
// byte, and then the connection is closed. An attempt takes every byte that
// is there at once; bytes after a complete frame are kept for the next pass,
// where they are handed over as if they had been read then.
void TunnelServer::serve_client(int slot) {
    const int fd = slots_.fd(slot);
    ReadAhead& ahead = ahead_[static_cast<std::size_t>(slot)];
    ReadAttempt last = ReadAttempt::Nothing;
    int failed = 0;
    bool complete = false;
    while (!complete && failed < MAX_FAILED_ATTEMPTS) {
        last = ahead.fill(fd);
        if (last == ReadAttempt::Byte) {
            ahead.consume(decoder_.feed(ahead.held()));
            complete = decoder_.complete();
        } else {
            ++failed;
            j_util_sleepms(FAILED_ATTEMPT_PAUSE_MS);
        }
    }
    if (complete) {
        slots_.touch(slot, j_util_getmstime());
        // A frame that does not decode, or whose datagram would not fit the
        // datagram buffer, sends nothing.
        const DecodedFrame d = decode_frame(buf_, decoder_.frame());
        if (d.status == DecodedFrame::Status::Ok)
            j_socket_send_raw(send_fd_, buf_.data(), d.length);
    }
    // A frame must arrive within one run: a cut one is forgotten here.
    decoder_.clear();
    if (complete)
        return;
    if (last == ReadAttempt::EndOfStream)
        std::printf("Closing connection for socket %d. Normal shutdown\n", fd);
    else
        std::printf("Closing connection for socket %d. Unclean shutdown\n", fd);
    close_slot(slot);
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
