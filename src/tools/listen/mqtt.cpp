// SPDX-License-Identifier: MIT
// -F mqtt://… and mqtts://…: each packet published at QoS 1 to
// PREFIX/up/<src> with the JSON object as payload; PREFIX/status is
// "online" while connected and "offline" (retained, also as the last will)
// otherwise; commands taken from PREFIX/down/<dest> go to the downlink and
// their results to PREFIX/result/<dest>.
//
// libmosquitto runs inside the gateway's own loop (no thread of its own):
// the loop waits on the broker's socket too and calls service() each pass.
// Messages wait in a bounded queue while the broker is away and go out in
// order once it is back; the connection is tried again with back-off.
#include "mqtt.h"

#include <mosquitto.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "downlink.h"
#include "output.h"

namespace jorvanel::listen {
namespace {

// Once this many messages wait, each further one pushes out the oldest, which is counted as
// dropped.
constexpr std::size_t QUEUE_CAPACITY = 10000;
// Messages handed to libmosquitto and not yet acknowledged by the broker.
constexpr std::size_t IN_FLIGHT_MAX = 100;
// Seconds given to the broker at connect as the keep-alive interval.
constexpr int KEEPALIVE_S = 30;
// At QoS 1 the broker acknowledges each publish; on_publish() uses that to count written packets
// and free in-flight slots.
constexpr int QOS = 1;
constexpr uint16_t MQTT_PORT = 1883;
constexpr uint16_t MQTTS_PORT = 8883;
// A connection attempt that has not been accepted by then is given up.
constexpr Millis CONNECT_TIMEOUT_MS = 10000;
constexpr const char* PASSWORD_VARIABLE = "JORVANEL_MQTT_PASSWORD";
constexpr const char* SYSTEM_CA_PATH = "/etc/ssl/certs";

// Topic levels only: refuses empty, a leading or trailing slash, an empty level and the wildcards;
// "site/a" passes, "site//a" and "a/+" do not.
bool valid_prefix(std::string_view p) {
    if (p.empty() || p.front() == '/' || p.back() == '/')
        return false;
    return p.find_first_of("+#") == std::string_view::npos &&
           p.find("//") == std::string_view::npos;
}

// The connection runs Disconnected, then Connecting after try_connect(), then Connected after
// on_connect(); lost() puts it back to Disconnected with a back-off. It is also the sink the
// downlink gets with each command, whose results come back through publish_result().
class MqttOutput final : public Output, public ResultSink {
  public:
    MqttOutput(std::string spec, MqttUrl url, Downlink* downlink)
        : Output(std::move(spec)), url_(std::move(url)), downlink_(downlink),
          queue_(QUEUE_CAPACITY) {}
    ~MqttOutput() override;
    MqttOutput(const MqttOutput&) = delete;
    MqttOutput& operator=(const MqttOutput&) = delete;

    bool open(const char* cafile, std::string& error);

    void write(const Received& r) override;
    void add_pollfds(std::vector<pollfd>& fds) override;
    void service(Millis now) override;
    int timeout_ms(Millis now) const override;
    void finish(Millis deadline) override;
    std::string state() const override;
    void publish_result(const std::string& dest, const std::string& json) override;

  private:
    enum class State { Disconnected, Connecting, Connected };

    // Static because libmosquitto calls plain functions; self is the pointer given to
    // mosquitto_new() in open().
    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_publish(mosquitto*, void* self, int mid);
    static void on_message(mosquitto*, void* self, const mosquitto_message* msg);
    static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);

    void enqueue(MqttMessage m);
    void try_connect(Millis now);
    void lost(Millis now, const char* why);
    void pump();
    void run_client();
    bool publish_direct(const std::string& topic, const char* payload, bool retain);

