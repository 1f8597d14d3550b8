// SPDX-License-Identifier: MIT
// A running jorvanel_listen for end-to-end tests, with the test as the
// devices: it sends on the gateway's receive port (5555) and listens on its
// send port (5556).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>

#include "support/wire.h"
#include "tools/net.h"
#include "tools/proc.h"

namespace jorvanel_test {

constexpr int WAIT_MS = 10000;
constexpr const char* SENDER_ID = "1.1.1.1.0.0.0.3";
constexpr const char* GATEWAY_ID = "1.1.1.1.0.0.0.5";
constexpr uint8_t GATEWAY_ID_BYTES[8] = {1, 1, 1, 1, 0, 0, 0, 5};

inline std::vector<std::string> listen_args(std::vector<std::string> args) {
    args.insert(args.begin(), program("jorvanel_listen"));
    return args;
}

using TupleList = std::vector<wire_test::Tuple>;

class ListenGateway : public testing::Test {
  protected:
    void SetUp() override {
        use_single_interface();
        out_ = j_socket_open(0, 0, 5555);
        in_ = j_socket_open(0, 0, 5556);
        ASSERT_GE(out_, 0);
        ASSERT_GE(in_, 0);
        ASSERT_EQ(j_socket_set_id_str(out_, SENDER_ID), 0);
        ASSERT_EQ(j_socket_set_id_str(in_, SENDER_ID), 0);
        j_socket_set_option(in_, SOCKET_BLOCKING, 0);
        // Bound now: what the gateway sends before the test first waits
        // must not be lost.
        ASSERT_EQ(j_socket_select(in_, 0), 0);
    }
    void TearDown() override {
        gw_.reset();
        j_socket_close(out_);
        j_socket_close(in_);
    }

    // Starts the gateway and waits until it listens.
    void start(std::vector<std::string> args) {
        gw_ = std::make_unique<Proc>(listen_args(std::move(args)));
        ASSERT_TRUE(gw_->wait_err("jorvanel_listen: listening on port", WAIT_MS)) << gw_->err();
    }

    // The caller frees it with j_pkt_free.
    static j_packet* packet_of(const TupleList& tuples, int seq) {
        j_packet* p = wire_test::make_packet(tuples).release();
        if (seq >= 0)
            j_pkt_set_seq(p, static_cast<uint8_t>(seq));
        return p;
    }

    // One plain packet from the devices' side.
    void send_tuples(const TupleList& tuples, int seq) {
        const wire_test::Packet p(packet_of(tuples, seq));
        ASSERT_EQ(j_socket_send(out_, p.get()), 1);
    }

    int out_ = -1;
    int in_ = -1;
    std::unique_ptr<Proc> gw_;
};

} // namespace jorvanel_test
