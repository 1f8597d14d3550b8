// SPDX-License-Identifier: MIT
// Filter chains: conditions on a packet's location, source node ID or tuple
// types, kept in disjunctive normal form, named by integer keys; their text
// form and their printed description.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include <libjorvanel/filter.h>
#include <libjorvanel/util.h>

#include "_filter.h"

namespace jorvanel {

j_filterlist jfl = {{nullptr, &jfl.head.tqh_first}};
int _last_key = 1;
long _filter_alloc_fail_after = -1;

namespace {

constexpr const char _default_name[] = "NONE";

// The longest field; the wildcard reader stores at most this many values.
constexpr uint32_t FILTER_MAX_UNITS = FILTER_LOC_UNITS;
// What "?" and "*" make of the value being read; stored as 0x1000 + value.
constexpr unsigned WC_READ_ANY = FILTER_WC_ANY - FILTER_WC_BYTE;
constexpr unsigned WC_READ_REST = FILTER_WC_REST - FILTER_WC_BYTE;
constexpr unsigned WC_MAX_BYTE = 255;
// Text of a packed type code: three characters and a terminator.
constexpr size_t ACL_TEXT_LEN = 4;

// Stops the process like assert() does, but also in builds without
// assertions: a merge of a chain that breaks the first-element rule would
// otherwise silently produce a chain of the wrong meaning.
[[noreturn]] void check_failed(const char* cond, const char* file, int line, const char* func) {
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, cond);
    std::fflush(stderr);
    std::abort();
}
#define FILTER_CHECK(cond, func)                                                                   \
    ((cond) ? static_cast<void>(0) : check_failed(#cond, __FILE__, __LINE__, func))

uint32_t field_units(int32_t type) {
    switch (type & FILTER_FIELD_MASK) {
    case FILTER_LOC:
        return FILTER_LOC_UNITS;
    case FILTER_ID:
        return FILTER_ID_UNITS;
    case FILTER_ACL:
        return FILTER_ACL_UNITS;
    case FILTER_POS:
        return FILTER_POS_UNITS;
    default:
        return 0;
    }
}

size_t data_bytes(int32_t type, uint32_t data_len) {
    return (type & FILTER_WILDCARD) ? data_len * sizeof(uint16_t) : data_len;
}

const uint8_t* data_as_bytes(const j_filter* f) {
    return reinterpret_cast<const uint8_t*>(f->data);
}

void set_concat(j_filter* f, int32_t bit) {
    f->type = (f->type & ~FILTER_CONCAT_MASK) | bit;
}

// AND becomes OR and OR becomes AND.
void swap_concat(j_filter* f) {
    f->type ^= FILTER_CONCAT_MASK;
}

void element_free(j_filter* f) {
    std::free(f->data);
    std::free(f);
}

// A new unlinked element owning a copy of nbytes at data; null when out of
// memory.
j_filter* element_new(int32_t type, uint32_t data_len, const void* data, size_t nbytes) {
    auto* f = static_cast<j_filter*>(_filter_alloc(sizeof(j_filter)));
    if (f == nullptr)
        return nullptr;
    f->data = static_cast<uint16_t*>(_filter_alloc(std::max<size_t>(nbytes, 1)));
    if (f->data == nullptr) {
        std::free(f);
        return nullptr;
    }
    if (nbytes > 0)
        std::memcpy(f->data, data, nbytes);
    f->type = type;
    f->data_len = data_len;
    f->link.tqe_next = nullptr;
    f->link.tqe_prev = nullptr;
    return f;
}

void list_free(j_filter_list* list) {
    while (j_filter* f = TAILQ_FIRST(list)) {
        TAILQ_REMOVE(list, f, link);
        element_free(f);
    }
}

// The first element of the next group (an OR element), or null.
const j_filter* group_end(const j_filter* first) {
    const j_filter* f = TAILQ_NEXT(first, link);
    while (f != nullptr && !(f->type & FILTER_CONCAT_OR))
        f = TAILQ_NEXT(f, link);
    return f;
}

size_t run_length(const j_filter* first, const j_filter* end) {
    size_t n = 0;
    for (const j_filter* f = first; f != end; f = TAILQ_NEXT(f, link))
        ++n;
    return n;
}

// Moves the first n elements of from to the tail of to; returns the first one
// moved. from holds at least n elements (n >= 1).
j_filter* move_front(j_filter_list* from, j_filter_list* to, size_t n) {
    j_filter* first = TAILQ_FIRST(from);
    for (size_t i = 0; i < n; ++i) {
        j_filter* f = TAILQ_FIRST(from);
        TAILQ_REMOVE(from, f, link);
        TAILQ_INSERT_TAIL(to, f, link);
    }
    return first;
}

bool chain_registered(const j_fchain* fch) {
    const j_fchain* c;
    TAILQ_FOREACH(c, &jfl.head, link) {
        if (c == fch)
            return true;
    }
    return false;
}

// The values read from a wildcard text, one per field byte.
struct WildcardArg {
    uint16_t values[FILTER_MAX_UNITS];
    uint32_t count;
    bool has_wildcard; // a "?" or "*" among the values
};

// Reads a wildcard text until its end or until units values are stored; any
// further text is not read. False on malformed text.
bool read_wildcard(const char* text, uint32_t units, WildcardArg& out) {
    out.count = 0;
    out.has_wildcard = false;
    unsigned value = 0;
    for (const char* p = text; out.count < units; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > WC_MAX_BYTE)
                return false;
        } else if (c == '.' || c == '\0') {
            out.values[out.count++] = static_cast<uint16_t>(FILTER_WC_BYTE + value);
            if (value > WC_MAX_BYTE)
                out.has_wildcard = true;
            value = 0;
            if (c == '\0')
                break;
        } else if (value != 0) {
            return false;
        } else if (c == '?') {
            value = WC_READ_ANY;
        } else if (c == '*') {
            value = WC_READ_REST;
        }
        // Any other character before a number is skipped.
    }
    return true;
}

// The tuple at a position has a type: see FILTER_POS in filter.h.
bool pos_matches(const j_filter* f, const j_packet* pkt) {
    const size_t len = std::min<size_t>(f->data_len, FILTER_POS_UNITS);
    // Positions past 255 have no byte value; only a wildcard position can
    // name them.
    const bool any_position = (f->type & FILTER_WILDCARD) && len > 0 &&
                              (f->data[0] == FILTER_WC_ANY || f->data[0] == FILTER_WC_REST);
    size_t pos = 0;
    const j_acl_tuple* t;
    TAILQ_FOREACH(t, &pkt->j_acl_list, entries) {
        if (pos > WC_MAX_BYTE && !any_position)
            break;
        const uint8_t field[FILTER_POS_UNITS] = {static_cast<uint8_t>(pos), t->acl_type[0],
                                                 t->acl_type[1]};
        if (_wc_cmp(f->data, field, len, f->type) == 0)
            return true;
        ++pos;
    }
    return false;
}

bool element_matches(const j_filter* f, const j_packet* pkt) {
    bool match = false;
    switch (f->type & FILTER_FIELD_MASK) {
    case FILTER_LOC:
        match = _wc_cmp(f->data, pkt->j_location, std::min(f->data_len, FILTER_LOC_UNITS),
                        f->type) == 0;
        break;
    case FILTER_ID:
        match =
            _wc_cmp(f->data, pkt->j_src_id, std::min(f->data_len, FILTER_ID_UNITS), f->type) == 0;
        break;
    case FILTER_ACL: {
        const size_t len = std::min(f->data_len, FILTER_ACL_UNITS);
        const j_acl_tuple* t;
        TAILQ_FOREACH(t, &pkt->j_acl_list, entries) {
            if (_wc_cmp(f->data, t->acl_type, len, f->type) == 0) {
                match = true;
                break;
            }
        }
        break;
    }
    case FILTER_POS:
        match = pos_matches(f, pkt);
        break;
    default:
        break;
    }
    return (f->type & FILTER_NOT) ? !match : match;
}

int chain_apply(const j_fchain* fch, const j_packet* pkt) {
    int result = 1;
    const j_filter* f;
    TAILQ_FOREACH(f, &fch->head, link) {
        if (f->type & FILTER_CONCAT_AND) {
            if (result == 0)
                continue; // this group has already failed
        } else if (result == 1) {
            return 1; // the group before this one matched
        }
        result = element_matches(f, pkt) ? 1 : 0;
    }
    return result;
}

// Merges the chain at arg into fch; fch is non-empty unless the merge is an
// AND. 0, or -EINVAL (arg is no chain) or -ENOMEM.
int add_chain(j_fchain* fch, int32_t type, const void* arg) {
    auto* other = static_cast<j_fchain*>(const_cast<void*>(arg));
    // A reference to a chain that was destroyed or consumed must not be
    // followed.
    if (!chain_registered(other))
        return -EINVAL;
    if (type & FILTER_CONCAT_OR)
        return _filter_or(fch, other);
    return _filter_and(fch, other);
}

// Appends one element of a field type; type carries one concatenation bit.
// 0, or -EINVAL (malformed wildcard text) or -ENOMEM.
int add_element(j_fchain* fch, int32_t type, const void* arg) {
    const uint32_t units = field_units(type);
    j_filter* f;
    if (type & FILTER_WILDCARD) {
        WildcardArg wc;
        if (!read_wildcard(static_cast<const char*>(arg), units, wc))
            return -EINVAL;
        if (wc.has_wildcard) {
            f = element_new(type, wc.count, wc.values, data_bytes(type, wc.count));
        } else {
            // Without "?" or "*" the text is a plain byte prefix of the field.
            uint8_t bytes[FILTER_MAX_UNITS];
            for (uint32_t i = 0; i < wc.count; ++i)
                bytes[i] = static_cast<uint8_t>(wc.values[i] & 0xff);
            f = element_new(type & ~FILTER_WILDCARD, wc.count, bytes, wc.count);
        }
    } else {
        f = element_new(type, units, arg, units);
    }
    if (f == nullptr)
        return -ENOMEM;
    TAILQ_INSERT_TAIL(&fch->head, f, link);
    return 0;
}

// What j_filter_add does to an existing chain: 0, or -EINVAL or -ENOMEM.
int chain_add(j_fchain* fch, int32_t type, const void* arg) {
    if (((type & FILTER_CONCAT_OR) && TAILQ_EMPTY(&fch->head)) ||
        (type & FILTER_CONCAT_MASK) == FILTER_CONCAT_MASK || arg == nullptr)
        return -EINVAL;
    if (!(type & FILTER_CONCAT_MASK))
        type |= FILTER_CONCAT_AND;
    if ((type & FILTER_FIELD_MASK) == FILTER_FCHAIN)
        return add_chain(fch, type, arg);
    if (field_units(type) == 0)
        return -EINVAL;
    return add_element(fch, type, arg);
}

// chain_add on the chain with that key; -ENOENT when there is none.
int filter_add(int filter, int32_t type, const void* arg) {
    j_fchain* fch = _fchain_get(filter);
    if (fch == nullptr)
        return -ENOENT;
    return chain_add(fch, type, arg);
}

// The keyword text of j_filter_add_str, read at fixed steps: a keyword, one
// separator character, the next keyword. Nothing past the terminator is read.
class KeywordReader {
  public:
    explicit KeywordReader(const char* text) : text_(text) {}

