// SPDX-License-Identifier: MIT
// jorvanel_listen: the gateway. It receives every packet on the device
// side's port through the library (duplicates dropped, transfers
// reassembled), keeps those that pass the filters and hands each one to
// every output: readable lines, JSON Lines, a store, an MQTT broker. From
// MQTT it takes commands that it sends to the devices.
#include <getopt.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libjorvanel/filter.h>
#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

#include "gateway.h"
#include "output.h"
#include "tool_common.h"

namespace jorvanel::listen {
namespace {

// Used when -p or -o is not given, and printed in the usage text.
constexpr uint16_t DEFAULT_RECV_PORT = 5555;
constexpr uint16_t DEFAULT_SEND_PORT = 5556;
// The one failure status: bad options and a failed start-up both end with it, as the usage text
// says.
constexpr int EXIT_STARTUP = 2;

// Set only by the signal handlers and read by the gateway's loop, which stops on the first and
// prints and clears the counters on the second.
volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t counters_requested = 0;

// Only sets the flag; the loop sees it at its next pass, after the wait ends.
extern "C" void on_stop(int) {
    stop_requested = 1;
}

extern "C" void on_counters(int) {
    counters_requested = 1;
}

// Takes the stream so that -h prints on standard output; the list of outputs comes from
// output_help().
void print_usage(std::FILE* out) {
    std::fprintf(
        out,
        "Usage: jorvanel_listen [-p PORT] [-o PORT] [-i NODEID] [-f FILTER]... [-F OUTPUT]...\n"
        "                       [--cafile FILE] [-q] [-h]\n"
        "The gateway: shows, stores and publishes every packet the jorvanels send, and\n"
        "sends commands taken from MQTT to them. It ends on SIGINT or SIGTERM; SIGUSR1\n"
        "prints its counters.\n"
        "\n"
        "  -p PORT        receive port, default %u\n"
        "  -o PORT        send port for answers and commands, default %u\n"
        "  -i NODEID      the gateway's node ID (eight dotted numbers, or four for\n"
        "                 1.1.1.1.a.b.c.d): requests addressed to it are answered and\n"
        "                 transfers to it reassembled. Without -i nothing is ever sent\n"
        "                 unless an MQTT command asks for it.\n"
        "  -f KEYWORDS:ARGUMENT\n"
        "                 keep only matching packets, e.g. -f 'ID AND:1.1.1.1.0.0.0.7' or\n"
        "                 -f 'ACL AND:tmp'; several -f are combined with OR\n"
        "  -F OUTPUT      where packets go (repeatable, default kv):\n"
        "%s"
        "  --cafile FILE  certificate authorities for mqtts:// (default: the system's)\n"
        "  -q             no start-up line and no counters at exit\n"
        "  -h, --help     this text\n"
        "\n"
        "The MQTT password comes from the environment variable JORVANEL_MQTT_PASSWORD.\n"
        "Exit status: 0 after SIGINT or SIGTERM, 2 when it cannot start.\n",
        DEFAULT_RECV_PORT, DEFAULT_SEND_PORT, output_help().c_str());
}

// For mistakes on the command line: adds the hint to -h, which startup_error() leaves out.
[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "jorvanel_listen: %s\n", message.c_str());
    std::fprintf(stderr, "Try 'jorvanel_listen -h' for the options.\n");
    std::exit(EXIT_STARTUP);
}

[[noreturn]] void startup_error(const std::string& message) {
    std::fprintf(stderr, "jorvanel_listen: %s\n", message.c_str());
    std::exit(EXIT_STARTUP);
}

// A text that port_from_text() does not accept ends the program with the option and text named, so
// the caller always gets a usable port.
uint16_t port_option(const char* option, const char* text) {
    const std::optional<uint16_t> port = tools::port_from_text(text);
    if (!port)
        usage_error(std::string(option) + " " + text + ": a port is a number from 1 to 65535");
    return *port;
}

// Filters and outputs stay as text until the gateway exists, because making them needs its sockets
// and downlink; node_id points into argv.
struct CommandLine {
    GatewaySettings gateway;
    std::vector<std::string> filters;
    std::vector<std::string> outputs;
    const char* cafile = nullptr;
};

CommandLine parse_command_line(int argc, char** argv) {
    // 256 lies above every character, so the long option cannot collide with a short one.
    enum { OPT_CAFILE = 256 };
    static const option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                          {"cafile", required_argument, nullptr, OPT_CAFILE},
                                          {nullptr, 0, nullptr, 0}};
    CommandLine cl;
    cl.gateway.recv_port = DEFAULT_RECV_PORT;
    cl.gateway.send_port = DEFAULT_SEND_PORT;
    int c;
    // getopt prints nothing itself; the leading ':' in the option string makes a missing argument
    // return ':' rather than '?', so the two messages below can differ.
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":p:o:i:f:F:qh", long_options, nullptr)) != -1) {
        switch (c) {
        case 'p':
            cl.gateway.recv_port = port_option("-p", optarg);
            break;
        case 'o':
            cl.gateway.send_port = port_option("-o", optarg);
            break;
        case 'i':
            cl.gateway.node_id = optarg;
            break;
        case 'f':
            cl.filters.emplace_back(optarg);
            break;
        case 'F':
            cl.outputs.emplace_back(optarg);
            break;
        case 'q':
            cl.gateway.quiet = true;
            break;
        case OPT_CAFILE:
            cl.cafile = optarg;
            break;
        case 'h':
            print_usage(stdout);
            std::exit(0);
        case ':':
            // argv[optind - 1] is the word of argv that held the option just read.
            usage_error(std::string("option ") + argv[optind - 1] + " needs an argument");
        default:
            usage_error(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // getopt_long moves words that are not options to the end, so any word left there is refused,
    // wherever it stood.
    if (optind < argc)
        usage_error(std::string("unexpected argument ") + argv[optind]);
    // With no -F at all the packets still go somewhere: readable lines on standard output.
    if (cl.outputs.empty())
        cl.outputs.emplace_back("kv");
    return cl;
}

void install_signals() {
    // Zero-initialised, so sa_flags is 0.
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a signal ends the loop's wait at once.
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_counters;
    sigaction(SIGUSR1, &sa, nullptr);
    // With SIGPIPE ignored, writing to a closed pipe or socket gives an error instead of ending
    // the program; the line outputs then count the packet as failed.
    std::signal(SIGPIPE, SIG_IGN);
}

// The sockets are opened before the filters and outputs are made, because the outputs get the
// socket descriptors and the downlink through the context; a bad filter is a usage error, a socket
// or output that cannot be made a start-up error.
int run(int argc, char** argv) {
    const CommandLine cl = parse_command_line(argc, argv);
    install_signals();

    Gateway gateway(cl.gateway);
    std::string error;
    if (!gateway.open_sockets(error))
        startup_error(error);
    for (const std::string& f : cl.filters)
        if (!gateway.add_filter(f, error))
            usage_error(error);
    OutputContext ctx;
    ctx.cafile = cl.cafile;
    ctx.downlink = &gateway.downlink();
    ctx.recv_fd = gateway.recv_fd();
    ctx.send_fd = gateway.send_fd();
    for (const std::string& spec : cl.outputs) {
        std::unique_ptr<Output> out = make_output(spec, ctx, error);
        if (!out)
            startup_error(error);
        gateway.add_output(std::move(out));
    }
    // Returns only after SIGINT or SIGTERM, when the gateway has finished its outputs; hence the
    // status 0.
    gateway.run(stop_requested, counters_requested);
    return 0;
}

} // namespace
} // namespace jorvanel::listen

int main(int argc, char** argv) {
    return jorvanel::listen::run(argc, argv);
}
