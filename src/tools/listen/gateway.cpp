// SPDX-License-Identifier: MIT
#include "gateway.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <libjorvanel/filter.h>
#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

#include "format.h"

namespace jorvanel::listen {
namespace {

// Longest wait of one pass: it bounds how late a signal is noticed and how
// often the transfer timers inside the receive call run.
constexpr int MAX_WAIT_MS = 200;
// Packets taken from the socket in one pass before the outputs get a turn.
constexpr int RECV_BATCH = 256;
// How long the end may take to hand on what the outputs still hold.
constexpr Millis FINISH_MS = 5000;

bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

} // namespace

Gateway::~Gateway() {
    outputs_.clear();
    for (const int f : filters_)
        j_filter_destroy(f);
    if (fd_out_ >= 0)
        j_socket_close(fd_out_);
    if (fd_in_ >= 0)
        j_socket_close(fd_in_);
}

bool Gateway::open_sockets(std::string& error) {
    fd_in_ = j_socket_open(0, 0, settings_.recv_port);
    fd_out_ = j_socket_open(0, 0, settings_.send_port);
    if (fd_in_ < 0 || fd_out_ < 0) {
        error = std::string("cannot open the sockets: ") + j_util_strerr(errno) +
                " (is there an IPv4 interface with a broadcast address?)";
        return false;
    }
    const bool has_id = settings_.node_id != nullptr;
    if (has_id &&
        (!parse_node_id(settings_.node_id) || j_socket_set_id_str(fd_in_, settings_.node_id) < 0 ||
         j_socket_set_id_str(fd_out_, settings_.node_id) < 0)) {
        error = std::string("-i ") + settings_.node_id +
                " is not a node ID: give eight dotted numbers 0 to 255, or four for "
                "1.1.1.1.a.b.c.d";
        return false;
    }
    // Duplicates (one copy per interface of the sender) are dropped. With a
    // node ID the gateway is a node: it answers requests addressed to it and
    // takes transfers to it; packets for other nodes are not its business.
    // Without one it only watches: it answers nothing and shows everything
    // on the segment, packets for other nodes included.
    j_socket_set_option(fd_in_, SOCKET_DUPFILTER, 1);
    if (has_id)
        j_socket_set_option(fd_in_, SOCKET_AUTOACK | SOCKET_FRAGMENTATION, 1);
    else
        j_socket_set_option(fd_in_, SOCKET_RECV_ALL, 1);
    j_socket_set_option(fd_in_, SOCKET_BLOCKING, 0);
    if (j_socket_select(fd_in_, 0) < 0) {
        error = "cannot bind the receive port " + std::to_string(settings_.recv_port) +
                ": another program may be using it; choose another with -p";
        return false;
    }
    downlink_.attach(fd_out_, has_id);
    if (!settings_.quiet)
        std::fprintf(stderr, "jorvanel_listen: listening on port %u, sending on port %u%s%s\n",
                     settings_.recv_port, settings_.send_port, has_id ? " as node " : " (passive)",
                     has_id ? node_id_text(j_socket_get_id(fd_in_)).c_str() : "");
    return true;
}

bool Gateway::add_filter(const std::string& text, std::string& error) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        error = "-f " + text + ": write KEYWORDS:ARGUMENT, e.g. -f 'ACL AND:tmp'";
        return false;
    }
    const int chain = j_filter_create("-f");
    if (chain < 0) {
        error = "out of memory";
        return false;
    }
    const std::string keywords = text.substr(0, colon);
    const std::string arg = text.substr(colon + 1);
    if (j_filter_add_str(chain, keywords.c_str(), arg.c_str()) < 0) {
        j_filter_destroy(chain);
        error = "-f " + text +
                ": not a filter (keywords ID, LOC or ACL, then AND or OR, then NOT and "
                "WILDCARD if wanted; an ID is 8 dotted numbers, a location 44)";
        return false;
    }
    filters_.push_back(chain);
    return true;
}

bool Gateway::passes_filters(const j_packet* pkt) const {
    if (filters_.empty())
        return true;
    return std::any_of(filters_.begin(), filters_.end(),
                       [pkt](int chain) { return j_filter_apply(chain, pkt) > 0; });
}

