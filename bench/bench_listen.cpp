// SPDX-License-Identifier: MIT
// The gateway from the radio side to an MQTT subscriber: packets per second
// through jorvanel_listen -F mqtt:// against a minimal bridge in the same
// run (plain recvfrom, each datagram published with libmosquitto at QoS 1),
// and the latency the gateway adds per packet. A real mosquitto on loopback
// carries both; the subscriber is a libmosquitto client in this process.
#include <mosquitto.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <libjorvanel/packet.h>
#include <libjorvanel/util.h>
#include <sys/stat.h>

#include "bench_net.h"

namespace {

using namespace jorvanel_bench;

constexpr uint16_t RADIO_PORT = 5555;
constexpr uint16_t BROKER_PORT = 18830;
// Packets sent but not yet seen by the subscriber: enough to keep every
// stage busy, few enough that no socket buffer overflows.
constexpr int WINDOW = 64;
constexpr int RATE_PACKETS = 20000;
constexpr int LATENCY_PACKETS = 300;

std::string program_dir() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        die("readlink");
    std::string path(buf, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

pid_t spawn(std::vector<std::string> argv) {
    const pid_t pid = ::fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execvp(args[0], args.data());
        std::_Exit(127);
    }
    return pid;
}

// One valid datagram per sequence number (the gateway drops repeats of a
// source and sequence it has just seen).
std::vector<std::vector<uint8_t>> make_frames() {
    std::vector<std::vector<uint8_t>> frames;
    for (int seq = 0; seq < 256; ++seq) {
        j_packet* p = j_pkt_alloc();
        const uint8_t id[8] = {1, 1, 1, 1, 0, 0, 0, 7};
        j_pkt_set_srcid(p, id);
        j_pkt_set_seq(p, static_cast<uint8_t>(seq));
        const uint8_t tmp[2] = {0x15, 0x05};
        const uint8_t hum[1] = {42};
        j_acl_add_str(p, "tmp", tmp, 2, 0);
        j_acl_add_str(p, "hum", hum, 1, 0);
        // version, location, source ID, sequence, tuples, CRC-16
        std::vector<uint8_t> frame(PKT_MAX_FRAME, 0);
        size_t payload = PKT_MAX_PAYLOAD;
        if (j_pkt_get_payload(p, frame.data() + PKT_HEADER_LEN, &payload) == nullptr)
            die("payload");
        frame[0] = PKT_VERSION;
        std::memcpy(frame.data() + 1 + PKT_LOCATION_LEN, id, PKT_ID_LEN);
        frame[PKT_HEADER_LEN - 1] = static_cast<uint8_t>(seq);
        frame.resize(PKT_HEADER_LEN + payload + PKT_CRC_LEN);
        if (j_util_crc16_append(frame.data(), frame.size()) != 1)
            die("crc");
        frames.push_back(frame);
        j_pkt_free(p);
    }
    return frames;
}

// Counts what arrives on a topic filter.
class Subscriber {
  public:
    explicit Subscriber(const char* topic) {
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message*) {
            auto* s = static_cast<Subscriber*>(self);
            s->last_ = now_s();
            s->count_.fetch_add(1);
            s->cv_.notify_all();
        });
        for (int i = 0; i < 100; ++i) {
            if (mosquitto_connect(mosq_, "127.0.0.1", BROKER_PORT, 30) == MOSQ_ERR_SUCCESS)
                break;
            ::usleep(50000);
        }
        mosquitto_subscribe(mosq_, nullptr, topic, 1);
        mosquitto_loop_start(mosq_);
    }
    ~Subscriber() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    long count() const { return count_.load(); }
    double last() const { return last_.load(); }
    // Waits until count() reaches n, at most timeout_s; false on time-out.
    bool wait_count(long n, double timeout_s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                            [&] { return count_.load() >= n; });
    }

  private:
    mosquitto* mosq_;
    std::atomic<long> count_{0};
    std::atomic<double> last_{0};
    std::mutex m_;
    std::condition_variable cv_;
};

