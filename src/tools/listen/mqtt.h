// SPDX-License-Identifier: MIT
// The MQTT output's pieces that need no broker: the -F text and the queue
// of messages waiting for the broker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace jorvanel::listen {

// mqtt://[USER@]HOST[:PORT][/PREFIX] or mqtts://… (TLS).
struct MqttUrl {
    bool tls = false;
    std::string user; // empty: no login
    std::string host;
    uint16_t port = 0;
    std::string prefix; // topic prefix, "jorvanel" when none is given
};

// The URL, or nothing with the reason in `error`.
std::optional<MqttUrl> parse_mqtt_url(std::string_view text, std::string& error);

// One message for the broker.
struct MqttMessage {
    std::string topic;
    std::string payload;
    bool uplink = true; // a packet (counted as the output's), else a result
};

// Messages that wait for the broker, oldest first. Full, it drops the
// oldest to take the newest and counts what it dropped.
class MqttQueue {
  public:
    explicit MqttQueue(std::size_t capacity) : capacity_(capacity) {}
    // True when an older message had to be dropped for it.
    bool push(MqttMessage m);
    bool empty() const { return messages_.empty(); }
    std::size_t size() const { return messages_.size(); }
    const MqttMessage& front() const { return messages_.front(); }
    void pop() { messages_.pop_front(); }
    uint64_t dropped() const { return dropped_; }

  private:
    std::size_t capacity_;
    std::deque<MqttMessage> messages_;
    uint64_t dropped_ = 0;
};

// Waits between connection attempts: 1 s after a failure, doubling up to
// 60 s, and back to 1 s once connected.
class Backoff {
  public:
    static constexpr int64_t FIRST_MS = 1000;
    static constexpr int64_t MAX_MS = 60000;
    // The wait before the next attempt; the one after it is twice as long.
    int64_t next() {
        const int64_t w = wait_;
        wait_ = wait_ * 2 > MAX_MS ? MAX_MS : wait_ * 2;
        return w;
    }
    void reset() { wait_ = FIRST_MS; }

  private:
    int64_t wait_ = FIRST_MS;
};

} // namespace jorvanel::listen
