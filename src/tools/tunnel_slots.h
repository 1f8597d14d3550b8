// SPDX-License-Identifier: MIT
// Client slots of the tunnel server and its idle check, kept apart from the
// sockets so that the rules can be driven with a made-up clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "_common.h" // _ms_later: the wrapping clock

namespace jorvanel::tools {

// Clients served at once.
inline constexpr int MAX_CLIENTS = 20;
// An idle check runs this long after start and after every check.
inline constexpr uint32_t SLOTCHECK_INTERVAL_MS = 43'200'000; // 12 hours
// A client whose last activity is older than this at a check is dropped.
inline constexpr uint32_t IDLE_LIMIT_MS = 7'200'000; // 2 hours

// An IPv4 network, address and mask in host byte order.
struct Network {
    uint32_t address = 0;
    uint32_t mask = 0;
    bool contains(uint32_t a) const { return (a & mask) == address; }
};

// "A.B.C.D/N" (N from 0 to 32) or a plain "A.B.C.D" (one address); the host
// bits of the address are cleared. Nothing for any other text.
std::optional<Network> parse_network(std::string_view text);

// True when the address lies in one of the networks, or when there are none
// (no restriction).
bool address_allowed(const std::vector<Network>& allowed, uint32_t address);

// Times are readings of the wrapping 32-bit millisecond clock
// (j_util_getmstime). They are compared through their wrapping difference,
// so the rules hold across the wrap (about every 49.7 days) as long as the
// times compared lie less than 24.8 days apart, which the 12-hour check
// guarantees.
class ClientSlots {
  public:
    static constexpr int FREE = -1;
    // What add() returns when it refuses a connection.
    static constexpr int NO_FREE_SLOT = -1;
    static constexpr int ADDRESS_FULL = -2;

    // All slots free, the first idle check 12 hours after now; at most
    // per_address connections from one client address (MAX_CLIENTS: no cap
    // beyond the slots).
    explicit ClientSlots(uint32_t now, int per_address = MAX_CLIENTS);

    // Puts the connection from address (host byte order) into the lowest
    // free slot with activity now and raises maxi(); the slot's index,
    // NO_FREE_SLOT when all slots are in use, else ADDRESS_FULL when that
    // address holds per_address connections already.
    int add(int fd, uint32_t address, uint32_t now);
    // Connections held from the address.
    int count_from(uint32_t address) const;
    // Marks the slot free and returns the connection it held.
    int release(int slot);
    // Records activity of the slot's client: only what the client sends
    // counts, never what is sent to it.
    void touch(int slot, uint32_t now);

    int fd(int slot) const { return client_[static_cast<std::size_t>(slot)]; }
    bool in_use(int slot) const { return fd(slot) != FREE; }
    uint32_t last_packet(int slot) const { return last_packet_[static_cast<std::size_t>(slot)]; }
    // The highest slot index used so far: loops over the slots run from 0
    // to maxi() inclusive. It never decreases.
    int maxi() const { return maxi_; }
    int count() const;

    // True when now is past the time of the next idle check.
    bool check_due(uint32_t now) const;
    // The idle check: the slots in use whose client has been idle for more
    // than IDLE_LIMIT_MS, in slot order, and the next check 12 hours from
    // now. The caller closes and releases them.
    std::vector<int> run_check(uint32_t now);
    uint32_t next_slotcheck() const { return next_slotcheck_; }

  private:
    std::array<int, MAX_CLIENTS> client_;
    std::array<uint32_t, MAX_CLIENTS> last_packet_{};
    std::array<uint32_t, MAX_CLIENTS> address_{};
    int per_address_;
    int maxi_ = 0;
    uint32_t next_slotcheck_;
};

} // namespace jorvanel::tools
