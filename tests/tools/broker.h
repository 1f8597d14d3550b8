// SPDX-License-Identifier: MIT
// A real MQTT broker (mosquitto) for the gateway's tests: it listens on
// 127.0.0.1 inside the test's private network namespace on a port that was
// free, keeps its sessions on disk in a temporary directory (so that a
// restarted broker still holds a subscriber's queue), and is stopped when
// the object goes, also when the test fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/proc.h"

namespace jorvanel_test {

// Path of a program found on PATH or in /usr/sbin, or empty.
std::string find_tool(const std::string& name);

class Broker {
  public:
    Broker();
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Starts (or starts again) and waits until it accepts connections.
    bool start();
    // Stops with SIGTERM, which saves the sessions, and waits for the end.
    bool stop();
    uint16_t port() const { return port_; }
    std::string url(const std::string& prefix = "") const;
    const std::string& dir() const { return dir_; }

    // mosquitto_sub printing "topic payload" lines; extra arguments follow.
    std::unique_ptr<Proc> subscribe(const std::string& topic,
                                    std::vector<std::string> extra = {}) const;
    // mosquitto_pub of one message at QoS 1; true when it was delivered.
    bool publish(const std::string& topic, const std::string& payload) const;

  private:
    std::string dir_;
    uint16_t port_ = 0;
    std::unique_ptr<Proc> proc_;
};

} // namespace jorvanel_test