    // Takes kw (given in capitals) when the text holds it at the current
    // place in all capitals or all small letters.
    bool take(const char* kw) {
        const char* p = text_ + pos_;
        bool upper = true;
        bool lower = true;
        size_t n = 0;
        for (; kw[n] != '\0'; ++n) {
            if (p[n] == '\0')
                return false;
            upper = upper && p[n] == kw[n];
            lower = lower && p[n] == kw[n] - 'A' + 'a';
        }
        if (!upper && !lower)
            return false;
        pos_ += n;
        if (text_[pos_] != '\0')
            ++pos_; // the separator, whatever it is
        return true;
    }

  private:
    const char* text_;
    size_t pos_ = 0;
};

// The type bits named by a keyword text; false when the field or the
// concatenation keyword is missing.
bool read_keywords(const char* text, int32_t& type) {
    KeywordReader r(text);
    if (r.take("ID"))
        type = FILTER_ID;
    else if (r.take("LOC"))
        type = FILTER_LOC;
    else if (r.take("ACL"))
        type = FILTER_ACL;
    else
        return false;
    if (r.take("OR"))
        type |= FILTER_CONCAT_OR;
    else if (r.take("AND"))
        type |= FILTER_CONCAT_AND;
    else
        return false;
    if (r.take("NOT"))
        type |= FILTER_NOT;
    if (r.take("WILDCARD"))
        type |= FILTER_WILDCARD;
    return true;
}

// What j_filter_add_str does: 0, or -EINVAL (text not understood), -ENOENT
// (no chain with that key) or -ENOMEM.
int add_str(int filter, const char* char_type, const char* char_arg) {
    int32_t type = 0;
    if (!read_keywords(char_type, type))
        return -EINVAL;
    uint8_t bytes[FILTER_MAX_UNITS];
    const void* arg = bytes;
    const uint32_t units = field_units(type);
    if (type & FILTER_WILDCARD) {
        if ((type & FILTER_FIELD_MASK) == FILTER_ACL)
            return -EINVAL;
        arg = char_arg; // read by the wildcard rules of j_filter_add
    } else if ((type & FILTER_FIELD_MASK) == FILTER_ACL) {
        j_util_str2acl(char_arg, bytes);
    } else if (j_util_decode_dot(bytes, char_arg, static_cast<int>(units)) !=
               static_cast<int>(units)) {
        return -EINVAL;
    }
    return filter_add(filter, type, arg);
}

void print_dotted(const uint8_t* bytes, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i)
        std::printf(i == 0 ? "%d" : ".%d", bytes[i]);
}

