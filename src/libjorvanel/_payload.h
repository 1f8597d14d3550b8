// SPDX-License-Identifier: MIT
// A packet's payload written straight into bytes, tuple by tuple: the parts
// and answers of a transfer go out without a packet record or a tuple list
// in between. The bytes are those the serializer writes for a packet that
// holds the same tuples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <libjorvanel/packet.h>

namespace jorvanel {

class Payload {
  public:
    // Appends a tuple of len bytes (data may be null only when len is 0):
    // where its data went, or null, with nothing written, when the tuple
    // would take the payload past PKT_MAX_PAYLOAD.
    uint8_t* add(const uint8_t* type, const uint8_t* data, std::size_t len) {
        if (size_ + ACL_HEADER_LEN > PKT_MAX_PAYLOAD ||
            len > PKT_MAX_PAYLOAD - ACL_HEADER_LEN - size_)
            return nullptr;
        uint8_t* at = bytes_.data() + size_;
        at[0] = type[0];
        at[1] = type[1];
        at[2] = static_cast<uint8_t>(len);
        if (len != 0)
            std::memcpy(at + ACL_HEADER_LEN, data, len);
        size_ += ACL_HEADER_LEN + len;
        return at + ACL_HEADER_LEN;
    }

    std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }

  private:
    // Left uninitialised: only the first size_ bytes are ever read.
    std::array<uint8_t, PKT_MAX_PAYLOAD> bytes_;
    std::size_t size_ = 0;
};

} // namespace jorvanel
