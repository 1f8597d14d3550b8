// SPDX-License-Identifier: MIT
// The gateway's receive loop: one receive socket, one send socket, the
// filters and the outputs. The library and the outputs run on this one
// thread; the loop waits on the receive socket and on whatever the outputs
// need (the MQTT connection, the file writer's wake-up), and drives the
// timers of the outputs and of acknowledged commands with the current time.
// Work that may wait for a disk runs on a thread of its own (-F files:), so
// that the loop always answers the radio side.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "downlink.h"
#include "output.h"

namespace jorvanel::listen {

struct GatewaySettings {
    uint16_t recv_port = 0;
    uint16_t send_port = 0;
    const char* node_id = nullptr; // -i; none: the gateway only listens
    bool quiet = false;
};

class Gateway {
  public:
    explicit Gateway(const GatewaySettings& s) : settings_(s) {}
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Opens and binds the sockets; false with a message saying what to do.
    bool open_sockets(std::string& error);
    // One -f text, KEYWORDS:ARGUMENT; several are combined with OR.
    bool add_filter(const std::string& text, std::string& error);
    void add_output(std::unique_ptr<Output> out) { outputs_.push_back(std::move(out)); }
    Downlink& downlink() { return downlink_; }
    // The library sockets the gateway receives and sends on, once open.
    int recv_fd() const { return fd_in_; }
    int send_fd() const { return fd_out_; }

    // Runs until `stop` is set; prints the counters whenever `counters` is
    // set (and clears it), and once more at the end unless quiet.
    void run(volatile std::sig_atomic_t& stop, volatile std::sig_atomic_t& counters);

  private:
    void receive_batch();
    void tell_sender();
    void handle(PacketPtr pkt);
    void pass_on(Received r, size_t from);
    void release_held(bool all);
    bool passes_filters(const j_packet* pkt) const;
    void print_counters() const;
    void finish();

    GatewaySettings settings_;
    int fd_in_ = -1;
    int fd_out_ = -1;
    std::vector<int> filters_;
    std::vector<std::unique_ptr<Output>> outputs_;
    std::vector<Received> released_; // scratch of release_held()
    Downlink downlink_;
    uint64_t received_ = 0;
    uint64_t filtered_out_ = 0;
};

} // namespace jorvanel::listen