void print_acl(const uint8_t* code) {
    char text[ACL_TEXT_LEN];
    std::fputs(j_util_acl2str(code, text), stdout);
}

void describe_element(const j_filter* f) {
    std::fputs((f->type & FILTER_CONCAT_AND) ? " AND" : "OR\n", stdout);
    std::fputs((f->type & FILTER_NOT) ? "!" : " ", stdout);
    const int32_t field = f->type & FILTER_FIELD_MASK;
    switch (field) {
    case FILTER_LOC:
        std::fputs("LOC(", stdout);
        break;
    case FILTER_ID:
        std::fputs("ID(", stdout);
        break;
    case FILTER_ACL:
        std::fputs("ACL(", stdout);
        break;
    case FILTER_POS:
        std::fputs("POS ", stdout);
        break;
    default:
        break;
    }
    if (f->type & FILTER_WILDCARD) {
        for (uint32_t i = 0; i < f->data_len; ++i) {
            if (f->data[i] == FILTER_WC_REST)
                std::fputs("*.", stdout);
            else if (f->data[i] == FILTER_WC_ANY)
                std::fputs("?.", stdout);
            else
                std::printf("%d.", f->data[i] & 0xff);
        }
        std::fputs("\b )", stdout);
        return;
    }
    const uint8_t* bytes = data_as_bytes(f);
    // A plain element shorter than its field (a prefix) has no full type code
    // to print; its bytes are printed instead.
    if (field == FILTER_ACL && f->data_len >= FILTER_ACL_UNITS) {
        print_acl(bytes);
    } else if (field == FILTER_POS && f->data_len >= FILTER_POS_UNITS) {
        std::printf("@%i ", bytes[0]);
        print_acl(bytes + 1);
    } else {
        print_dotted(bytes, f->data_len);
    }
    std::fputs(")", stdout);
}

