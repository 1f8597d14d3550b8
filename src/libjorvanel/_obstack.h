// SPDX-License-Identifier: MIT
// The chunk stack: collects a growing byte sequence out of small objects
// without moving what is already stored, and joins it into one contiguous
// buffer at the end. A fragmented transfer keeps one in `frag_obstack` and
// pushes every received part onto it.
//
// The operations are private to each unit that includes this header (static
// inline): they hold no state of their own, the stack is the caller's.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/queue.h>

#include <libjorvanel/frag.h>

// Data bytes one chunk can hold. An object never straddles two chunks, so a
// chunk may end with free space; objects are at most 255 bytes long.
#define OBSTACK_CHUNK_SIZE 1024

// One heap block of the stack; the bytes in use are the first `level` of data.
struct _chunk {
    int32_t level;
    uint8_t data[OBSTACK_CHUNK_SIZE];
    TAILQ_ENTRY(_chunk) next;
};

namespace jorvanel {

// Largest object _obstack_insert takes: its length is one byte.
inline constexpr size_t OBSTACK_MAX_OBJECT = UINT8_MAX;

// Objects of the largest length must fit into a chunk with a byte to spare.
static_assert(OBSTACK_MAX_OBJECT + 1 <= OBSTACK_CHUNK_SIZE,
              "OBSTACK_CHUNK_SIZE too small for application");

// Makes `ob` an empty stack. The owner calls this once before first use.
static inline void _obstack_init(struct _obstack* ob) {
    TAILQ_INIT(ob);
}

// Copies `len` bytes to the end of the stack and returns the address of the
// copy, which stays valid until its chunk is released by _obstack_finish or
// _obstack_free. Returns null, with the stack unchanged, when a new chunk is
// needed and cannot be allocated.
static inline uint8_t* _obstack_insert(struct _obstack* ob, const uint8_t* data, uint8_t len) {
    assert(static_cast<size_t>(len) + 1 <= OBSTACK_CHUNK_SIZE &&
           "OBSTACK_CHUNK_SIZE too small for application");
    _chunk* chunk = TAILQ_LAST(ob, _obstack);
    if (chunk == nullptr || chunk->level + len > OBSTACK_CHUNK_SIZE) {
        chunk = static_cast<_chunk*>(std::malloc(sizeof(_chunk)));
        if (chunk == nullptr)
            return nullptr;
        chunk->level = 0;
        TAILQ_INSERT_TAIL(ob, chunk, next);
    }
    uint8_t* dest = chunk->data + chunk->level;
    chunk->level += len;
    if (len != 0)
        std::memcpy(dest, data, len);
    return dest;
}

// Total number of bytes stored; 0 for an empty stack.
static inline long _obstack_get_length(const struct _obstack* ob) {
    long total = 0;
    const _chunk* chunk;
    TAILQ_FOREACH(chunk, ob, next) {
        total += chunk->level;
    }
    return total;
}

// Joins all stored bytes, in insertion order and without the free space at
// the chunks' ends, into one new heap buffer that the caller releases with
// free(); the stack is empty afterwards and may be filled again. An empty
// stack gives a valid buffer of zero bytes. Returns null, leaving the stack
// untouched, when the buffer cannot be allocated.
static inline uint8_t* _obstack_finish(struct _obstack* ob) {
    const long total = _obstack_get_length(ob);
    // At least one byte, so that an empty result is still a valid pointer.
    auto* buf = static_cast<uint8_t*>(std::malloc(total > 0 ? static_cast<size_t>(total) : 1));
    if (buf == nullptr)
        return nullptr;
    size_t pos = 0;
    _chunk* chunk = TAILQ_FIRST(ob);
    while (chunk != nullptr) {
        _chunk* following = TAILQ_NEXT(chunk, next);
        std::memcpy(buf + pos, chunk->data, static_cast<size_t>(chunk->level));
        pos += static_cast<size_t>(chunk->level);
        TAILQ_REMOVE(ob, chunk, next);
        std::free(chunk);
        chunk = following;
    }
    return buf;
}

// Releases the chunks after `chunk` (all of them when `chunk` is null).
static inline void _obstack_release_after(struct _obstack* ob, _chunk* chunk) {
    _chunk* doomed = chunk != nullptr ? TAILQ_NEXT(chunk, next) : TAILQ_FIRST(ob);
    while (doomed != nullptr) {
        _chunk* following = TAILQ_NEXT(doomed, next);
        TAILQ_REMOVE(ob, doomed, next);
        std::free(doomed);
        doomed = following;
    }
}

// With a null `level`: releases every chunk, leaving the stack empty.
// With an address: the chunk whose bytes in use hold it strictly after their
// first byte is cut back so that the object at that address and everything
// after it in that chunk are dropped, and every later chunk is released;
// earlier chunks stay. An address that no chunk holds that way (the first
// byte of a chunk included) changes nothing. Allocates nothing; cannot fail.
static inline void _obstack_free(struct _obstack* ob, const void* level) {
    if (level == nullptr) {
        _obstack_release_after(ob, nullptr);
        return;
    }
    // Compared as integers: the address may belong to no chunk at all.
    const auto addr = reinterpret_cast<uintptr_t>(level);
    _chunk* chunk;
    TAILQ_FOREACH(chunk, ob, next) {
        const auto start = reinterpret_cast<uintptr_t>(chunk->data);
        const uintptr_t end = start + static_cast<uintptr_t>(chunk->level);
        if (addr > start && addr < end) {
            chunk->level = static_cast<int32_t>(addr - start);
            _obstack_release_after(ob, chunk);
            return;
        }
    }
}

// Takes back the object of `len` bytes inserted last (the caller guarantees
// that it was): its chunk's level goes down by `len`, and a chunk left empty
// is released. Used to undo an insert when a later step fails.
static inline void _obstack_drop_last(struct _obstack* ob, uint8_t len) {
    _chunk* chunk = TAILQ_LAST(ob, _obstack);
    if (chunk == nullptr)
        return;
    chunk->level -= len < chunk->level ? len : chunk->level;
    if (chunk->level == 0) {
        TAILQ_REMOVE(ob, chunk, next);
        std::free(chunk);
    }
}

} // namespace jorvanel
