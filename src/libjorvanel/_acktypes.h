// SPDX-License-Identifier: MIT
// Control tuples of the acknowledgement protocol: their packed type codes and
// the first data byte of a CAC tuple.
#pragma once

#include <cstdint>

namespace jorvanel {

inline constexpr uint8_t ACL_TYPE_CAC[2] = {0x66, 0x40};
inline constexpr uint8_t ACL_TYPE_CAD[2] = {0x6C, 0x80};
inline constexpr uint8_t ACL_TYPE_ACM[2] = {0xA5, 0x0E};

// First data byte of a CAC tuple: is_ack in bit 0, the CAC type in bits 1 to 7.
struct ACLACKData {
    uint8_t raw = 0;

    constexpr bool is_ack() const { return (raw & 0x01) != 0; }
    constexpr uint8_t type() const { return static_cast<uint8_t>(raw >> 1); }
    static constexpr ACLACKData make(bool is_ack, uint8_t type) {
        return ACLACKData{static_cast<uint8_t>((type << 1) | (is_ack ? 1 : 0))};
    }
};

} // namespace jorvanel