void describe_chain(const j_fchain* fch) {
    std::printf("FILTER_CHAIN: %s#%i @%p\n", fch->name, fch->key, static_cast<const void*>(fch));
    std::fputs(" TRUE", stdout);
    const j_filter* f;
    TAILQ_FOREACH(f, &fch->head, link)
    describe_element(f);
    std::fputs("\n", stdout);
}

} // namespace

void* _filter_alloc(size_t size) {
    if (_filter_alloc_fail_after == 0) {
        _filter_alloc_fail_after = -1;
        return nullptr;
    }
    if (_filter_alloc_fail_after > 0)
        --_filter_alloc_fail_after;
    return std::malloc(size);
}

j_fchain* fchain_alloc(const char* name) {
    if (_last_key <= 0)
        return nullptr; // every positive key has been handed out
    auto* fch = static_cast<j_fchain*>(_filter_alloc(sizeof(j_fchain)));
    if (fch == nullptr)
        return nullptr;
    fch->key = _last_key;
    _last_key = (_last_key == INT_MAX) ? -1 : _last_key + 1;
    fch->name = (name != nullptr) ? name : _default_name;
    TAILQ_INIT(&fch->head);
    TAILQ_INSERT_TAIL(&jfl.head, fch, link);
    return fch;
}

j_fchain* _fchain_get(int filter) {
    j_fchain* fch;
    TAILQ_FOREACH(fch, &jfl.head, link) {
        if (fch->key == filter)
            return fch;
    }
    return nullptr;
}

