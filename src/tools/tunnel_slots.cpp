// SPDX-License-Identifier: MIT
#include "tunnel_slots.h"

namespace jorvanel::tools {

ClientSlots::ClientSlots(uint32_t now) : next_slotcheck_(now + SLOTCHECK_INTERVAL_MS) {
    client_.fill(FREE);
}

int ClientSlots::add(int fd, uint32_t now) {
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        if (in_use(i))
            continue;
        client_[static_cast<std::size_t>(i)] = fd;
        last_packet_[static_cast<std::size_t>(i)] = now;
        if (i > maxi_)
            maxi_ = i;
        return i;
    }
    return -1;
}

int ClientSlots::release(int slot) {
    const int old = fd(slot);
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
        if (in_use(i) && _ms_later(now, last_packet(i) + IDLE_LIMIT_MS))
            idle.push_back(i);
    }
    next_slotcheck_ = now + SLOTCHECK_INTERVAL_MS;
    return idle;
}

} // namespace jorvanel::tools
