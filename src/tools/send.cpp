// SPDX-License-Identifier: MIT
// jorvanel_send: sends a file (or standard input) to one node as one
// fragmented transfer and shows how far it has come. The program drives the
// library's receive loop itself: acknowledgements, resends and the time-outs
// all run inside j_socket_recv.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

#include <libjorvanel/frag.h>
#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

#include "send_progress.h"
#include "send_timeout.h"
#include "tool_common.h"

namespace jorvanel::tools {
namespace {

constexpr uint16_t DEFAULT_SEND_PORT = 5556;
// Type of the tuples that carry the file's bytes.
constexpr const char* FILE_TUPLE_TYPE = "fil";
// Longest wait for an answer in one pass of the loop; the pass also runs the
// resend timers, so it is kept well below the time-out per try.
constexpr uint32_t LONGEST_WAIT_MS = 50;
// Exit statuses.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_ABORTED = 1;
constexpr int EXIT_USAGE = 2;

volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_signal(int sig) {
    interrupted = sig;
}

struct Settings {
    uint16_t send_port = DEFAULT_SEND_PORT;
    uint16_t input_port = 0; // 0: send port - 1
    bool quiet = false;
    const char* file = nullptr;
    const char* node_text = nullptr;
    uint8_t node[PKT_ID_LEN] = {};
};

const char* const USAGE = "Usage: jorvanel_send [-o PORT] [-i PORT] [-q] FILE|- NODEID\n";

void print_help() {
    std::printf("%s"
                "Sends a file (- for standard input) to one node as one fragmented transfer\n"
                "and shows its progress on standard error.\n"
                "\n"
                "-o PORT     port the parts are sent on, default: %d\n"
                "-i PORT     port the answers arrive on, default: (send port - 1)\n"
                "-q          show no progress and no summary, only errors\n"
                "-h, --help  this text\n"
                "\n"
                "NODEID is eight dotted bytes, or a.b.c.d for 1.1.1.1.a.b.c.d.\n"
                "Exit status: 0 sent, 1 aborted, 2 usage error or unreadable file,\n"
                "130 interrupted.\n",
                USAGE, DEFAULT_SEND_PORT);
}

[[noreturn]] void usage_error(const char* what, const char* arg) {
    if (what != nullptr)
        std::fprintf(stderr, "jorvanel_send: %s%s%s\n", what, arg ? ": " : "", arg ? arg : "");
    std::fputs(USAGE, stderr);
    std::exit(EXIT_USAGE);
}

// A port on the command line: 1 to 65535, nothing else; the option is
// named in the message.
uint16_t port_argument(char option, const char* text) {
    const auto port = port_option(option, text);
    if (!port)
        usage_error(nullptr, nullptr);
    return *port;
}

// Eight dotted bytes, or the short form a.b.c.d for 1.1.1.1.a.b.c.d.
bool parse_node_id(const char* text, uint8_t (&id)[PKT_ID_LEN]) {
    uint8_t bytes[PKT_ID_LEN] = {};
    const int n = j_util_decode_dot(bytes, text, PKT_ID_LEN);
    if (n == PKT_ID_LEN) {
        std::memcpy(id, bytes, PKT_ID_LEN);
        return true;
    }
    if (n == PKT_ID_LEN / 2) {
        std::memset(id, 1, PKT_ID_LEN / 2);
        std::memcpy(id + PKT_ID_LEN / 2, bytes, PKT_ID_LEN / 2);
        return true;
    }
    return false;
}

Settings parse_commandline(int argc, char** argv) {
    Settings s;
    const auto long_options = help_long_options();
    int c;
    while ((c = getopt_long(argc, argv, "o:i:qh", long_options.data(), nullptr)) != -1) {
        switch (c) {
        case 'o':
            s.send_port = port_argument('o', optarg);
            break;
        case 'i':
            s.input_port = port_argument('i', optarg);
            break;
        case 'q':
            s.quiet = true;
            break;
        case 'h':
            print_help();
            std::exit(EXIT_DONE);
        default:
            usage_error(nullptr, nullptr);
        }
    }
    if (argc - optind != 2)
        usage_error(argc - optind < 2 ? "a file and a node ID are needed" : "too many arguments",
                    nullptr);
    s.file = argv[optind];
    s.node_text = argv[optind + 1];
    if (!parse_node_id(s.node_text, s.node))
        usage_error("not a node ID (eight dotted bytes, or four)", s.node_text);
    if (s.input_port == 0)
        s.input_port = s.send_port == 1 ? 65535 : static_cast<uint16_t>(s.send_port - 1);
    return s;
}

// The whole file, read to its end (pipes and devices too). A transfer's
// length has 32 bits.
bool read_all(const char* name, std::vector<uint8_t>& data) {
    const bool from_stdin = std::strcmp(name, "-") == 0;
    std::FILE* f = from_stdin ? stdin : std::fopen(name, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "jorvanel_send: %s: %s\n", name, std::strerror(errno));
        return false;
    }
    const char* shown = from_stdin ? "standard input" : name;
    uint8_t chunk[65536];
    bool ok = true;
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, f);
        if (n > UINT32_MAX - data.size()) {
            std::fprintf(stderr, "jorvanel_send: %s: too large (at most %u bytes)\n", shown,
                         UINT32_MAX);
            ok = false;
            break;
        }
        data.insert(data.end(), chunk, chunk + n);
        if (n < sizeof chunk) {
            if (std::ferror(f)) {
                std::fprintf(stderr, "jorvanel_send: %s: %s\n", shown, std::strerror(errno));
                ok = false;
            }
            break;
        }
    }
    if (!from_stdin)
        std::fclose(f);
    return ok;
}

uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

double now_ms_fine() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void show(const std::string& text) {
    if (!text.empty())
        std::fputs(text.c_str(), stderr);
}

// One transfer from start to end.
class Transfer {
  public:
    Transfer(int fd_out, int fd_in, ProgressStyle style)
        : fd_out_(fd_out), fd_in_(fd_in), meter_(style, now_ms()),
          retries_(j_socket_get_retry(fd_out)), configured_ms_(j_socket_get_timeout(fd_in)),
          timeout_(configured_ms_, retries_ + 1), current_timeout_ms_(configured_ms_) {}

    // Starts the transfer; false with errno when the library refuses.
    bool start(const std::vector<uint8_t>& data, const uint8_t* node) {
        uint8_t type[2];
        j_util_str2acl(FILE_TUPLE_TYPE, type);
        start_ms_ = now_ms();
        part_sent_ms_ = now_ms_fine();
        ticket_ = j_socket_send_buffer(fd_out_, fd_in_, data.data(),
                                       static_cast<uint32_t>(data.size()), node, type);
        reading_.total = data.size();
        reading_.resent = 0;
        return ticket_ >= 0;
    }

    // Runs the receive loop until the transfer ends or a signal comes: the
    // final state (FRAG_FINISHED or FRAG_ABORTED), or -1 when interrupted.
    int run() {
        int status = j_socket_get_send_status(ticket_);
        while (status == FRAG_ACTIVE && interrupted == 0) {
            // The receive returns at the latest after the wait, whether or
            // not something came: each call also runs the resend timers.
            prepare_wait(std::min(LONGEST_WAIT_MS, current_timeout_ms_ / 4 + 1));
            if (j_packet* p = j_socket_recv(fd_in_, fd_out_))
                j_pkt_free(p);
            status = observe();
        }
        observe();
        return interrupted != 0 && status == FRAG_ACTIVE ? -1 : status;
    }

    // Ends the progress display.
    void finish_display() {
        reading_.complete = j_socket_get_send_status(ticket_) == FRAG_FINISHED;
        show(meter_.finish(now_ms(), reading_));
    }

    // Drops the transfer (an interrupted one is simply no longer sent; the
    // node gives it up after its inactivity time-out).
    void release() {
        if (ticket_ >= 0)
            j_socket_delete_send_context(ticket_);
        ticket_ = -1;
    }

    const TransferReading& reading() const { return reading_; }
    uint64_t elapsed_ms() const { return now_ms() - start_ms_; }
    int tries() const { return retries_ + 1; }

  private:
    // Reads the transfer's progress, adapts the time-out per try and
    // updates the display; the transfer's state. Runs once per part, so it
    // reads the clock once and asks the library only what it must.
    int observe() {
        const int status = j_socket_get_send_status(ticket_);
        uint64_t done = 0;
        uint64_t total = 0;
        if (j_socket_get_send_progress(ticket_, &done, &total) != 0)
            return status;
        const int resent = j_socket_get_send_resent(ticket_);
        const uint64_t resent_now = resent > 0 ? static_cast<uint64_t>(resent) : 0;
        const double now = now_ms_fine();
        if (done > reading_.done) {
            // Only a part answered at its first try tells the round trip.
            if (resent_now == resent_at_part_)
                timeout_.measured(now - part_sent_ms_);
            else
                timeout_.answered_after_resends(static_cast<int>(resent_now - resent_at_part_));
            part_sent_ms_ = now; // the next part went out in the same call
            resent_at_part_ = resent_now;
        }
        reading_.done = done;
        reading_.total = total;
        reading_.resent = resent_now;
        reading_.complete = status == FRAG_FINISHED;
        set_timeout(timeout_.timeout_ms(static_cast<int>(resent_now - resent_at_part_)));
        show(meter_.update(static_cast<uint64_t>(now), reading_));
        return status;
    }

