// SPDX-License-Identifier: MIT
// An index of records by node ID, for the lists a receiver keeps per node
// (transfers, answered requests), so that finding a node's record does not
// grow with the number of nodes heard.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "_util.h"

namespace jorvanel {

// Records of type T by an 8-byte node ID and one more byte (0 where the ID
// alone is the key); at most one record per key. The records stay where they
// are (in their lists); the index holds pointers to them. Traits gives
// `static const uint8_t* id(const T&)` and `static uint8_t extra(const T&)`.
//
// Open addressing with linear probing, at most half full; a removed entry is
// filled by shifting back the entries after it, so no tombstones build up.
// The hash is keyed with a random value drawn when the table is first used,
// so that node IDs chosen by a forger on the segment cannot be made to
// collide.
template <typename T, typename Traits> class NodeIndex {
  public:
    T* find(const uint8_t* id, uint8_t extra) const {
        if (slots_.empty())
            return nullptr;
        const uint64_t key = key_of(id);
        for (size_t i = home(key, extra);; i = next(i)) {
            T* r = slots_[i].record;
            if (r == nullptr)
                return nullptr;
            if (Traits::extra(*r) == extra && key_of(Traits::id(*r)) == key)
                return r;
        }
    }

    // Adds a record whose key is not indexed yet. False when the table
    // could not grow (no memory); the record is then not indexed.
    bool insert(T* record) {
        if ((used_ + 1) * 2 > slots_.size() && !grow())
            return false;
        place(record);
        ++used_;
        return true;
    }

    // Removes the record if it is indexed.
    void erase(const T* record) {
        if (slots_.empty())
            return;
        size_t hole = home_of(*record);
        while (slots_[hole].record != record) {
            if (slots_[hole].record == nullptr)
                return;
            hole = next(hole);
        }
        // An entry after the hole moves into it unless its home lies
        // cyclically in (hole, i], where it is found without passing the hole.
        for (size_t i = next(hole); slots_[i].record != nullptr; i = next(i)) {
            const size_t want = home_of(*slots_[i].record);
            const bool stays = hole < i ? (want > hole && want <= i) : (want > hole || want <= i);
            if (!stays) {
                slots_[hole] = slots_[i];
                hole = i;
            }
        }
        slots_[hole].record = nullptr;
        --used_;
    }

    void clear() {
        std::vector<Slot>().swap(slots_);
        used_ = 0;
    }

    size_t size() const { return used_; }

  private:
    struct Slot {
        T* record;
    };
    static constexpr size_t MIN_SLOTS = 64;

    static uint64_t key_of(const uint8_t* id) {
        uint64_t k = 0;
        std::memcpy(&k, id, sizeof k);
        return k;
    }
    size_t home(uint64_t key, uint8_t extra) const {
        uint64_t h = (key ^ seed_) * 0x9E3779B97F4A7C15ULL + extra;
        h ^= h >> 31;
        h *= 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 29;
        return static_cast<size_t>(h) & (slots_.size() - 1);
    }
    size_t home_of(const T& r) const { return home(key_of(Traits::id(r)), Traits::extra(r)); }
    size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }

    void place(T* record) {
        size_t i = home_of(*record);
        while (slots_[i].record != nullptr)
            i = next(i);
        slots_[i].record = record;
    }

    bool grow() {
        if (seed_ == 0) {
            std::array<uint8_t, sizeof seed_> bytes{};
            _random_bytes(bytes);
            std::memcpy(&seed_, bytes.data(), sizeof seed_);
            seed_ |= 1; // drawn
        }
        std::vector<Slot> old;
        old.swap(slots_);
        try {
            slots_.assign(old.empty() ? MIN_SLOTS : old.size() * 2, Slot{nullptr});
        } catch (const std::bad_alloc&) {
            slots_.swap(old);
            return false;
        }
        for (const Slot& s : old) {
            if (s.record != nullptr)
                place(s.record);
        }
        return true;
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
    uint64_t seed_ = 0;
};

} // namespace jorvanel
