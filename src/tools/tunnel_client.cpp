// SPDX-License-Identifier: MIT
// jorvanel_tunnel_client: the remote end of jorvanel_tunnel. It connects to
// the server over TCP and relays both ways between that connection and two
// datagram sockets on its own host; when the connection breaks it connects
// again.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string_view>

#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

#include "tool_common.h"
#include "tunnel_frame.h"

namespace jorvanel::tools {
namespace {

constexpr const char* USAGE = "Usage: tunnel_client -p <port> -h <host> -s <jorvanel send "
                              "port> -r <jorvanel receive port>";
// Longest wait for the radio side in one pass.
constexpr uint16_t RADIO_WAIT_MS = 10;
// Datagrams sent on to the server in one pass at most: a burst costs one
// wait instead of one each, and a flood still leaves every pass time to
// serve the connection.
constexpr int RADIO_BURST = 64;
// Pause between two reconnection tries unless -t says otherwise.
constexpr unsigned long DEFAULT_RECONNECT_PAUSE_MS = 60'000;

enum AddrType { ADDR_NONE = 0, ADDR_HOSTNAME = 1, ADDR_IPADDR = 2 };

struct Settings {
    uint16_t port = 5000;
    uint16_t j_recv_port = 5555;
    uint16_t j_send_port = 5556;
    const char* hostname = nullptr;
    const char* ipaddr = nullptr;
    int addr_type = ADDR_NONE; // the later of -h and -i wins
    unsigned long reconnect_pause_ms = DEFAULT_RECONNECT_PAUSE_MS;
};

// Shortest pause between reconnection tries that -t takes: less would
// spin on refused connects.
constexpr unsigned long MIN_RECONNECT_PAUSE_MS = 100;

void print_usage() {
    std::puts(USAGE);
}

// Help asked for, or the self-test: a normal end.
[[noreturn]] void print_help() {
    print_usage();
    std::exit(0);
}

// Every failure ends with status 1, so that a supervisor can tell.
[[noreturn]] void usage_error() {
    print_usage();
    std::exit(1);
}

// The value --help is reported as.
constexpr int OPT_HELP = 256;

// A port option's value. 0 is taken: all three ports 0 without a server
// is the program's self-test. Anything else is a usage error that names
// the option.
uint16_t port_or_help(char option, const char* text) {
    const auto port = port_option(option, text, ZeroPort::Allowed);
    if (!port)
        usage_error();
    return *port;
}

// -t: whole milliseconds, at least MIN_RECONNECT_PAUSE_MS.
unsigned long pause_or_usage(const char* text) {
    const std::string_view digits = text;
    unsigned long ms = 0;
    bool ok = !digits.empty() && digits.size() <= 9;
    for (char c : digits) {
        ok = ok && c >= '0' && c <= '9';
        ms = ms * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!ok || ms < MIN_RECONNECT_PAUSE_MS) {
        std::fprintf(stderr,
                     "jorvanel_tunnel_client: -t %s: give the pause between reconnection tries in "
                     "milliseconds, at least %lu\n",
                     text, MIN_RECONNECT_PAUSE_MS);
        usage_error();
    }
    return ms;
}

// -i: a dotted IPv4 address.
const char* address_or_usage(const char* text) {
    in_addr addr{};
    if (::inet_aton(text, &addr) == 0) {
        std::fprintf(stderr,
                     "jorvanel_tunnel_client: -i %s: not an IPv4 address; give it as a.b.c.d, or "
                     "a host name with -h\n",
                     text);
        usage_error();
    }
    return text;
}

Settings parse_commandline_args(int argc, char** argv) {
    Settings s;
    opterr = 0;
    // -h names the server host, so --help has a letter of its own.
    const auto long_options = help_long_options(OPT_HELP);
    int c;
    // -t (milliseconds between reconnection tries) is an addition for
    // testing and impatient users; the usage line lists the classic options.
    while ((c = getopt_long(argc, argv, "p:h:i:s:r:t:", long_options.data(), nullptr)) != -1) {
        switch (c) {
        case 'p':
            s.port = port_or_help('p', optarg);
            break;
        case 'h':
            s.hostname = optarg;
            s.addr_type = ADDR_HOSTNAME;
            break;
        case 'i':
            s.ipaddr = address_or_usage(optarg);
            s.addr_type = ADDR_IPADDR;
            break;
        case 's':
            s.j_send_port = port_or_help('s', optarg);
            break;
        case 'r':
            s.j_recv_port = port_or_help('r', optarg);
            break;
        case 't':
            s.reconnect_pause_ms = pause_or_usage(optarg);
            break;
        case OPT_HELP:
            print_help();
        default:
            usage_error();
        }
    }
    // Arguments that are not options are ignored.
    if (s.port == 0 && s.j_send_port == 0 && s.j_recv_port == 0 && s.addr_type == ADDR_NONE) {
        std::puts("test");
        print_help();
    }
    return s;
}

class TunnelClient {
  public:
    explicit TunnelClient(const Settings& s) : settings_(s), decoder_(CLIENT_FRAME_MAX) {}

    void setup();
    [[noreturn]] void run();

  private:
    void wait_for_work();
    void server_to_radio();
    void radio_to_server();
    void forward_frame();
    void drop_connection(bool normal);
    void reconnect();

