// SPDX-License-Identifier: MIT
// Services shared by the programs: reading port options.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "tool_common.h"

namespace {

using jorvanel::tools::port_from_text;
using jorvanel::tools::ZeroPort;

// Rows of the test tables print as their name.
template <class Row>
requires requires(const Row& r) {
    // Constrains the overload to row types that have a name member, so other parameter types keep
    // gtest's default printer.
    r.name;
}
// gtest finds PrintTo by argument-dependent lookup, and the row structs live in this same unnamed
// namespace, so a failing row prints its name.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// One row checks one text under both zero policies; an empty optional means the text is not a
// port.
struct PortCase {
    const char* name;
    const char* text;
    std::optional<uint16_t> refused_zero; // the result when 0 is refused
    std::optional<uint16_t> allowed_zero; // the result when 0 is allowed
};

class PortText : public testing::TestWithParam<PortCase> {};

// For example "0" gives nothing when zero is refused but 0 when it is allowed, while every other
// row expects the same result either way.
TEST_P(PortText, IsAPortOrNothing) {
    EXPECT_EQ(port_from_text(GetParam().text, ZeroPort::Refused), GetParam().refused_zero);
    EXPECT_EQ(port_from_text(GetParam().text, ZeroPort::Allowed), GetParam().allowed_zero);
}

// Only plain decimal digits up to 65535 pass, leading zeros included; 70000 must be refused rather
// than truncated to 16 bits, where it would read as 4464.
INSTANTIATE_TEST_SUITE_P(
    Texts, PortText,
    testing::Values(PortCase{"lowest", "1", 1, 1}, PortCase{"highest", "65535", 65535, 65535},
                    PortCase{"leading_zeros", "0005556", 5556, 5556},
                    PortCase{"zero", "0", std::nullopt, 0},
                    PortCase{"zeros", "00", std::nullopt, 0},
                    PortCase{"one_too_many", "65536", std::nullopt, std::nullopt},
                    PortCase{"kept_in_16_bits_before", "70000", std::nullopt, std::nullopt},
                    PortCase{"overflows_a_long", "99999999999999999999999", std::nullopt,
                             std::nullopt},
                    PortCase{"word", "abc", std::nullopt, std::nullopt},
                    PortCase{"empty", "", std::nullopt, std::nullopt},
                    PortCase{"negative", "-1", std::nullopt, std::nullopt},
                    PortCase{"plus_sign", "+80", std::nullopt, std::nullopt},
                    PortCase{"leading_space", " 80", std::nullopt, std::nullopt},
                    PortCase{"trailing_text", "80x", std::nullopt, std::nullopt},
                    PortCase{"hexadecimal", "0x50", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
