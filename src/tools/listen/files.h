// SPDX-License-Identifier: MIT
// -F files:DIR, the output that keeps every reassembled transfer as a file.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include <libjorvanel/packet.h>

namespace jorvanel::listen {

// "1.1.1.1.0.0.6.1-20261217T140000.123Z.bin": the sender and the UTC time
// of arrival to the millisecond (no colons, so the name is safe to copy
// anywhere); attempt n > 0 (the name was taken) adds "-<n+1>" before
// ".bin".
std::string transfer_file_name(const uint8_t src[PKT_ID_LEN], timespec when, unsigned attempt);

} // namespace jorvanel::listen