// The minimal bridge: recvfrom, publish at QoS 1, nothing else.
[[noreturn]] void baseline_bridge() {
    const int fd = udp_socket(nullptr, RADIO_PORT);
    mosquitto* m = mosquitto_new(nullptr, true, nullptr);
    mosquitto_max_inflight_messages_set(m, 100);
    while (mosquitto_connect(m, "127.0.0.1", BROKER_PORT, 30) != MOSQ_ERR_SUCCESS)
        ::usleep(50000);
    mosquitto_loop_start(m);
    mosquitto_publish(m, nullptr, "base/status", 6, "online", 1, true);
    uint8_t buf[2048];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            mosquitto_publish(m, nullptr, "base/up/1.1.1.1.0.0.0.7", static_cast<int>(n), buf, 1,
                              false);
    }
}

struct Result {
    double pps = 0;
    double latency_us = 0;
};

// Drives one bridge: `up` is the topic filter its packets arrive on.
Result measure(const char* up) {
    Subscriber sub(up);
    static const auto frames = make_frames();
    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = sock_addr("127.0.0.1", RADIO_PORT);
    auto send = [&](int i) {
        const auto& f = frames[static_cast<std::size_t>(i) % frames.size()];
        ::sendto(tx, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    // Warm-up: until the bridge passes packets on.
    int sent = 0;
    while (!sub.wait_count(1, 0.2)) {
        send(sent++);
        if (sent > 200)
            die("bridge does not pass packets on");
    }
    sub.wait_count(sent, 2);
    Result r;
    // Latency: one packet at a time.
    std::vector<double> lat;
    for (int i = 0; i < LATENCY_PACKETS; ++i) {
        const long before = sub.count();
        const double t0 = now_s();
        send(sent++);
        if (!sub.wait_count(before + 1, 2))
            continue;
        lat.push_back(sub.last() - t0);
    }
    std::sort(lat.begin(), lat.end());
    r.latency_us = lat.empty() ? 0 : lat[lat.size() / 2] * 1e6;
    // Rate: a window of packets in flight.
    const long start_count = sub.count();
    const double t0 = now_s();
    for (int i = 0; i < RATE_PACKETS; ++i) {
        while (i - (sub.count() - start_count) >= WINDOW)
            sub.wait_count(start_count + i - WINDOW + 1, 0.05);
        send(sent++);
    }
    sub.wait_count(start_count + RATE_PACKETS, 10);
    const long got = sub.count() - start_count;
    r.pps = static_cast<double>(got) / (sub.last() - t0);
    ::close(tx);
    return r;
}

void BM_ListenMqtt(benchmark::State& state) {
    const std::string dir = "/tmp/jorvanel_bench_listen_" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    std::ofstream(dir + "/m.conf") << "listener " << BROKER_PORT << " 127.0.0.1\n"
                                   << "allow_anonymous true\n";
    const pid_t broker = spawn({"mosquitto", "-c", dir + "/m.conf"});
    ::usleep(300000);
    mosquitto_lib_init();
    Result gw, base;
    for (auto _ : state) {
        const pid_t gateway =
            spawn({program_dir() + "/jorvanel_listen", "-q", "-p", std::to_string(RADIO_PORT), "-F",
                   "mqtt://127.0.0.1:" + std::to_string(BROKER_PORT) + "/bench"});
        gw = measure("bench/up/#");
        stop_child(gateway);
        const pid_t bridge = ::fork();
        if (bridge == 0)
            baseline_bridge();
        base = measure("base/up/#");
        stop_child(bridge);
    }
    mosquitto_lib_cleanup();
    stop_child(broker);
    std::system(("rm -rf " + dir).c_str());
    state.counters["gateway_pps"] = gw.pps;
    state.counters["baseline_pps"] = base.pps;
    state.counters["ratio"] = base.pps > 0 ? gw.pps / base.pps : 0;
    state.counters["gateway_latency_us"] = gw.latency_us;
    state.counters["baseline_latency_us"] = base.latency_us;
    state.counters["added_latency_us"] = gw.latency_us - base.latency_us;
}
BENCHMARK(BM_ListenMqtt)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

JORVANEL_NET_BENCHMARK_MAIN();