void fchain_free(j_fchain* fch) {
    TAILQ_REMOVE(&jfl.head, fch, link);
    list_free(&fch->head);
    std::free(fch);
}

int _filter_or(j_fchain* fch1, j_fchain* fch2) {
    if (fch1 == fch2)
        return 0;
    j_filter* first = TAILQ_FIRST(&fch2->head);
    // Into an empty chain the first element stays an AND: the first element
    // of every chain is one.
    if (first != nullptr && !TAILQ_EMPTY(&fch1->head))
        swap_concat(first);
    TAILQ_CONCAT(&fch1->head, &fch2->head, link);
    fchain_free(fch2);
    return 0;
}

int _fchain_dup(j_filter_list* out, const j_filter* first, const j_filter* end) {
    for (const j_filter* f = first; f != end; f = TAILQ_NEXT(f, link)) {
        j_filter* copy =
            element_new(f->type, f->data_len, f->data, data_bytes(f->type, f->data_len));
        if (copy == nullptr)
            return -ENOMEM;
        TAILQ_INSERT_TAIL(out, copy, link);
    }
    return 0;
}

int filter_and_inner(j_fchain* fch1, j_fchain* fch2) {
    // First every copy, in the order in which the groups use them: for each
    // Ai and Bj, Ai's elements (except for the last Bj, which gets Ai's own)
    // and then Bj's. Until all exist, neither chain is touched.
    j_filter_list pool;
    TAILQ_INIT(&pool);
    for (const j_filter* a = TAILQ_FIRST(&fch1->head); a != nullptr; a = group_end(a)) {
        const j_filter* a_end = group_end(a);
        for (const j_filter* b = TAILQ_FIRST(&fch2->head); b != nullptr; b = group_end(b)) {
            const j_filter* b_end = group_end(b);
            if ((b_end != nullptr && _fchain_dup(&pool, a, a_end) < 0) ||
                _fchain_dup(&pool, b, b_end) < 0) {
                list_free(&pool);
                return -ENOMEM;
            }
        }
    }
    // Then the groups are assembled; nothing below can fail.
    j_filter_list own;
    TAILQ_INIT(&own);
    TAILQ_CONCAT(&own, &fch1->head, link);
    while (!TAILQ_EMPTY(&own)) {
        const j_filter* a = TAILQ_FIRST(&own);
        const size_t a_len = run_length(a, group_end(a));
        for (const j_filter* b = TAILQ_FIRST(&fch2->head); b != nullptr; b = group_end(b)) {
            const j_filter* b_end = group_end(b);
            j_filter_list* a_source = (b_end != nullptr) ? &pool : &own;
            set_concat(move_front(a_source, &fch1->head, a_len), FILTER_CONCAT_OR);
            set_concat(move_front(&pool, &fch1->head, run_length(b, b_end)), FILTER_CONCAT_AND);
        }
    }
    return 0;
}

