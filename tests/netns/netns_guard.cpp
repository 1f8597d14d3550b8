// SPDX-License-Identifier: MIT
#include "netns_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>

namespace jorvanel_test {

std::string private_network_problem() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return "cannot list the network interfaces";
    std::string problem;
    for (ifaddrs* ifa = list; ifa != nullptr && problem.empty(); ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        const uint32_t addr = ntohl(reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
        const bool loopback = (addr >> 24) == 127;
        const bool test_net = (addr & 0xFFFFFF00u) == 0xC6336400u; // 198.51.100.0/24
        if (!loopback && !test_net)
            problem = std::string("interface ") + ifa->ifa_name +
                      " has an address outside 198.51.100.0/24";
    }
    // The list is freed even when the loop stopped early at a problem.
    freeifaddrs(list);
    if (problem.empty() && std::getenv("JORVANEL_PRIVATE_NETNS") == nullptr)
        problem = "JORVANEL_PRIVATE_NETNS is not set (not started by run-in-netns.sh)";
    return problem;
}

void require_private_network() {
    const std::string problem = private_network_problem();
    if (problem.empty())
        return;
    std::fprintf(stderr,
                 "\n*** REFUSING TO OPEN SOCKETS: not inside a private network namespace (%s).\n"
                 "*** Run this test through tests/netns/run-in-netns.sh.\n\n",
                 problem.c_str());
    // The process exits with status 97 instead of returning, so no test opens a socket.
    std::exit(97);
}

} // namespace jorvanel_test