void Gateway::handle(PacketPtr pkt) {
    if (downlink_.consume_answer(pkt.get()))
        return;
    ++received_;
    if (!passes_filters(pkt.get())) {
        ++filtered_out_;
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    pass_on(Received(std::move(pkt), now), 0);
}

// Offers the packet to the outputs from `from` on: the first that holds it
// back hands it on later through release_held(); when none does, every
// output writes it now.
void Gateway::pass_on(Received r, size_t from) {
    for (size_t i = from; i < outputs_.size(); ++i)
        if (outputs_[i]->hold(r))
            return;
    for (const auto& out : outputs_)
        out->write(r);
}

// Packets an output held back and now gives back go on to the outputs
// after it, in the order it gives them.
void Gateway::release_held(bool all) {
    for (size_t i = 0; i < outputs_.size(); ++i) {
        released_.clear();
        outputs_[i]->release(released_, all);
        for (Received& r : released_)
            pass_on(std::move(r), i + 1);
    }
    released_.clear();
}

// The sender of the datagram that the next receive call will read, taken
// from the frame header (version, location, then the source node ID) without
// removing the datagram.
void Gateway::tell_sender() {
    constexpr size_t SRC_AT = 1 + PKT_LOCATION_LEN;
    uint8_t head[SRC_AT + PKT_ID_LEN];
    if (::recv(fd_in_, head, sizeof head, MSG_PEEK | MSG_DONTWAIT) !=
        static_cast<ssize_t>(sizeof head))
        return;
    for (const auto& out : outputs_)
        out->heard_from(head + SRC_AT);
}

void Gateway::receive_batch() {
    // Passive: no answer socket, so the receive path never sends.
    const int answer_fd = settings_.node_id != nullptr ? fd_out_ : 0;
    const bool tell = std::any_of(outputs_.begin(), outputs_.end(),
                                  [](const auto& out) { return out->wants_senders(); });
    for (int i = 0; i < RECV_BATCH; ++i) {
        if (tell)
            tell_sender();
        PacketPtr p(j_socket_recv(fd_in_, answer_fd));
        if (p == nullptr) {
            // Dropped (duplicate, unparsable, consumed part of a transfer) or
            // nothing there: go on only while datagrams are waiting.
            if (!readable_now(fd_in_))
                return;
            continue;
        }
        handle(std::move(p));
    }
}

void Gateway::print_counters() const {
    std::fprintf(stderr, "jorvanel_listen: received %llu, filtered out %llu\n",
                 static_cast<unsigned long long>(received_),
                 static_cast<unsigned long long>(filtered_out_));
    for (const auto& out : outputs_) {
        const OutputCounters& c = out->counters();
        const std::string extra = out->state();
        std::fprintf(
            stderr, "jorvanel_listen: output %s: written %llu, failed %llu, dropped %llu%s%s\n",
            out->spec().c_str(), static_cast<unsigned long long>(c.written),
            static_cast<unsigned long long>(c.failed), static_cast<unsigned long long>(c.dropped),
            extra.empty() ? "" : ", ", extra.c_str());
    }
}

void Gateway::run(volatile std::sig_atomic_t& stop, volatile std::sig_atomic_t& counters) {
    std::vector<pollfd> fds;
    while (stop == 0) {
        if (counters != 0) {
            counters = 0;
            print_counters();
        }
        const Millis now = steady_now();
        fds.clear();
        fds.push_back({fd_in_, POLLIN, 0});
        int wait = MAX_WAIT_MS;
        for (const auto& out : outputs_) {
            out->add_pollfds(fds);
            const int t = out->timeout_ms(now);
            if (t >= 0)
                wait = std::min(wait, t);
        }
        const int t = downlink_.timeout_ms(now);
        if (t >= 0)
            wait = std::min(wait, t);
        ::poll(fds.data(), fds.size(), wait);
        // Also without a datagram: the receive call runs the transfer timers.
        receive_batch();
        release_held(false);
        const Millis after = steady_now();
        for (const auto& out : outputs_)
            out->service(after);
        downlink_.tick(after);
        std::fflush(stdout);
    }
    finish();
}

void Gateway::finish() {
    // Files still being written are finished and their lines written
    // before the outputs hand on what they hold.
    release_held(true);
    downlink_.cancel_all();
    const Millis deadline = steady_now() + FINISH_MS;
    for (const auto& out : outputs_)
        out->finish(deadline);
    std::fflush(stdout);
    if (!settings_.quiet)
        print_counters();
}

} // namespace jorvanel::listen