int _filter_and(j_fchain* fch1, j_fchain* fch2) {
    if (fch1 == fch2)
        return 0;
    if (TAILQ_EMPTY(&fch1->head)) {
        fch2->key = fch1->key;
        fchain_free(fch1);
        return 0;
    }
    if (TAILQ_EMPTY(&fch2->head)) {
        fchain_free(fch2);
        return 0;
    }
    FILTER_CHECK(TAILQ_FIRST(&fch1->head)->type & FILTER_CONCAT_AND, "_filter_and");
    FILTER_CHECK(TAILQ_FIRST(&fch2->head)->type & FILTER_CONCAT_AND, "_filter_and");
    if (const int rc = filter_and_inner(fch1, fch2); rc < 0)
        return rc;
    fchain_free(fch2);
    swap_concat(TAILQ_FIRST(&fch1->head));
    return 0;
}

int _wc_cmp(const uint16_t* fd, const uint8_t* pd, size_t len, int type) {
    if (!(type & FILTER_WILDCARD))
        return len == 0 ? 0 : std::memcmp(fd, pd, len);
    for (size_t i = 0; i < len; ++i) {
        if (fd[i] == FILTER_WC_REST)
            return 0;
        if (fd[i] != FILTER_WC_ANY && (fd[i] & 0xff) != pd[i])
            return 1;
    }
    return 0;
}

} // namespace jorvanel

using namespace jorvanel;

extern "C" {

JORVANEL_API int j_filter_create(const char* name) {
    const j_fchain* fch = fchain_alloc(name);
    if (fch == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    return fch->key;
}

JORVANEL_API int j_filter_destroy(int filter) {
    j_fchain* fch = _fchain_get(filter);
    if (fch == nullptr) {
        errno = ENOENT;
        return -1;
    }
    fchain_free(fch);
    return 0;
}

JORVANEL_API void* j_filter_arg(int filter) {
    j_fchain* fch = _fchain_get(filter);
    if (fch == nullptr)
        errno = ENOENT;
    return fch;
}

JORVANEL_API int j_filter_add(int filter, int type, const void* arg) {
    if (const int rc = filter_add(filter, type, arg); rc < 0) {
        errno = -rc;
        return -1;
    }
    return filter;
}

JORVANEL_API int j_filter_apply(int filter, const j_packet* pkt) {
    if (pkt == nullptr || filter == 0) {
        errno = EINVAL;
        return -1;
    }
    const j_fchain* fch = _fchain_get(filter);
    if (fch == nullptr) {
        errno = ENOENT;
        return -1;
    }
    return chain_apply(fch, pkt);
}

JORVANEL_API int j_filter_add_str(int filter, const char* char_type, const char* char_arg) {
    if (char_type == nullptr || char_arg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (const int rc = add_str(filter, char_type, char_arg); rc < 0) {
        errno = -rc;
        return -1;
    }
    return filter;
}

JORVANEL_API void j_describe_filter(int filter) {
    const j_fchain* fch = _fchain_get(filter);
    if (fch == nullptr) {
        std::fputs("NO SUCH FILTER\n", stdout);
        return;
    }
    describe_chain(fch);
}

} // extern "C"
