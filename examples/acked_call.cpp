// SPDX-License-Identifier: MIT
/*
 * acked_call (C++): an acknowledged call to one node, then every reply that
 * arrives within a second.
 *
 *   acked_call [NODE-ID]      (default 1.1.1.1.198.51.100.2)
 *
 * Try it with a simulated node (inside a private network namespace):
 *   jorvanel_simnode -i 1.1.1.1.198.51.100.2 &  acked_call
 * Exit status: 0 answered, 2 no acknowledgement, 1 any other failure.
 */
#include <libjorvanel/jorvanel.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <iostream>

namespace {

// Tuple data as dotted decimal bytes, as the programs print them.
void print_tuples(const jorvanel::packet& p) {
    for (const auto& [type, data] : p.tuples()) {
        std::cout << ' ' << type << ':';
        const char* sep = "";
        for (std::byte b : data) {
            std::cout << sep << std::to_integer<int>(b);
            sep = ".";
        }
    }
    std::cout << '\n';
}

} // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    try {
        const jorvanel::node_id node(argc > 1 ? argv[1] : "1.1.1.1.198.51.100.2");
        // Calls go out on 5556, where the nodes listen; they answer on 5555.
        jorvanel::socket out(5556);
        jorvanel::socket in(5555);
        // The acknowledgement names the calling node, so both sockets carry
        // one ID; with several interfaces every broadcast arrives once per
        // interface, and the duplicate filter keeps one copy.
        in.set_id(out.id()).set_dupfilter(true);

        jorvanel::packet call;
        const std::array<std::uint8_t, 2> temperature{21, 5};
        call.add("tmp", temperature);
        out.send_acked(call, node, in);
        std::cout << "acknowledged by " << node << '\n';

        while (std::optional<jorvanel::packet> reply = in.recv(1s)) {
            std::cout << "reply from " << reply->src() << " seq " << int{reply->seq()} << ':';
            print_tuples(*reply);
        }
        return 0;
    } catch (const jorvanel::error& e) {
        std::cerr << "acked_call: " << e.what() << '\n';
        return e.code() == std::errc::protocol_error ? 2 : 1;
    }
}