    MqttUrl url_;
    Downlink* downlink_;
    mosquitto* mosq_ = nullptr;
    State state_ = State::Disconnected;
    // True once a connect call has stored the broker's address, after which reconnect is used.
    bool ever_tried_ = false;
    // Earliest steady time of the next attempt while Disconnected.
    Millis next_attempt_ = 0;
    // When the current attempt began, for the connect timeout.
    Millis attempt_started_ = 0;
    Backoff backoff_;
    MqttQueue queue_;
    // Message id -> whether it is a packet, for what the broker acknowledged.
    std::unordered_map<int, bool> in_flight_;
    std::string down_filter_;
    std::string status_topic_;
    // Only the first message that cannot be published is reported, so a steady stream of them does
    // not fill standard error.
    bool publish_error_reported_ = false;
};

// Takes this sink away from the downlink before the client goes, since the downlink holds a
// pointer to it.
MqttOutput::~MqttOutput() {
    if (downlink_ != nullptr)
        downlink_->forget(this);
    if (mosq_ != nullptr)
        mosquitto_destroy(mosq_);
}

bool MqttOutput::open(const char* cafile, std::string& error) {
    // libmosquitto is set up once per process however many MQTT outputs there are, and cleaned up
    // at exit.
    static const bool initialised = [] {
        mosquitto_lib_init();
        std::atexit([] { mosquitto_lib_cleanup(); });
        return true;
    }();
    (void)initialised;
    // A null client id with a clean session makes libmosquitto choose an id itself; this object is
    // passed back to every callback.
    mosq_ = mosquitto_new(nullptr, true, this);
    if (mosq_ == nullptr) {
        error = "cannot make an MQTT client: " + std::string(std::strerror(errno));
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(mosq_, IN_FLIGHT_MAX);
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_disconnect_callback_set(mosq_, on_disconnect);
    mosquitto_publish_callback_set(mosq_, on_publish);
    mosquitto_message_callback_set(mosq_, on_message);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    status_topic_ = url_.prefix + "/status";
    down_filter_ = url_.prefix + "/down/+";
    // 7 is the length of "offline"; as a retained last will it marks the status offline when the
    // broker loses the client without a goodbye.
    if (mosquitto_will_set(mosq_, status_topic_.c_str(), 7, "offline", QOS, true) !=
        MOSQ_ERR_SUCCESS) {
        error = "prefix " + url_.prefix + " cannot be used in an MQTT topic";
        return false;
    }
    // The user name only when the URL gave one; an unset variable gives a null password.
    if (!url_.user.empty()) {
        // The password comes from the environment only, never the command
        // line, where every user of the machine could read it.
        const char* password = std::getenv(PASSWORD_VARIABLE);
        if (mosquitto_username_pw_set(mosq_, url_.user.c_str(), password) != MOSQ_ERR_SUCCESS) {
            error = "user name " + url_.user + " cannot be used";
            return false;
        }
    }
    if (url_.tls) {
        // A --cafile is used as a file of authorities; without one the system directory is used as
        // the path.
        const int rc = mosquitto_tls_set(
            mosq_, cafile, cafile == nullptr ? SYSTEM_CA_PATH : nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = std::string("cannot use TLS with ") +
                    (cafile != nullptr ? cafile : SYSTEM_CA_PATH) + ": " + mosquitto_strerror(rc) +
                    " (give a readable PEM file of certificate authorities with --cafile)";
            return false;
        }
    } else if (cafile != nullptr) {
        error = "--cafile is for mqtts:// outputs; write mqtts:// to use TLS";
        return false;
    }
    return true;
}

// push() returns true when it had to throw out the oldest message, packet or result alike.
void MqttOutput::enqueue(MqttMessage m) {
    if (queue_.push(std::move(m)))
        ++counters_.dropped;
}

void MqttOutput::write(const Received& r) {
    // Eight numbers of at most three digits and seven dots need 31 characters plus the terminator,
    // within 40.
    char topic_src[40];
    const uint8_t* id = r.packet()->j_src_id;
    std::snprintf(topic_src, sizeof topic_src, "%u.%u.%u.%u.%u.%u.%u.%u", id[0], id[1], id[2],
                  id[3], id[4], id[5], id[6], id[7]);
    // Marked as a packet, so the broker's acknowledgement counts it as written.
    enqueue({url_.prefix + "/up/" + topic_src, r.json(), true});
    pump();
}

// Results are queued behind packets in the same order and are not counted as packets.
void MqttOutput::publish_result(const std::string& dest, const std::string& json) {
    enqueue({url_.prefix + "/result/" + dest, json, false});
    pump();
}

// No socket while disconnected, so nothing is added; POLLOUT only when libmosquitto has data to
// send, so that poll does not return at once on a writable socket.
void MqttOutput::add_pollfds(std::vector<pollfd>& fds) {
    const int fd = mosquitto_socket(mosq_);
    if (fd < 0)
        return;
    short events = POLLIN;
    if (mosquitto_want_write(mosq_))
        events |= POLLOUT;
    fds.push_back({fd, events, 0});
}

// Only a Disconnected output sets a wait: the time left until the next attempt, 0 once due, e.g.
// 1500 when it is 1.5 s away; -1 leaves the loop's own limit.
int MqttOutput::timeout_ms(Millis now) const {
    if (state_ != State::Disconnected)
        return -1;
    return next_attempt_ <= now ? 0 : static_cast<int>(next_attempt_ - now);
}

// The first try uses connect with host, port and keep-alive; later ones reconnect to the stored
// address.
void MqttOutput::try_connect(Millis now) {
    const int rc = ever_tried_
                       ? mosquitto_reconnect_async(mosq_)
                       : mosquitto_connect_async(mosq_, url_.host.c_str(), url_.port, KEEPALIVE_S);
    if (rc != MOSQ_ERR_SUCCESS) {
        // Tried once with connect; later with reconnect, which needs the
        // address stored by the first call even when that call failed.
        ever_tried_ = ever_tried_ || rc != MOSQ_ERR_INVAL;
        // MOSQ_ERR_ERRNO means the cause is in errno, every other code has its own text.
        lost(now, rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
        return;
    }
    ever_tried_ = true;
    state_ = State::Connecting;
    attempt_started_ = now;
}

// Each loss takes the next back-off wait; it is reported when a working connection drops, on the
// first wait and at the longest, so repeated failures in between stay quiet. The wait is in
// milliseconds, printed as whole seconds.
void MqttOutput::lost(Millis now, const char* why) {
    const Millis wait = backoff_.next();
    if (state_ == State::Connected || wait == Backoff::FIRST_MS || wait == Backoff::MAX_MS)
        std::fprintf(stderr, "jorvanel_listen: %s: no broker (%s); trying again in %lld s\n",
                     spec_.c_str(), why, static_cast<long long>(wait / 1000));
    state_ = State::Disconnected;
    next_attempt_ = now + wait;
}

void MqttOutput::run_client() {
    // Timeout 0 and one packet: never blocks the gateway's loop; it reads and writes what is ready
    // and runs the callbacks.
    const int rc = mosquitto_loop(mosq_, 0, 1);
    if (rc != MOSQ_ERR_SUCCESS && state_ != State::Disconnected) {
        // on_disconnect normally ran already; this covers a failure that
        // closed the socket without it.
        if (mosquitto_socket(mosq_) < 0)
            lost(steady_now(),
                 rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    }
}

// In order: connect when due, give up a stalled attempt, let the client run its callbacks, then
// publish what the queue holds under the state they left.
void MqttOutput::service(Millis now) {
    if (state_ == State::Disconnected && now >= next_attempt_)
        try_connect(now);
    if (state_ == State::Connecting && now - attempt_started_ > CONNECT_TIMEOUT_MS) {
        mosquitto_disconnect(mosq_);
        lost(now, "the broker did not accept the connection in time");
    }
    if (state_ != State::Disconnected)
        run_client();
    pump();
}

// Outside the queue, for the status topic: the payload must be a terminated string, and its
// acknowledgement is not counted as a written packet.
bool MqttOutput::publish_direct(const std::string& topic, const char* payload, bool retain) {
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(),
                                     static_cast<int>(std::strlen(payload)), payload, QOS, retain);
    if (rc == MOSQ_ERR_SUCCESS)
        in_flight_[mid] = false;
    return rc == MOSQ_ERR_SUCCESS;
}

// Publishes from the front of the queue while connected and fewer than IN_FLIGHT_MAX are
// unacknowledged; each published message is popped and its message id kept with whether it is a
// packet.
void MqttOutput::pump() {
    while (state_ == State::Connected && !queue_.empty() && in_flight_.size() < IN_FLIGHT_MAX) {
        const MqttMessage& m = queue_.front();
        int mid = 0;
        const int rc =
            mosquitto_publish(mosq_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                              m.payload.data(), QOS, false);
        if (rc == MOSQ_ERR_SUCCESS) {
            in_flight_[mid] = m.uplink;
            queue_.pop();
            continue;
        }
        // A lost connection or lack of memory leaves the message at the front, to go first next
        // time.
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NOMEM)
            return; // stays queued for the next connection
        // The message itself cannot be published (too large, bad topic).
        if (m.uplink)
            ++counters_.failed;
        if (!publish_error_reported_) {
            publish_error_reported_ = true;
            std::fprintf(stderr, "jorvanel_listen: %s: cannot publish to %s: %s\n", spec_.c_str(),
                         m.topic.c_str(), mosquitto_strerror(rc));
        }
        queue_.pop();
    }
}

// A nonzero rc is the broker's refusal in its answer to the connect; the output then waits out a
// back-off.
void MqttOutput::on_connect(mosquitto*, void* self, int rc) {
    auto* o = static_cast<MqttOutput*>(self);
    if (rc != 0) {
        o->state_ = State::Connecting; // so that lost() reports it
        o->lost(steady_now(), mosquitto_connack_string(rc));
        mosquitto_disconnect(o->mosq_);
        return;
    }
    // A working connection starts the back-off again from the first wait.
    o->state_ = State::Connected;
    o->backoff_.reset();
    std::fprintf(stderr, "jorvanel_listen: %s: connected\n", o->spec_.c_str());
    // "online" once commands are taken: after the subscription is granted.
    if (o->downlink_ == nullptr ||
        mosquitto_subscribe(o->mosq_, nullptr, o->down_filter_.c_str(), QOS) != MOSQ_ERR_SUCCESS)
        o->publish_direct(o->status_topic_, "online", true);
}

// The only subscription made is the one to the down topics, so any grant means commands are now
// taken.
void MqttOutput::on_subscribe(mosquitto*, void* self, int, int, const int*) {
    auto* o = static_cast<MqttOutput*>(self);
    o->publish_direct(o->status_topic_, "online", true);
}

// Already Disconnected means finish() or the connect timeout dealt with it, so lost() is not
// called twice.
void MqttOutput::on_disconnect(mosquitto*, void* self, int rc) {
    auto* o = static_cast<MqttOutput*>(self);
    if (o->state_ != State::Disconnected)
        o->lost(steady_now(), rc == 0 ? "disconnected" : "connection lost");
}

// The broker's acknowledgement frees the slot; ids not kept here are ignored, and only packets
// count as written.
void MqttOutput::on_publish(mosquitto*, void* self, int mid) {
    auto* o = static_cast<MqttOutput*>(self);
    const auto it = o->in_flight_.find(mid);
    if (it == o->in_flight_.end())
        return;
    if (it->second)
        ++o->counters_.written;
    o->in_flight_.erase(it);
}

// Only PREFIX/down/ followed by one non-empty level is a command; a null payload is taken as
// empty.
void MqttOutput::on_message(mosquitto*, void* self, const mosquitto_message* msg) {
    auto* o = static_cast<MqttOutput*>(self);
    if (o->downlink_ == nullptr || msg->topic == nullptr)
        return;
    const std::string_view topic(msg->topic);
    const std::string head = o->url_.prefix + "/down/";
    if (!topic.starts_with(head))
        return;
    const std::string_view dest = topic.substr(head.size());
    if (dest.empty() || dest.find('/') != std::string_view::npos)
        return;
    const std::string_view payload(
        static_cast<const char*>(msg->payload),
        msg->payload == nullptr ? 0 : static_cast<std::size_t>(msg->payloadlen));
    o->downlink_->command(dest, payload, *o);
}

// Drains the queue and the in-flight messages, publishes a retained "offline" and waits for its
// acknowledgement, all until the deadline; setting Disconnected before the disconnect keeps
// on_disconnect() from starting a back-off.
void MqttOutput::finish(Millis deadline) {
    // Hand on what is queued while the broker is there, then say goodbye.
    while (state_ == State::Connected && (!queue_.empty() || !in_flight_.empty()) &&
           steady_now() < deadline) {
        std::vector<pollfd> fds;
        add_pollfds(fds);
        ::poll(fds.data(), fds.size(), 50);
        run_client();
        pump();
    }
    if (state_ != State::Connected)
        return;
    if (publish_direct(status_topic_, "offline", true)) {
        while (state_ == State::Connected && !in_flight_.empty() && steady_now() < deadline) {
            std::vector<pollfd> fds;
            add_pollfds(fds);
            ::poll(fds.data(), fds.size(), 50);
            run_client();
        }
    }
    state_ = State::Disconnected;
    mosquitto_disconnect(mosq_);
    // One more pass of the client sends the disconnect out.
    mosquitto_loop(mosq_, 0, 1);
}

// The extra text of the counters line: queued and unacknowledged messages and whether connected.
std::string MqttOutput::state() const {
    return "queued " + std::to_string(queue_.size()) + ", waiting for the broker " +
           std::to_string(in_flight_.size()) +
           (state_ == State::Connected ? ", connected" : ", not connected");
}

} // namespace

// Full at capacity: the oldest message makes room, so with 10000 the 10001st push drops the first;
// returns whether that happened.
bool MqttQueue::push(MqttMessage m) {
    bool dropped = false;
    if (messages_.size() >= capacity_) {
        messages_.pop_front();
        ++dropped_;
        dropped = true;
    }
    messages_.push_back(std::move(m));
    return dropped;
}

std::optional<MqttUrl> parse_mqtt_url(std::string_view text, std::string& error) {
    MqttUrl url;
    std::string_view rest;
    if (text.starts_with("mqtt://")) {
        rest = text.substr(7);
    } else if (text.starts_with("mqtts://")) {
        url.tls = true;
        rest = text.substr(8);
    } else {
        error = std::string(text) + ": write mqtt://[USER@]HOST[:PORT][/PREFIX] or mqtts://…";
        return std::nullopt;
    }
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    url.prefix = slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1));
    if (url.prefix.empty())
        url.prefix = "jorvanel";
    if (!valid_prefix(url.prefix)) {
        error = std::string(text) + ": the prefix " + url.prefix +
                " must be topic levels without +, # or empty levels";
        return std::nullopt;
    }
    // The last @ splits user from host; a user containing ':' looks like user:password and is
    // refused.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.user = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
        if (url.user.empty() || url.user.find(':') != std::string::npos) {
            error = std::string(text) + ": give a user name before @ and the password in " +
                    PASSWORD_VARIABLE + ", never in the URL";
            return std::nullopt;
        }
    }
    url.port = url.tls ? MQTTS_PORT : MQTT_PORT;
    // The port follows the last colon; at most five digits keep the value from overflowing, and 0
    // or 70000 are refused.
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        unsigned value = 0;
        bool ok = !port.empty() && port.size() <= 5;
        for (const char c : port) {
            ok = ok && c >= '0' && c <= '9';
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (!ok || value < 1 || value > 65535) {
            error = std::string(text) + ": the port must be a number from 1 to 65535";
            return std::nullopt;
        }
        url.port = static_cast<uint16_t>(value);
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) {
        error = std::string(text) + ": no broker host given";
        return std::nullopt;
    }
    url.host = std::string(authority);
    return url;
}

// The whole spec is the URL, so the argument is not used; a failed open() leaves its message in
// error.
std::unique_ptr<Output> make_mqtt_output(std::string_view spec, std::string_view,
                                         const OutputContext& ctx, std::string& error) {
    std::optional<MqttUrl> url = parse_mqtt_url(spec, error);
    if (!url)
        return nullptr;
    auto out = std::make_unique<MqttOutput>(std::string(spec), std::move(*url), ctx.downlink);
    if (!out->open(ctx.cafile, error))
        return nullptr;
    return out;
}

} // namespace jorvanel::listen
