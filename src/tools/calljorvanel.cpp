// SPDX-License-Identifier: MIT
// jorvanel_calljorvanel: makes one remote call to the jorvanels. It builds a
// packet from the tuples given on the command line, sends it once (plain,
// addressed to one node, or acknowledged) and prints the packets that come
// back until an exit condition matches or the user interrupts it.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <optional>
#include <string>
#include <string_view>

#include <libjorvanel/filter.h>
#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

#include "tool_common.h"

namespace jorvanel::tools {
namespace {

constexpr uint16_t default_send_port = 5556;
// Room for the data bytes of one tuple given with -a.
constexpr int DATA_MAX = 100;
// Longest wait for a reply in one pass of the receive loop; it also bounds
// how long the program takes to notice an interrupt.
constexpr uint16_t RECV_WAIT_MS = 500;

// Counter of the special types: each CAC option adds 2, each CAD option 1.
constexpr int FLAG_CAD = 1;
constexpr int FLAG_CAC = 2;

j_packet* packet = nullptr;
int flag = 0;
uint8_t address[PKT_ID_LEN];
uint8_t data[DATA_MAX];
volatile std::sig_atomic_t killed = 0;
uint16_t send_port = 0;
uint16_t receive_port = 0;
int filter = -1;
int exitcondfilter = -1;
int quiet = 0;

extern "C" void abortHandler(int) {
    killed = 1;
}

void print_help() {
    std::puts("calljorvanel is a tool to make flexible remote procedure calls to jorvanels.");
    std::puts("Types have to begin with a character!");
    std::puts("Usage: sendtojorvanel [-i inputport] [-o sendport] -a [type data]^+\n");
    std::printf("-o sendport            specify send port, default: %d\n", default_send_port);
    std::puts("-i inputport           specify input port, default: (sendport-1)");
    std::puts("-q                     quiet mode");
    std::puts("-a type:data           data to send");
    std::puts("-f filter              filter on received packets");
    std::puts("-e exitcondfilter      exit condition filter\n");
    std::puts("Special features:");
    std::puts("type CAD followed by 8 Byte Address to send the packet addressed");
    std::puts("EXAMPLE: sendtojorvanel -o 5556 -a ABC:1.2.3 -a CAD:1.1.1.1.192.0.2.10");
    std::puts("type CAC followed by 8 Byte Address to send the packet acknowleged");
    std::puts("EXAMPLE: sendtojorvanel -o 5556 -a ABC:1.2.3 -a CAC:1.1.1.1.192.0.2.10");
}

[[noreturn]] void help_and_exit() {
    print_help();
    std::exit(0);
}

// "type:value[:ignored...]": the text before the first colon and, when there
// is a colon, the text up to the next one.
struct TypeValue {
    std::string type;
    std::optional<std::string> value;
};

TypeValue split_at_colons(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return {std::string(text), std::nullopt};
    const std::string_view rest = text.substr(colon + 1);
    return {std::string(text.substr(0, colon)), std::string(rest.substr(0, rest.find(':')))};
}

bool starts_with_either(const std::string& type, const char* upper, const char* lower) {
    return type.compare(0, 3, upper) == 0 || type.compare(0, 3, lower) == 0;
}

// CAC and CAD take the node ID of the call; anything else is an error that
// ends the program.
void decode_address(const std::string& value) {
    if (j_util_decode_dot(address, value.c_str(), PKT_ID_LEN) != PKT_ID_LEN) {
        std::printf("ERROR: address %s could not be decoded: not enough arguments\n",
                    value.c_str());
        std::exit(255);
    }
}

void add_data_option(const char* text) {
    if (packet == nullptr)
        packet = j_pkt_alloc();
    if (packet == nullptr) {
        std::fprintf(stderr, "WARNING: -a %s left out: %s\n", text, j_util_strerr(errno));
        return;
    }
    const TypeValue tv = split_at_colons(text);
    if (!tv.value) {
        // No value: an empty tuple of that type, whatever its name is.
        if (j_acl_add_str(packet, tv.type.c_str(), nullptr, 0, 0) < 0)
            std::fprintf(stderr, "WARNING: -a %s left out: %s\n", text, j_util_strerr(errno));
        return;
    }
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) {
        std::fprintf(stderr, "WARNING: -a %s left out: types have to begin with a letter\n", text);
        return;
    }
    if (starts_with_either(tv.type, "CAC", "cac")) {
        flag += FLAG_CAC;
        decode_address(*tv.value);
        return;
    }
    if (starts_with_either(tv.type, "CAD", "cad")) {
        flag += FLAG_CAD;
        decode_address(*tv.value);
        return;
    }
    const int n = j_util_decode_dot(data, tv.value->c_str(), DATA_MAX);
    if (n < 0 || n > DATA_MAX) {
        std::fprintf(stderr,
                     "WARNING: -a %s left out: the data are not up to %d dotted numbers 0 to "
                     "255\n",
                     text, DATA_MAX);
        return;
    }
    if (j_acl_add_str(packet, tv.type.c_str(), data, static_cast<size_t>(n), 0) < 0)
        std::fprintf(stderr, "WARNING: -a %s left out: %s\n", text, j_util_strerr(errno));
}

void add_filter_option(int chain, const char* option, const char* text) {
    const TypeValue tv = split_at_colons(text);
    const char* arg = tv.value ? tv.value->c_str() : nullptr;
    const int r = j_filter_add_str(chain, tv.type.c_str(), arg);
    const int err = errno;
    std::printf("adding filter: %s:%s\n", tv.type.c_str(), arg ? arg : "(none)");
    std::fflush(stdout);
    if (r < 0)
        std::fprintf(stderr, "WARNING: %s %s not taken: %s\n", option, text, j_util_strerr(err));
}

// A port option's value; 0 means the default. A value that is no port is a
// usage error: the option is named on standard error, then the help text.
uint16_t port_or_help(char option, const char* text) {
    const auto port = port_option(option, text, ZeroPort::Allowed);
    if (!port)
        help_and_exit();
    return *port;
}

void parse_commandline_args(int argc, char** argv) {
    const auto long_options = help_long_options();
    int c;
    while ((c = getopt_long(argc, argv, "a:o:i:qf:e:h", long_options.data(), nullptr)) != -1) {
        switch (c) {
        case 'a':
            add_data_option(optarg);
            break;
        case 'o':
            send_port = port_or_help('o', optarg);
            break;
        case 'i':
            receive_port = port_or_help('i', optarg);
            break;
        case 'q':
            quiet = 1;
            break;
        case 'f':
            add_filter_option(filter, "-f", optarg);
            break;
        case 'e':
            add_filter_option(exitcondfilter, "-e", optarg);
            break;
        default:
            help_and_exit();
        }
    }
    if (send_port == 0)
        send_port = default_send_port;
    if (optind < argc)
        help_and_exit();
}

int send_once(int fd_out, int fd_in) {
    switch (flag) {
    case FLAG_CAD:
        return j_socket_send_addressed(fd_out, packet, address);
    case FLAG_CAC:
    case FLAG_CAC + FLAG_CAD:
        return j_socket_send_acked(fd_out, fd_in, packet, address);
    default:
        return j_socket_send(fd_out, packet);
    }
}

// Shows what comes back until the exit condition matches or the user
// interrupts.
void receive_loop(int fd_in, int fd_out) {
    while (killed == 0) {
        std::fflush(stdout);
        const int ready = j_socket_select(fd_in, RECV_WAIT_MS);
        if (ready < 0 && errno != EINTR) {
            // The socket cannot be waited on (its port could not be bound):
            // keep the pace of the normal wait instead of spinning.
            j_util_sleepms(RECV_WAIT_MS);
            continue;
        }
        if (ready <= 0)
            continue;
        j_packet* p = j_socket_recv(fd_in, fd_out);
        if (p == nullptr)
            continue;
        bool show = true;
        if (j_filter_apply(exitcondfilter, p) > 0)
            killed = 1;
        else if (j_filter_apply(filter, p) == 0)
            show = false;
        if (show)
            j_describe_pkt(p);
        j_pkt_free(p);
    }
}

int calljorvanel(int argc, char** argv) {
    struct sigaction sa {};
    sa.sa_handler = abortHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    filter = j_filter_create("filter");
    exitcondfilter = j_filter_create("exitcondfilter");

    parse_commandline_args(argc, argv);
    if (packet == nullptr) {
        std::puts("Error: No data to send specified.");
        return 3;
    }
    if (receive_port == 0)
        receive_port = static_cast<uint16_t>(send_port - 1);

    const int fd_in = j_socket_open(0, 0, receive_port);
    const int fd_out = j_socket_open(0, 0, send_port);
    j_socket_set_option(fd_in, SOCKET_RECV_ALL, 1);
    j_socket_set_option(fd_in, SOCKET_DUPFILTER, 0);
    j_socket_set_option(fd_in, SOCKET_AUTOACK | SOCKET_BLOCKING, 0);
    // Bind the receive socket before anything is sent: a reply that arrived
    // before the socket's first wait would otherwise find no socket and be
    // lost.
    j_socket_select(fd_in, 0);

    if (!quiet) {
        std::puts("Send socket:");
        j_describe_socket(fd_out);
        std::puts("Receive socket:");
        j_describe_socket(fd_in);
        std::puts("Data will be filtered with:");
        j_describe_filter(filter);
        std::puts("\n");
    }

    const int result = send_once(fd_out, fd_in);
    const int send_errno = errno;
    if (result <= 0) {
        // Why it failed, as a second line (on standard error in quiet mode).
        char why[160];
        if (result < 0 && send_errno == EPROTO &&
            (flag == FLAG_CAC || flag == FLAG_CAC + FLAG_CAD)) {
            std::snprintf(why, sizeof why,
                          "no acknowledgement from %u.%u.%u.%u.%u.%u.%u.%u after %d tries",
                          address[0], address[1], address[2], address[3], address[4], address[5],
                          address[6], address[7], j_socket_get_retry(fd_out));
        } else if (result < 0) {
            std::snprintf(why, sizeof why, "%s", j_util_strerr(send_errno));
        } else {
            std::snprintf(why, sizeof why, "no destination took the packet");
        }
        if (!quiet)
            std::printf("Failed to send packet on port %d\n%s\n", send_port, why);
        else
            std::fprintf(stderr, "Failed to send packet on port %d: %s\n", send_port, why);
    }
    if (!quiet && result > 0) {
        j_describe_pkt(packet);
        std::printf("Sent packet on port %d\n", send_port);
    }
    j_pkt_free(packet);
    packet = nullptr;
    if (result == -1)
        return 2;

    receive_loop(fd_in, fd_out);
    j_socket_close(fd_out);
    j_socket_close(fd_in);
    return 0;
}

} // namespace
} // namespace jorvanel::tools

int main(int argc, char** argv) {
    jorvanel::tools::line_buffered_stdout();
    return jorvanel::tools::calljorvanel(argc, argv);
}
