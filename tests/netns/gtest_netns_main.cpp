// SPDX-License-Identifier: MIT
// main() for test programs that open sockets: refuses to run any test
// outside a private network namespace.
#include <gtest/gtest.h>

#include "netns_guard.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests opens no socket; everything else must be contained.
    if (!testing::GTEST_FLAG(list_tests))
        jorvanel_test::require_private_network();
    return RUN_ALL_TESTS();
}