    Settings settings_;
    FrameDecoder decoder_;
    sockaddr_in server_{};
    int connfd_ = -1;
    int recv_fd_ = -1;
    int send_fd_ = -1;
    // One byte more than the longest datagram, so that a server frame
    // holding a longer one is recognised and dropped (see decode_frame).
    std::array<uint8_t, CLIENT_DATAGRAM_MAX + 1> buf_{};
    std::array<uint8_t, CLIENT_FRAME_MAX> escaped_buf_{};
    // Bytes read from the server ahead of the decoder.
    ReadAhead ahead_;
    // What the last wait found ready.
    bool server_ready_ = false;
    bool radio_ready_ = false;
};

void TunnelClient::setup() {
    recv_fd_ = j_socket_open(0, 0, settings_.j_recv_port);
    send_fd_ = j_socket_open(0, 0, settings_.j_send_port);

    connfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (connfd_ < 0) {
        std::perror("socket");
        std::exit(1);
    }
    server_.sin_family = AF_INET;
    server_.sin_port = htons(settings_.port);
    if (settings_.addr_type == ADDR_HOSTNAME) {
        const hostent* he = ::gethostbyname(settings_.hostname);
        if (he == nullptr || he->h_addrtype != AF_INET || he->h_addr_list[0] == nullptr) {
            ::herror("gethostbyname");
            usage_error();
        }
        std::memcpy(&server_.sin_addr, he->h_addr_list[0], sizeof server_.sin_addr);
    } else if (settings_.addr_type == ADDR_IPADDR) {
        ::inet_aton(settings_.ipaddr, &server_.sin_addr); // checked with the options
    } else {
        errno = EDESTADDRREQ;
        std::perror("No Server Address");
        usage_error();
    }
    if (::connect(connfd_, reinterpret_cast<sockaddr*>(&server_), sizeof server_) < 0) {
        std::perror("connect");
        std::exit(1);
    }

    // Binding now queues datagrams from this moment on; the raw read of
    // length 0 does the bind and drops at most one datagram already waiting.
    // The socket stays non-blocking: each pass reads what is waiting.
    j_socket_set_option(recv_fd_, SOCKET_BLOCKING, 0);
    j_socket_recv_raw(recv_fd_, buf_.data(), 0);

    std::puts("Starting poll loop...");
}

void TunnelClient::run() {
    for (;;) {
        wait_for_work();
        server_to_radio();
        radio_to_server();
    }
}

// One wait on the connection and the receive socket at once: the pass goes
// on as soon as either has something, and waits at most RADIO_WAIT_MS; it
// does not wait at all while bytes read ahead still hold a frame.
void TunnelClient::wait_for_work() {
    // The receive socket's handle is its descriptor.
    std::array<pollfd, 2> fds{{{connfd_, POLLIN, 0}, {recv_fd_, POLLIN, 0}}};
    poll_all(fds, ahead_.empty() ? RADIO_WAIT_MS : 0);
    server_ready_ = fds[0].revents != 0;
    radio_ready_ = fds[1].revents != 0;
}

void TunnelClient::server_to_radio() {
    if (!server_ready_ && ahead_.empty())
        return;
    // Read until a frame is complete or nothing more is there. A frame that
    // TCP delivers in pieces stays in the decoder until its rest arrives:
    // only the end of the stream or a read error breaks the connection.
    // Each attempt takes every byte already there; bytes after a complete
    // frame wait for the next pass.
    for (;;) {
        switch (ahead_.fill(connfd_)) {
        case ReadAttempt::Byte:
            ahead_.consume(decoder_.feed(ahead_.held()));
            if (decoder_.complete()) {
                forward_frame();
                return;
            }
            break;
        case ReadAttempt::Nothing:
            return;
        case ReadAttempt::EndOfStream:
            drop_connection(true);
            return;
        case ReadAttempt::Error:
            drop_connection(false);
            return;
        }
    }
}

void TunnelClient::forward_frame() {
    const DecodedFrame d = decode_frame(buf_, decoder_.frame());
    decoder_.clear();
    // A frame that does not decode, or whose datagram is longer than the
    // datagram buffer, is dropped.
    if (d.status != DecodedFrame::Status::Ok)
        return;
    if (j_socket_send_raw(send_fd_, buf_.data(), d.length) < 0) {
        j_socket_close(recv_fd_);
        j_socket_close(send_fd_);
        std::exit(0);
    }
}

void TunnelClient::drop_connection(bool normal) {
    ::shutdown(connfd_, SHUT_RDWR);
    ::close(connfd_);
    std::printf("Closing connection for socket %d. %s shutdown\n", connfd_,
                normal ? "Normal" : "Unclean");
    connfd_ = -1;
    // A frame cut by the break would never be completed by the new
    // connection, whose first frame starts afresh.
    decoder_.clear();
    ahead_.clear();
    reconnect();
}

void TunnelClient::reconnect() {
    std::puts("Trying to reconnect server...");
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            continue;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&server_), sizeof server_) == 0) {
            connfd_ = fd;
            break;
        }
        ::close(fd);
        j_util_sleepms(settings_.reconnect_pause_ms);
    }
    std::puts("Connected to server!");
}

void TunnelClient::radio_to_server() {
    if (!radio_ready_)
        return;
    for (int i = 0; i < RADIO_BURST; ++i) {
        const ssize_t n = j_socket_recv_raw(recv_fd_, buf_.data(), CLIENT_DATAGRAM_MAX);
        if (n < 0)
            return; // nothing more waiting
        const auto len = encode_frame(escaped_buf_, {buf_.data(), static_cast<std::size_t>(n)});
        if (!len)
            return; // cannot happen: the frame buffer holds the longest frame
        if (send_frame(connfd_, {escaped_buf_.data(), *len}) < 0) {
            std::perror("send");
            return;
        }
    }
}

} // namespace
} // namespace jorvanel::tools

int main(int argc, char** argv) {
    using namespace jorvanel::tools;
    line_buffered_stdout();
    ignore_broken_pipe();
    const Settings settings = parse_commandline_args(argc, argv);
    TunnelClient client(settings);
    client.setup();
    client.run();
}
