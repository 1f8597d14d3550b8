// SPDX-License-Identifier: MIT
// Guard for tests that open sockets: they must run inside a private network
// namespace made by run-in-netns.sh, never on the machine's own interfaces.
#pragma once

#include <string>

namespace jorvanel_test {

// Empty when every IPv4 address of this namespace is loopback or in the test
// network 198.51.100.0/24; otherwise a text naming the offending interface.
std::string private_network_problem();

// Aborts the process with a loud message unless private_network_problem() is
// empty.
void require_private_network();

} // namespace jorvanel_test
