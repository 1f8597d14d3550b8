// SPDX-License-Identifier: MIT
// Internal interface of the filter unit: the chain registry and the merge and
// comparison steps behind j_filter_add and j_filter_apply. Failures are
// negative errno codes; only the exported functions set errno.
#pragma once

#include <cstddef>
#include <cstdint>

#include <libjorvanel/filter.h>

namespace jorvanel {

// Units of each field: bytes of a plain argument, values of a wildcard one.
inline constexpr uint32_t FILTER_LOC_UNITS = PKT_LOCATION_LEN;
inline constexpr uint32_t FILTER_ID_UNITS = PKT_ID_LEN;
inline constexpr uint32_t FILTER_ACL_UNITS = 2;
inline constexpr uint32_t FILTER_POS_UNITS = 3;
// Both concatenation bits; a stored element carries exactly one of them.
inline constexpr int32_t FILTER_CONCAT_MASK = FILTER_CONCAT_AND | FILTER_CONCAT_OR;
inline constexpr int32_t FILTER_FIELD_MASK = 0xff;

// The registry of chains; it owns them. Starts empty at load time.
extern j_filterlist jfl;
// The next key to hand out: 1, 2, 3 ... never reused, 0 never a key. Set to
// -1 once every positive key has been handed out.
extern int _last_key;

// Creates and registers an empty chain under the next key; null (no key used
// up) when it cannot be allocated or the keys are exhausted.
j_fchain* fchain_alloc(const char* name);
// The first chain of the registry with that key, or null; sets no errno.
j_fchain* _fchain_get(int filter);
// Unregisters the chain and releases it with all its elements (not its name).
void fchain_free(j_fchain* fch);
// Merges fch2 into fch1 and releases fch2: fch1's groups, then fch2's.
int _filter_or(j_fchain* fch1, j_fchain* fch2);
// Merges fch2 into fch1 as fch1 AND fch2 (n x m groups). 0, or -ENOMEM
// leaving both chains as they were.
int _filter_and(j_fchain* fch1, j_fchain* fch2);
// The distributing step of _filter_and for two non-empty chains: every copy
// is made before fch1 is touched. 0, or -ENOMEM and nothing changed.
int filter_and_inner(j_fchain* fch1, j_fchain* fch2);
// Appends copies of the elements from first up to (not including) end to out.
// -ENOMEM when a copy cannot be made; the copies made so far stay in out.
int _fchain_dup(j_filter_list* out, const j_filter* first, const j_filter* end);
// Compares len units of element data fd with len bytes of packet data pd;
// 0 for a match. type decides whether fd holds bytes or wildcard values.
int _wc_cmp(const uint16_t* fd, const uint8_t* pd, size_t len, int type);

// Allocation used for every chain, element and data block of the unit. Tests
// make it fail: it succeeds _filter_alloc_fail_after more times, then fails
// once and the counter returns to -1 (never fail).
void* _filter_alloc(size_t size);
extern long _filter_alloc_fail_after;

} // namespace jorvanel