    // Bounds the next receive's wait to ms (at least 1). The answering
    // socket blocks with a receive time-out, so that one system call waits
    // for the answer and reads it; the time-out is set again only when the
    // wait changes. Should the system refuse it, the socket turns
    // non-blocking and the wait is a j_socket_select before the receive.
    void prepare_wait(uint32_t ms) {
        if (!timed_receive_) {
            j_socket_select(fd_in_, static_cast<uint16_t>(ms));
            return;
        }
        if (ms == wait_ms_)
            return;
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
        if (::setsockopt(fd_in_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) {
            wait_ms_ = ms;
            return;
        }
        timed_receive_ = false;
        j_socket_set_option(fd_in_, SOCKET_BLOCKING, 0);
        j_socket_select(fd_in_, static_cast<uint16_t>(ms));
    }

    // The time-out is the receiving socket's; the retries stay as set.
    void set_timeout(uint32_t ms) {
        if (ms == current_timeout_ms_)
            return;
        if (j_socket_set_retry(fd_in_, static_cast<uint8_t>(j_socket_get_retry(fd_in_)), ms) == 0)
            current_timeout_ms_ = ms;
    }

    int fd_out_;
    int fd_in_;
    ProgressMeter meter_;
    int retries_;
    uint32_t configured_ms_;
    AckTimeout timeout_;
    uint32_t current_timeout_ms_;
    uint32_t wait_ms_ = 0;
    bool timed_receive_ = true;
    int ticket_ = -1;
    uint64_t start_ms_ = 0;
    double part_sent_ms_ = 0;
    uint64_t resent_at_part_ = 0;
    TransferReading reading_;
};

// The part in flight, counted from 1, and the number of parts.
struct PartCount {
    uint64_t part;
    uint64_t parts;
};

PartCount parts_of(const TransferReading& r) {
    const uint64_t parts = r.total == 0 ? 1 : (r.total + FRAG_PART_SIZE - 1) / FRAG_PART_SIZE;
    const uint64_t part = r.done / FRAG_PART_SIZE + 1;
    return {part < parts ? part : parts, parts};
}

int send_file(const Settings& s) {
    std::vector<uint8_t> data;
    if (!read_all(s.file, data))
        return EXIT_USAGE;

    const int fd_in = j_socket_open(0, 0, s.input_port);
    const int fd_out = j_socket_open(0, 0, s.send_port);
    if (fd_in < 0 || fd_out < 0) {
        std::fprintf(stderr, "jorvanel_send: cannot open the sockets: %s\n", j_util_strerr(errno));
        return EXIT_ABORTED;
    }
    // Answers name this node: both sockets carry one ID.
    j_socket_set_id(fd_in, j_socket_get_id(fd_out));
    // The transfer needs a non-blocking sending socket; the answering one
    // stays blocking and waits with a receive time-out (prepare_wait).
    j_socket_set_option(fd_out, SOCKET_BLOCKING, 0);
    // Bound before the first part goes out, so that no answer finds the
    // port closed.
    if (j_socket_select(fd_in, 0) < 0) {
        std::fprintf(stderr, "jorvanel_send: cannot listen on port %u: %s\n", s.input_port,
                     j_util_strerr(errno));
        return EXIT_ABORTED;
    }

    const ProgressStyle style = s.quiet                 ? ProgressStyle::None
                                : isatty(STDERR_FILENO) ? ProgressStyle::Redrawn
                                                        : ProgressStyle::Lines;
    Transfer transfer(fd_out, fd_in, style);
    if (!transfer.start(data, s.node)) {
        std::fprintf(stderr, "jorvanel_send: cannot start the transfer to %s: %s\n", s.node_text,
                     j_util_strerr(errno));
        j_socket_close(fd_out);
        j_socket_close(fd_in);
        return EXIT_ABORTED;
    }
    // The engine has its own copy.
    std::vector<uint8_t>().swap(data);

    const int status = transfer.run();
    transfer.finish_display();
    const TransferReading& r = transfer.reading();
    const uint64_t resent = r.resent.value_or(0);
    int result = EXIT_DONE;
    if (status == FRAG_FINISHED) {
        if (!s.quiet)
            std::fprintf(stderr, "%s\n",
                         summary_line("sent", r.total, transfer.elapsed_ms(), resent).c_str());
    } else if (status == FRAG_ABORTED) {
        const PartCount p = parts_of(r);
        std::fprintf(stderr,
                     "jorvanel_send: aborted: node %s did not answer part %llu of %llu after %d "
                     "tries\n",
                     s.node_text, static_cast<unsigned long long>(p.part),
                     static_cast<unsigned long long>(p.parts), transfer.tries());
        result = EXIT_ABORTED;
    } else {
        std::fprintf(stderr, "jorvanel_send: interrupted after %llu of %llu bytes\n",
                     static_cast<unsigned long long>(r.done),
                     static_cast<unsigned long long>(r.total));
        result = 128 + static_cast<int>(interrupted);
    }
    transfer.release();
    j_socket_close(fd_out);
    j_socket_close(fd_in);
    return result;
}

int jorvanel_send(int argc, char** argv) {
    const Settings settings = parse_commandline(argc, argv);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return send_file(settings);
}

} // namespace
} // namespace jorvanel::tools

int main(int argc, char** argv) {
    return jorvanel::tools::jorvanel_send(argc, argv);
}
