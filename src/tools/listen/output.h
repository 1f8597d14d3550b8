// SPDX-License-Identifier: MIT
// The gateway's outputs: every received packet that passes the filters is
// handed to each output in the order of the -F options. An output is a small
// object behind this interface, one source file per kind; make_output() is
// the one place that turns an -F text into an output.
#pragma once

#include <poll.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libjorvanel/packet.h>

namespace jorvanel::listen {

class Downlink;

// Milliseconds of a steady clock: the time handed to the outputs' timers.
using Millis = int64_t;
Millis steady_now();

struct PacketFree {
    void operator()(j_packet* p) const { j_pkt_free(p); }
};
using PacketPtr = std::unique_ptr<j_packet, PacketFree>;

// One packet as the outputs see it: the packet (owned, so that an output may
// hold it back and hand it on later), when it arrived, and its JSON text,
// made once on first use and shared by every output that writes JSON.
class Received {
  public:
    Received(PacketPtr pkt, timespec when) : pkt_(std::move(pkt)), when_(when) {}
    const j_packet* packet() const { return pkt_.get(); }
    const timespec& when() const { return when_; }
    const std::string& json() const;
    // The file the packet's data were kept in (-F files:), named by kv and
    // json; empty when none.
    const std::string& file() const { return file_; }
    void set_file(std::string path) {
        file_ = std::move(path);
        json_.clear();
    }

  private:
    PacketPtr pkt_;
    timespec when_;
    std::string file_;
    mutable std::string json_;
};

// What each output has done, printed on SIGUSR1 and at exit.
struct OutputCounters {
    uint64_t written = 0; // handed on for good (for MQTT: acknowledged by the broker)
    uint64_t failed = 0;  // could not be written
    uint64_t dropped = 0; // given up before being written (for MQTT: queue overflow)
};

class Output {
  public:
    virtual ~Output() = default;
    // Sees each packet before any output writes it, and may hold it back:
    // an output that returns true has moved `r` out and hands it back
    // through release() when the others may write it (-F files: once the
    // file is kept under its name). Must not block for long, except to keep
    // what it holds bounded.
    virtual bool hold(Received& /*r*/) { return false; }
    // Appends the packets held so far that may now be written, in the
    // order they were held; with `all`, waits until every one held is
    // ready (the gateway is ending).
    virtual void release(std::vector<Received>& /*ready*/, bool /*all*/) {}
    // Takes one packet. Must not block for long: the radio side waits.
    virtual void write(const Received& r) = 0;
    // An output that follows transfers while their parts arrive (which the
    // library takes in without handing them on) asks to be told the sender
    // of every datagram, read from its header before the library reads it.
    virtual bool wants_senders() const { return false; }
    virtual void heard_from(const uint8_t* /*src_id*/) {}
    // Descriptors the receive loop should wait on for this output.
    virtual void add_pollfds(std::vector<pollfd>& /*fds*/) {}
    // Called after every wait of the receive loop, with the current time
    // (its descriptors may or may not be ready).
    virtual void service(Millis /*now*/) {}
    // Longest the loop may wait before service() is due again; -1 any time.
    virtual int timeout_ms(Millis /*now*/) const { return -1; }
    // Last chance to hand on what is still held, with a deadline; called
    // once when the gateway ends.
    virtual void finish(Millis /*deadline*/) {}
    // Extra words for the counter line ("queued 3").
    virtual std::string state() const { return {}; }

    const std::string& spec() const { return spec_; }
    const OutputCounters& counters() const { return counters_; }

  protected:
    explicit Output(std::string spec) : spec_(std::move(spec)) {}
    std::string spec_;
    OutputCounters counters_;
};

// What outputs may need from the gateway besides their -F text.
struct OutputContext {
    std::FILE* out = stdout;      // where kv and json write
    const char* cafile = nullptr; // --cafile, for mqtts://
    Downlink* downlink = nullptr; // takes commands from MQTT
    int recv_fd = -1;             // the gateway's sockets (-F pcap: taps them)
    int send_fd = -1;
};

// Makes the output named by an -F text, or nothing with a message in
// `error` saying what is wrong and what to do.
std::unique_ptr<Output> make_output(std::string_view spec, const OutputContext& ctx,
                                    std::string& error);

// The -F forms, one line each, for the help text.
std::string output_help();

// Factories of the output kinds; `arg` is the text after the kind's prefix.
std::unique_ptr<Output> make_kv_output(std::string_view spec, std::string_view arg,
                                       const OutputContext& ctx, std::string& error);
std::unique_ptr<Output> make_json_output(std::string_view spec, std::string_view arg,
                                         const OutputContext& ctx, std::string& error);
std::unique_ptr<Output> make_store_output(std::string_view spec, std::string_view arg,
                                          const OutputContext& ctx, std::string& error);
std::unique_ptr<Output> make_files_output(std::string_view spec, std::string_view arg,
                                          const OutputContext& ctx, std::string& error);
std::unique_ptr<Output> make_mqtt_output(std::string_view spec, std::string_view arg,
                                         const OutputContext& ctx, std::string& error);
std::unique_ptr<Output> make_pcap_output(std::string_view spec, std::string_view arg,
                                         const OutputContext& ctx, std::string& error);

} // namespace jorvanel::listen
