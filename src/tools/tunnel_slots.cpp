// SPDX-License-Identifier: MIT
#include "tunnel_slots.h"

#include <arpa/inet.h>

#include <string>

namespace jorvanel::tools {

// Parses network texts for an address allow-list, checks addresses against that list, and keeps
// the tunnel server's client slots. ClientSlots holds three parallel arrays per slot: the
// connection, the peer address and the last activity time. add fills the lowest free slot and
// touch refreshes its time, while release frees it. When check_due says a check is due, run_check
// lists the idle slots and sets the next check time.
std::optional<Network> parse_network(std::string_view text) {
    const auto slash = text.find('/');
    // With no slash, substr(0, npos) takes the whole text; the copy gives inet_pton the terminated
    // string it needs.
    const std::string host(text.substr(0, slash));
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1)
        return std::nullopt;
    int prefix = 32;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        // At most two digits keeps the value small before the range check, so "033" is refused.
        if (digits.empty() || digits.size() > 2)
            return std::nullopt;
        prefix = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return std::nullopt;
            prefix = prefix * 10 + (c - '0');
        }
        if (prefix > 32)
            return std::nullopt;
    }
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return Network{ntohl(a.s_addr) & mask, mask};
}

bool address_allowed(const std::vector<Network>& allowed, uint32_t address) {
    if (allowed.empty())
        return true;
    for (const Network& n : allowed) {
        if (n.contains(address))
            return true;
    }
    return false;
}

ClientSlots::ClientSlots(uint32_t now, int per_address)
    : per_address_(per_address), next_slotcheck_(now + SLOTCHECK_INTERVAL_MS) {
    client_.fill(FREE);
}

int ClientSlots::count_from(uint32_t address) const {
    int n = 0;
    for (int i = 0; i < MAX_CLIENTS; ++i)
        n += in_use(i) && address_[static_cast<std::size_t>(i)] == address ? 1 : 0;
    return n;
}

int ClientSlots::add(int fd, uint32_t address, uint32_t now) {
    // A full server says so first, whoever asks.
    if (count() == MAX_CLIENTS)
        return NO_FREE_SLOT;
    if (count_from(address) >= per_address_)
        return ADDRESS_FULL;
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        if (in_use(i))
            continue;
        client_[static_cast<std::size_t>(i)] = fd;
        address_[static_cast<std::size_t>(i)] = address;
        last_packet_[static_cast<std::size_t>(i)] = now;
        // maxi_ only ever grows, so run_check still covers slots that were used and later
        // released.
        if (i > maxi_)
            maxi_ = i;
        return i;
    }
    return NO_FREE_SLOT;
}

int ClientSlots::release(int slot) {
    const int old = fd(slot);
    // The address and time of a freed slot stay in their arrays, but count_from and run_check test
    // in_use first and so ignore them.
    client_[static_cast<std::size_t>(slot)] = FREE;
    return old;
}

void ClientSlots::touch(int slot, uint32_t now) {
    last_packet_[static_cast<std::size_t>(slot)] = now;
}

int ClientSlots::count() const {
    int n = 0;
    for (int i = 0; i < MAX_CLIENTS; ++i)
        n += in_use(i) ? 1 : 0;
    return n;
}

bool ClientSlots::check_due(uint32_t now) const {
    return _ms_later(now, next_slotcheck_);
}

std::vector<int> ClientSlots::run_check(uint32_t now) {
    std::vector<int> idle;
    for (int i = 0; i <= maxi_; ++i) {
        // The sum wraps like the clock does, and _ms_later compares through the wrapping
        // difference.
        if (in_use(i) && _ms_later(now, last_packet(i) + IDLE_LIMIT_MS))
            idle.push_back(i);
    }
    // The next check is counted from now, not from the planned time, so a late check pushes later
    // checks back.
    next_slotcheck_ = now + SLOTCHECK_INTERVAL_MS;
    return idle;
}

} // namespace jorvanel::tools
