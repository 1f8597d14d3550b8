// SPDX-License-Identifier: MIT
// Filter chains: keys, adding elements (plain and wildcard), applying them to
// packets, AND and OR merges, and what a failed allocation leaves behind.
#include <libjorvanel/filter.h>
#include <libjorvanel/packet.h>
#include <libjorvanel/util.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "_filter.h"
#include "test_filter_fixture.h"

namespace {

using namespace filter_test;

// Short names for the two concatenation bits. A stored element carries exactly one of them: a
// plain add gains AND, and a type with both bits is refused.
constexpr int AND = FILTER_CONCAT_AND;
constexpr int OR = FILTER_CONCAT_OR;

// Returns the tail element of the chain under key, read straight from the library's internal list,
// or null when the key names no chain. The tests use it to see exactly how j_filter_add stored its
// argument.
const j_filter* last_element(int key) {
    const j_fchain* fch = jorvanel::_fchain_get(key);
    return fch ? TAILQ_LAST(&fch->head, j_filter_list) : nullptr;
}

// ---------------------------------------------------------------- keys

using KeyTest = ChainTest;

// Keys come from a counter. Each create returns one more than the one before, and destroying a key
// does not return it for reuse, so c is b + 1 and never a.
TEST_F(KeyTest, KeysCountUpAndADestroyedKeyIsNotHandedOutAgain) {
    const int a = create();
    const int b = create();
    EXPECT_EQ(b, a + 1);
    ASSERT_EQ(j_filter_destroy(a), 0);
    EXPECT_EQ(jorvanel::_fchain_get(a), nullptr);
    const int c = create();
    EXPECT_EQ(c, b + 1);
    EXPECT_NE(c, a);
}

// With the internal counter forced to INT_MAX, one more create still succeeds and yields INT_MAX.
// The next one fails with ENOMEM instead of wrapping to a negative or already used key. The
// counter is put back so later tests in the same process keep counting from where they were.
TEST_F(KeyTest, NoKeyIsHandedOutTwiceWhenThePositiveKeysRunOut) {
    const int saved = jorvanel::_last_key;
    jorvanel::_last_key = INT_MAX;
    const int last = create();
    EXPECT_EQ(last, INT_MAX);
    errno = 0;
    EXPECT_EQ(j_filter_create(nullptr), -1);
    EXPECT_EQ(errno, ENOMEM);
    jorvanel::_last_key = saved;
}

// The chain keeps the caller's pointer, not a copy: the stored name has the same address as the
// argument, so the text must outlive the chain, which is why it is static here. j_filter_arg hands
// out the chain record itself, the same pointer _fchain_get returns.
TEST_F(KeyTest, ANameIsKeptByReferenceAndNullGivesNONE) {
    static const char name[] = "mine";
    const int named = create(name);
    const int unnamed = create();
    EXPECT_EQ(jorvanel::_fchain_get(named)->name, name);
    EXPECT_STREQ(jorvanel::_fchain_get(unnamed)->name, "NONE");
    EXPECT_EQ(j_filter_arg(named), jorvanel::_fchain_get(named));
}

// Once a key is destroyed, every entry point given it fails with ENOENT, including a second
// destroy. j_filter_arg answers with null instead of an error.
TEST_F(KeyTest, AKeyThatNamesNoChainIsRefused) {
    const int gone = create();
    ASSERT_EQ(j_filter_destroy(gone), 0);
    Packet p = make_packet(id_of(1), loc_of(1));
    const uint8_t id[PKT_ID_LEN] = {};

    errno = 0;
    EXPECT_EQ(j_filter_destroy(gone), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(j_filter_add(gone, FILTER_ID, id), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(j_filter_apply(gone, p.get()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(j_filter_arg(gone), nullptr);
    EXPECT_EQ(j_filter_add_str(gone, "ID AND", "1.2.3.4.5.6.7.8"), -1);
    EXPECT_EQ(errno, ENOENT);

    // Key 0 and a null packet are invalid arguments, not missing chains.
    const int live = create();
    // The same calls on a live key still fail when the key is 0 or the packet is null, which shows
    // the EINVAL below does not come from the chain.
    errno = 0;
    EXPECT_EQ(j_filter_apply(0, p.get()), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(j_filter_apply(live, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// ---------------------------------------------------------------- adding

using AddTest = ChainTest;

// Two stages. On an empty chain, an OR element has no earlier group to be an alternative to, so it
// is refused for a field and for a chain alike. After one valid element, each malformed type or
// argument is refused, and the element count shows nothing was half-added.
TEST_F(AddTest, InvalidAdditionsFailWithEINVALAndLeaveTheChainAsItWas) {
    const int k = create();
    const uint8_t loc[PKT_LOCATION_LEN] = {};
    const uint8_t id[PKT_ID_LEN] = {};

    // One refused addition. what labels the failure output, and type and arg go to j_filter_add
    // unchanged.
    struct Row {
        const char* what;
        int type;
        const void* arg;
    };
    const Row before_first[] = {
        {"OR into an empty chain", FILTER_ID | OR, id},
        {"OR of a chain into an empty chain", FILTER_FCHAIN | OR, j_filter_arg(k)},
    };
    for (const Row& r : before_first) {
        errno = 0;
        EXPECT_EQ(j_filter_add(k, r.type, r.arg), -1) << r.what;
        EXPECT_EQ(errno, EINVAL) << r.what;
        EXPECT_EQ(element_count(k), 0u) << r.what;
    }
    // From here on the chain is not empty, so the rows below are judged on their own faults and
    // not on being the first element.
    ASSERT_EQ(j_filter_add(k, FILTER_ID, id), k);

    // The labels name the rule each row breaks: one field type or FILTER_FCHAIN alone, at most one
    // concatenation bit, a non-null argument, and a wildcard text that parses.
    const Row rows[] = {
        {"both concatenation bits", FILTER_ID | AND | OR, id},
        {"null argument", FILTER_ID, nullptr},
        {"null wildcard text", FILTER_LOC | FILTER_WILDCARD, nullptr},
        {"null chain reference", FILTER_FCHAIN, nullptr},
        {"no field type", AND, id},
        {"two field types", FILTER_ID | FILTER_LOC, loc},
        {"unknown field type", 0x20, loc},
        {"chain and field together", FILTER_FCHAIN | FILTER_ID, loc},
        {"field in the wrong byte", 0x10000 | AND, loc},
        {"malformed wildcard", FILTER_ID | FILTER_WILDCARD, "1?"},
    };
    // The count staying at 1 after every refusal means a rejected add leaves the chain exactly as
    // it was.
    for (const Row& r : rows) {
        errno = 0;
        EXPECT_EQ(j_filter_add(k, r.type, r.arg), -1) << r.what;
        EXPECT_EQ(errno, EINVAL) << r.what;
        EXPECT_EQ(element_count(k), 1u) << r.what;
    }
}

// Merging y into x consumes y: its key stops resolving. The record pointer taken before the merge
// is then stale, and passing it as a chain reference is refused with EINVAL, leaving z with its
// single element.
TEST_F(AddTest, AStaleChainReferenceIsRefused) {
    const int x = create();
    const int y = create();
    const int z = create();
    const uint8_t id[PKT_ID_LEN] = {1, 1, 1, 1, 1, 1, 1, 1};
    ASSERT_EQ(j_filter_add(x, FILTER_ID, id), x);
    ASSERT_EQ(j_filter_add(y, FILTER_ID, id), y);
    ASSERT_EQ(j_filter_add(z, FILTER_ID, id), z);
    void* consumed = j_filter_arg(y);
    ASSERT_EQ(j_filter_add(x, FILTER_FCHAIN | OR, consumed), x);
    EXPECT_EQ(jorvanel::_fchain_get(y), nullptr);

    errno = 0;
    EXPECT_EQ(j_filter_add(z, FILTER_FCHAIN, consumed), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(element_count(z), 1u);
}

// A plain element copies its argument when it is added: changing id[0] afterwards does not reach
// f->data. A type without a concatenation bit is stored with AND added. An ID element keeps all 8
// bytes.
TEST_F(AddTest, APlainElementCopiesItsFieldAndCompletesTheConcatenation) {
    const int k = create();
    uint8_t id[PKT_ID_LEN] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(j_filter_add(k, FILTER_ID, id), k);
    id[0] = 99; // the element holds its own copy
    const j_filter* f = last_element(k);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type, FILTER_ID | AND);
    ASSERT_EQ(f->data_len, 8u);
    EXPECT_EQ(std::memcmp(f->data, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);

    // Other bits are stored as given.
    const uint8_t code[2] = {0x66, 0x40};
    // An ACL element takes a two-byte type code, so its data_len is 2.
    ASSERT_EQ(j_filter_add(k, FILTER_ACL | OR | 0x1000, code), k);
    EXPECT_EQ(last_element(k)->type, FILTER_ACL | OR | 0x1000);
    EXPECT_EQ(last_element(k)->data_len, 2u);
}

// ---------------------------------------------------------------- wildcards

struct WildcardRow {
    // Wildcard text passed to j_filter_add, always together with FILTER_WILDCARD.
    const char* text;
    // The field bit alone. The test adds FILTER_WILDCARD, and the stored type gains AND.
    int field;
    bool wildcard; // the stored element keeps FILTER_WILDCARD
    // The units the element must hold: 16-bit units when it stays a wildcard, bytes when the text
    // turns out to be a plain prefix.
    std::vector<uint16_t> values;
};

// Prints a row as its quoted text, so a failing parameter is named by what it tests.
std::ostream& operator<<(std::ostream& os, const WildcardRow& r) {
    return os << "\"" << r.text << "\"";
}

class WildcardTextTest : public ChainTest, public ::testing::WithParamInterface<WildcardRow> {};

// The stored type keeps FILTER_WILDCARD only when the text held "?" or "*". Otherwise the text
// becomes a plain byte prefix of the field, and data_len counts the units actually parsed, not the
// field length.
TEST_P(WildcardTextTest, StoresTheValuesOfTheText) {
    const WildcardRow& r = GetParam();
    const int k = create();
    // An exact-size copy, so that a read past the terminator is caught.
    std::unique_ptr<char[]> text(new char[std::strlen(r.text) + 1]);
    std::strcpy(text.get(), r.text);
    ASSERT_EQ(j_filter_add(k, r.field | FILTER_WILDCARD, text.get()), k);
    const j_filter* f = last_element(k);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type, r.field | AND | (r.wildcard ? FILTER_WILDCARD : 0));
    ASSERT_EQ(f->data_len, r.values.size());
    for (size_t i = 0; i < r.values.size(); ++i) {
        // The same data buffer holds 16-bit units for wildcard elements and bytes for plain ones,
        // hence the cast in the plain branch.
        if (r.wildcard)
            EXPECT_EQ(f->data[i], r.values[i]) << "unit " << i;
        else
            EXPECT_EQ(reinterpret_cast<const uint8_t*>(f->data)[i], r.values[i]) << "unit " << i;
    }
}

// n consecutive values starting at first. For example, plain_run(8, 1) gives 1 to 8, the full ID
// parsed from a longer text.
std::vector<uint16_t> plain_run(size_t n, uint16_t first) {
    std::vector<uint16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint16_t>(first + i);
    return v;
}

// "1.2.3...50", more numbers than a location's 44 bytes, so a row can show that parsing stops at
// the field's length.
const std::string kFiftyValues = [] {
    std::string s;
    for (int i = 1; i <= 50; ++i)
        s += (i > 1 ? "." : "") + std::to_string(i);
    return s;
}();

// According to the expected values, a number n in a wildcard element is stored as 0x1000 + n, "?"
// as 0x1100 and "*" as 0x1200, and units after "*" are still stored. In plain texts an empty
// number gives 0, so "1." is {1, 0}, and leading zeros vanish ("007" is 7). Because parsing stops
// after 8 ID units, a "?" in the ninth place is never read and the element stays plain. ACL takes
// one or two units, POS three.
INSTANTIATE_TEST_SUITE_P(
    Texts, WildcardTextTest,
    ::testing::Values(
        WildcardRow{"1.2.?.4", FILTER_ID, true, {0x1001, 0x1002, 0x1100, 0x1004}},
        WildcardRow{"1.*", FILTER_ID, true, {0x1001, 0x1200}},
        WildcardRow{"1.*.9", FILTER_ID, true, {0x1001, 0x1200, 0x1009}},
        WildcardRow{"?", FILTER_LOC, true, {0x1100}}, WildcardRow{"*", FILTER_LOC, true, {0x1200}},
        WildcardRow{"255.?.0", FILTER_ID, true, {0x10ff, 0x1100, 0x1000}},
        // Without "?" or "*" the text is a plain prefix of the field.
        WildcardRow{"1.2.3", FILTER_ID, false, {1, 2, 3}},
        WildcardRow{"007", FILTER_ID, false, {7}}, WildcardRow{"", FILTER_ID, false, {0}},
        WildcardRow{"1.", FILTER_ID, false, {1, 0}},
        WildcardRow{"1..2", FILTER_ID, false, {1, 0, 2}},
        // Anything but a digit, "?", "*" or "." before a number is skipped.
        WildcardRow{" 12", FILTER_ID, false, {12}}, WildcardRow{"a1.b2", FILTER_ID, false, {1, 2}},
        WildcardRow{" ?. *", FILTER_ID, true, {0x1100, 0x1200}},
        // Reading stops once the field's units are stored.
        WildcardRow{"1.2.3.4.5.6.7.8.9", FILTER_ID, false, plain_run(8, 1)},
        WildcardRow{"1.2.3.4.5.6.7.8.?x!", FILTER_ID, false, plain_run(8, 1)},
        WildcardRow{"9.8.7.6.5.4.3.2.1?", FILTER_ID, false, {9, 8, 7, 6, 5, 4, 3, 2}},
        WildcardRow{kFiftyValues.c_str(), FILTER_LOC, false, plain_run(44, 1)},
        WildcardRow{"102.?", FILTER_ACL, true, {0x1066, 0x1100}},
        WildcardRow{"102", FILTER_ACL, false, {0x66}},
        WildcardRow{"3.102.64", FILTER_POS, false, {3, 0x66, 0x40}},
        WildcardRow{"?.102.64", FILTER_POS, true, {0x1100, 0x1066, 0x1040}}));

// Each text is refused with EINVAL for both ID and location, and the chain stays empty. The bad
// cases are numbers over 255 or too long to convert, a marker directly followed by a digit or
// another marker, a digit directly followed by a marker, and junk after a number ("12 ",
// "1.2.3x"), although junk before one is skipped.
class BadWildcardTest : public ChainTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BadWildcardTest, FailsWithEINVALAndAddsNothing) {
    const int k = create();
    std::unique_ptr<char[]> text(new char[std::strlen(GetParam()) + 1]);
    std::strcpy(text.get(), GetParam());
    for (int field : {FILTER_ID, FILTER_LOC}) {
        errno = 0;
        EXPECT_EQ(j_filter_add(k, field | FILTER_WILDCARD, text.get()), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(element_count(k), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, BadWildcardTest,
                         ::testing::Values("256", "1.2.300", "?5", "*1", "1?", "1*", "12 ", "??",
                                           "?*", "1.2.3x", "99999999999999999999"));

// _wc_cmp checks len units of a pattern against packet bytes and returns 0 on a match. An exact
// unit must equal its byte, 0x1100 matches any byte, and 0x1200 ends the comparison as a match
// whatever follows, so rest matches even with 9s after it. With flags 0 the pattern is read as
// plain bytes: 0x84 against 0x04 differs, so the high bit counts, and only the first three bytes
// are checked when len is 3.
TEST(WildcardCompare, UnitsAreComparedInOrderAndTheRestMarkerStopsTheComparison) {
    using jorvanel::_wc_cmp;
    const uint8_t pd[4] = {1, 2, 3, 4};
    const uint16_t exact[4] = {0x1001, 0x1002, 0x1003, 0x1004};
    const uint16_t any[4] = {0x1001, 0x1100, 0x1003, 0x1004};
    const uint16_t rest[4] = {0x1001, 0x1200, 0x1009, 0x1009};
    const uint16_t wrong[4] = {0x1001, 0x1002, 0x1003, 0x1005};
    EXPECT_EQ(_wc_cmp(exact, pd, 4, FILTER_WILDCARD), 0);
    EXPECT_EQ(_wc_cmp(any, pd, 4, FILTER_WILDCARD), 0);
    EXPECT_EQ(_wc_cmp(rest, pd, 4, FILTER_WILDCARD), 0);
    EXPECT_NE(_wc_cmp(wrong, pd, 4, FILTER_WILDCARD), 0);
    EXPECT_EQ(_wc_cmp(wrong, pd, 3, FILTER_WILDCARD), 0); // only len units count
    const uint8_t plain[4] = {1, 2, 3, 0x84};
    const uint8_t high[4] = {1, 2, 3, 0x04};
    EXPECT_NE(_wc_cmp(reinterpret_cast<const uint16_t*>(plain), high, 4, 0), 0);
    EXPECT_EQ(_wc_cmp(reinterpret_cast<const uint16_t*>(plain), high, 3, 0), 0);
}

// ---------------------------------------------------------------- applying

struct ApplyRow {
    // Label printed for a failing row.
    const char* what;
    // The full type passed to j_filter_add. Rows without a concatenation bit get AND.
    int type;
    std::vector<uint8_t> bytes; // plain argument
    const char* text;           // wildcard argument (with FILTER_WILDCARD)
    // Source ID of the packet tested.
    Id id;
    // Location of the packet tested.
    Loc loc;
    // Type codes of the packet's tuples, in order. Their indexes are what FILTER_POS positions
    // count.
    std::vector<TypeCode> types;
    // What j_filter_apply must return: 1 for a match, 0 for none.
    int expected;
};

// Names a failing row by its label.
std::ostream& operator<<(std::ostream& os, const ApplyRow& r) {
    return os << r.what;
}

// Copies the given leading bytes and zero-fills the rest. For example, id_bytes({1, 2, 3}) gives
// 1.2.3.0.0.0.0.0.
Id id_bytes(std::initializer_list<uint8_t> b) {
    Id id{};
    std::copy(b.begin(), b.end(), id.begin());
    return id;
}

// Starts from loc_of(7) and overwrites only the leading bytes given, so rows such as "?.7.7" rely
// on the untouched bytes being those of loc_of(7).
Loc loc_bytes(std::initializer_list<uint8_t> b) {
    Loc loc = loc_of(7);
    std::copy(b.begin(), b.end(), loc.begin());
    return loc;
}

class ApplyTest : public ChainTest, public ::testing::WithParamInterface<ApplyRow> {};

// One element per chain, applied to one packet. A wildcard row passes its text and any other row
// its byte vector, so a test never gets both.
TEST_P(ApplyTest, OneElement) {
    const ApplyRow& r = GetParam();
    const int k = create();
    // Chooses the argument kind from the row's type bits, the same bit the library uses to decide
    // how to read arg.
    const void* arg = (r.type & FILTER_WILDCARD) ? static_cast<const void*>(r.text)
                                                 : static_cast<const void*>(r.bytes.data());
    ASSERT_EQ(j_filter_add(k, r.type, arg), k);
    Packet p = make_packet(r.id, r.loc, r.types);
    ASSERT_TRUE(p);
    EXPECT_EQ(j_filter_apply(k, p.get()), r.expected);
}

// kId12345678 is the ID as an element argument, and kId is the same ID in the packet's array form.
const std::vector<uint8_t> kId12345678{1, 2, 3, 4, 5, 6, 7, 8};
const Id kId = id_bytes({1, 2, 3, 4, 5, 6, 7, 8});

// One matching row, plus one row per ID byte with that byte's top bit flipped. Each of the 8
// positions must then make the comparison fail, and the flip also shows that the high bit takes
// part.
std::vector<ApplyRow> id_byte_rows() {
    std::vector<ApplyRow> rows{
        {"ID equal", FILTER_ID | AND, kId12345678, nullptr, kId, loc_of(0), {}, 1}};
    // Static, so the label pointers stay valid in the rows after the function returns.
    static const char* names[] = {"ID byte 0 differs", "ID byte 1 differs", "ID byte 2 differs",
                                  "ID byte 3 differs", "ID byte 4 differs", "ID byte 5 differs",
                                  "ID byte 6 differs", "ID byte 7 differs"};
    for (size_t i = 0; i < PKT_ID_LEN; ++i) {
        Id other = kId;
        other[i] ^= 0x80;
        rows.push_back({names[i], FILTER_ID | AND, kId12345678, nullptr, other, loc_of(0), {}, 0});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(PlainId, ApplyTest, ::testing::ValuesIn(id_byte_rows()));

// Wildcard shorthands. Without a concatenation bit, each stored element becomes an AND.
constexpr int WID = FILTER_ID | FILTER_WILDCARD;
constexpr int WLOC = FILTER_LOC | FILTER_WILDCARD;
constexpr int WACL = FILTER_ACL | FILTER_WILDCARD;
constexpr int WPOS = FILTER_POS | FILTER_WILDCARD;

// Apart from single matches, these rows show that "1.*" matches any ID starting with 1, that units
// after "*" are ignored when matching, and that a plain prefix text compares only its own length.
// A 50-number location text matches because only 44 units were stored. An ACL wildcard matches
// when any tuple's type fits: T_CAD alone does not start with 102, but the packet with T_ABC
// matches.
INSTANTIATE_TEST_SUITE_P(
    Wildcards, ApplyTest,
    ::testing::Values(
        ApplyRow{"1.2.?.4 any third byte",
                 WID,
                 {},
                 "1.2.?.4",
                 id_bytes({1, 2, 200, 4, 9}),
                 loc_of(0),
                 {},
                 1},
        ApplyRow{
            "1.2.?.4 fourth byte", WID, {}, "1.2.?.4", id_bytes({1, 2, 3, 5}), loc_of(0), {}, 0},
        ApplyRow{
            "1.2.?.4 second byte", WID, {}, "1.2.?.4", id_bytes({1, 3, 3, 4}), loc_of(0), {}, 0},
        ApplyRow{"1.* begins with 1", WID, {}, "1.*", id_bytes({1, 255, 255}), loc_of(0), {}, 1},
        ApplyRow{"1.* begins with 2", WID, {}, "1.*", id_bytes({2, 1}), loc_of(0), {}, 0},
        ApplyRow{"1.*.9 ignores what follows *",
                 WID,
                 {},
                 "1.*.9",
                 id_bytes({1, 5, 7}),
                 loc_of(0),
                 {},
                 1},
        ApplyRow{
            "plain prefix 1.2.3", WID, {}, "1.2.3", id_bytes({1, 2, 3, 99, 99}), loc_of(0), {}, 1},
        ApplyRow{"plain prefix 1.2.3 third byte",
                 WID,
                 {},
                 "1.2.3",
                 id_bytes({1, 2, 4}),
                 loc_of(0),
                 {},
                 0},
        ApplyRow{"whole ID as a wildcard",
                 WID,
                 {},
                 "1.2.3.4.5.6.7.?",
                 id_bytes({1, 2, 3, 4, 5, 6, 7, 0}),
                 loc_of(0),
                 {},
                 1},
        ApplyRow{"location any first byte", WLOC, {}, "?.7.7", id_of(0), loc_bytes({200}), {}, 1},
        ApplyRow{"location third byte", WLOC, {}, "?.7.8", id_of(0), loc_bytes({200}), {}, 0},
        ApplyRow{"location over 44 units",
                 WLOC,
                 {},
                 kFiftyValues.c_str(),
                 id_of(0),
                 loc_bytes({1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                            16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
                            31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44}),
                 {},
                 1},
        ApplyRow{"type prefix 102", WACL, {}, "102", kId, loc_of(0), {T_CAD, T_ABC}, 1},
        ApplyRow{"type prefix 102 no tuple", WACL, {}, "102", kId, loc_of(0), {T_CAD}, 0},
        ApplyRow{"type 102.? ", WACL, {}, "102.?", kId, loc_of(0), {T_CAC}, 1}));

// FILTER_POS: byte 0 the tuple position, bytes 1-2 the type code.
INSTANTIATE_TEST_SUITE_P(
    Positions, ApplyTest,
    ::testing::Values(
        ApplyRow{"position 1 has cac",
                 FILTER_POS,
                 {1, 0x66, 0x40},
                 nullptr,
                 kId,
                 loc_of(0),
                 {T_ABC, T_CAC, T_CAD},
                 1},
        ApplyRow{"position 0 is abc, not cac",
                 FILTER_POS,
                 {0, 0x66, 0x40},
                 nullptr,
                 kId,
                 loc_of(0),
                 {T_ABC, T_CAC, T_CAD},
                 0},
        ApplyRow{"position 3 past the last tuple",
                 FILTER_POS,
                 {3, 0x6C, 0x80},
                 nullptr,
                 kId,
                 loc_of(0),
                 {T_ABC, T_CAC, T_CAD},
                 0},
        ApplyRow{"no tuples", FILTER_POS, {0, 0x66, 0x66}, nullptr, kId, loc_of(0), {}, 0},
        ApplyRow{"any position", WPOS, {}, "?.108.128", kId, loc_of(0), {T_ABC, T_CAC, T_CAD}, 1},
        ApplyRow{"any position, no such type",
                 WPOS,
                 {},
                 "?.108.129",
                 kId,
                 loc_of(0),
                 {T_ABC, T_CAC, T_CAD},
                 0},
        ApplyRow{"rest matches with one tuple", WPOS, {}, "*", kId, loc_of(0), {T_ABC}, 1},
        ApplyRow{"rest matches needs a tuple", WPOS, {}, "*", kId, loc_of(0), {}, 0},
        ApplyRow{"prefix: a third tuple exists",
                 WPOS,
                 {},
                 "2",
                 kId,
                 loc_of(0),
                 {T_ABC, T_ABC, T_ABC},
                 1},
        ApplyRow{"prefix: no third tuple", WPOS, {}, "2", kId, loc_of(0), {T_ABC, T_ABC}, 0}));

// NOT inverts each field's outcome.
struct NotRow {
    // Label printed for a failing row.
    const char* what;
    // The field bit alone. The test adds FILTER_NOT to it in the negated chain.
    int field;
    // Plain argument bytes, the same for both chains.
    std::vector<uint8_t> arg;
    Id id;
    Loc loc;
    std::vector<TypeCode> types;
    int plain; // outcome without NOT
};

std::ostream& operator<<(std::ostream& os, const NotRow& r) {
    return os << r.what;
}

class NotTest : public ChainTest, public ::testing::WithParamInterface<NotRow> {};

// Two chains hold the same element, and only the second has FILTER_NOT. Their results must add up
// to 1, so NOT also turns "no tuple" and "too few tuples" into matches.
TEST_P(NotTest, InvertsTheOutcome) {
    const NotRow& r = GetParam();
    const int plain = create();
    const int negated = create();
    ASSERT_EQ(j_filter_add(plain, r.field, r.arg.data()), plain);
    ASSERT_EQ(j_filter_add(negated, r.field | FILTER_NOT, r.arg.data()), negated);
    Packet p = make_packet(r.id, r.loc, r.types);
    EXPECT_EQ(j_filter_apply(plain, p.get()), r.plain);
    EXPECT_EQ(j_filter_apply(negated, p.get()), 1 - r.plain);
}

// 44 bytes of 5, the argument for the LOC rows. The "LOC equal" row expects it to match loc_of(5).
const std::vector<uint8_t> kLoc5(PKT_LOCATION_LEN, 5);

INSTANTIATE_TEST_SUITE_P(
    Fields, NotTest,
    ::testing::Values(
        NotRow{"ID equal", FILTER_ID, kId12345678, kId, loc_of(0), {}, 1},
        NotRow{"ID differs", FILTER_ID, kId12345678, id_of(1), loc_of(0), {}, 0},
        NotRow{"LOC equal", FILTER_LOC, kLoc5, kId, loc_of(5), {}, 1},
        NotRow{"LOC last byte differs",
               FILTER_LOC,
               kLoc5,
               kId,
               [] {
                   // Only the last of the 44 location bytes differs, which shows that the
                   // comparison runs to the end of the field.
                   Loc l = loc_of(5);
                   l[43] = 6;
                   return l;
               }(),
               {},
               0},
        NotRow{
            "ACL on the second tuple", FILTER_ACL, {0x66, 0x40}, kId, loc_of(0), {T_ABC, T_CAC}, 1},
        NotRow{"ACL on no tuple", FILTER_ACL, {0x66, 0x40}, kId, loc_of(0), {T_ABC, T_CAD}, 0},
        NotRow{"ACL on a packet without tuples", FILTER_ACL, {0x66, 0x40}, kId, loc_of(0), {}, 0},
        NotRow{"POS matching", FILTER_POS, {0, 0x66, 0x66}, kId, loc_of(0), {T_ABC}, 1},
        NotRow{"POS with fewer tuples", FILTER_POS, {1, 0x66, 0x66}, kId, loc_of(0), {T_ABC}, 0}));

// An empty chain matches every packet, even a fresh one from j_pkt_alloc with nothing set.
TEST_F(ApplyTest, AChainWithoutElementsMatchesEveryPacket) {
    const int k = create();
    Packet p = make_packet(id_of(9), loc_of(9), {T_ABC});
    Packet empty(j_pkt_alloc());
    EXPECT_EQ(j_filter_apply(k, p.get()), 1);
    EXPECT_EQ(j_filter_apply(k, empty.get()), 1);
}

// ---------------------------------------------------------------- merges

// Adds one element from a token as groups_of() prints it: "!" for NOT, the
// field letter I, L or A, "W" for a wildcard, and a byte n. Plain ID and LOC
// elements hold n in every byte, plain ACL elements the type {n, n}; wildcard
// ID and LOC elements are "n.*", wildcard ACL elements "n.?".
int add_token(int key, const std::string& token, int concat) {
    // Example: "!LW2" sets FILTER_NOT, takes field L, sets FILTER_WILDCARD, reads n = 2 and passes
    // the text "2.*". "A5" passes the type code {5, 5}.
    size_t i = 0;
    int type = concat;
    if (token[i] == '!') {
        type |= FILTER_NOT;
        ++i;
    }
    const char field = token[i++];
    const bool wild = token[i] == 'W';
    if (wild) {
        type |= FILTER_WILDCARD;
        ++i;
    }
    // stoi reads only the leading digits of the rest, so anything after n is ignored.
    const int n = std::stoi(token.substr(i));
    // Built for every token but used only when wild. ACL gets "n.?" because a type code has just
    // two units.
    const std::string text = std::to_string(n) + (field == 'A' ? ".?" : ".*");
    // The plain arguments are prepared up front. They stay alive until j_filter_add returns, so
    // arg may point into them.
    const Id id = id_of(static_cast<uint8_t>(n));
    const Loc loc = loc_of(static_cast<uint8_t>(n));
    const TypeCode code{static_cast<uint8_t>(n), static_cast<uint8_t>(n)};
    const void* arg = nullptr;
    switch (field) {
    case 'I':
        type |= FILTER_ID;
        arg = id.data();
        break;
    case 'L':
        type |= FILTER_LOC;
        arg = loc.data();
        break;
    case 'A':
        type |= FILTER_ACL;
        arg = code.data();
        break;
    }
    // A wildcard token passes its text in place of the bytes. text lives to the end of the
    // function, so the pointer is valid during the call.
    if (wild)
        arg = text.c_str();
    return j_filter_add(key, type, arg);
}

// Groups are OR alternatives of AND-joined tokens. The first token of every group after the first
// is added with OR, and every other token with AND. Reading the chain back with groups_of must
// give the same groups, so builder and printer agree. A failed ASSERT here ends only build, not
// the calling test.
void build(int key, const Groups& groups) {
    for (size_t g = 0; g < groups.size(); ++g) {
        for (size_t e = 0; e < groups[g].size(); ++e)
            ASSERT_EQ(add_token(key, groups[g][e], (g > 0 && e == 0) ? OR : AND), key)
                << groups[g][e];
    }
    ASSERT_EQ(groups_of(key), groups);
}

// x and y are the chains to merge, and expected is x's groups afterwards.
struct MergeRow {
    const char* what;
    Groups x;
    Groups y;
    Groups expected;
};

std::ostream& operator<<(std::ostream& os, const MergeRow& r) {
    return os << r.what;
}

class AndMergeTest : public ChainTest, public ::testing::WithParamInterface<MergeRow> {};

// The result must be the cross product of x's groups with y's, x-major: each group of x followed
// by each group of y in turn. y's key must no longer resolve afterwards.
TEST_P(AndMergeTest, DistributesOverTheAlternativesInOrder) {
    const MergeRow& r = GetParam();
    // Runs the case twice, so FILTER_FCHAIN without a bit must behave exactly like an explicit
    // AND.
    for (int bits : {FILTER_FCHAIN, FILTER_FCHAIN | AND}) {
        const int x = create("x");
        const int y = create("y");
        build(x, r.x);
        build(y, r.y);
        ASSERT_EQ(j_filter_add(x, bits, j_filter_arg(y)), x);
        EXPECT_EQ(groups_of(x), r.expected);
        EXPECT_EQ(j_filter_arg(y), nullptr) << "the added chain is consumed";
    }
}

// Example: (I1 & L2) AND (A3 | A4) gives I1 L2 A3 | I1 L2 A4. When either side is empty, the
// result is the other side unchanged, not an empty product.
INSTANTIATE_TEST_SUITE_P(
    Chains, AndMergeTest,
    ::testing::Values(MergeRow{"one group and two",
                               {{"I1", "L2"}},
                               {{"A3"}, {"A4"}},
                               {{"I1", "L2", "A3"}, {"I1", "L2", "A4"}}},
                      MergeRow{"one group and one", {{"I1"}}, {{"A1", "A2"}}, {{"I1", "A1", "A2"}}},
                      MergeRow{"three groups and two",
                               {{"I1"}, {"I2", "L1"}, {"L2"}},
                               {{"A5"}, {"A6", "!A5"}},
                               {{"I1", "A5"},
                                {"I1", "A6", "!A5"},
                                {"I2", "L1", "A5"},
                                {"I2", "L1", "A6", "!A5"},
                                {"L2", "A5"},
                                {"L2", "A6", "!A5"}}},
                      MergeRow{"two groups with wildcards and three",
                               {{"IW1"}, {"!L2", "AW3"}},
                               {{"A1"}, {"LW3", "A2"}, {"!IW4"}},
                               {{"IW1", "A1"},
                                {"IW1", "LW3", "A2"},
                                {"IW1", "!IW4"},
                                {"!L2", "AW3", "A1"},
                                {"!L2", "AW3", "LW3", "A2"},
                                {"!L2", "AW3", "!IW4"}}},
                      MergeRow{"into an empty chain", {}, {{"I1"}, {"I2"}}, {{"I1"}, {"I2"}}},
                      MergeRow{"an empty chain", {{"I1"}, {"I2"}}, {}, {{"I1"}, {"I2"}}},
                      MergeRow{"two empty chains", {}, {}, {}}));

// Reuses the rows and parameters of the AND test. An OR merge keeps x's groups and appends y's
// after them in order.
class OrMergeTest : public AndMergeTest {};

TEST_P(OrMergeTest, AppendsTheAlternatives) {
    const MergeRow& r = GetParam();
    const int x = create("x");
    const int y = create("y");
    build(x, r.x);
    build(y, r.y);
    ASSERT_EQ(j_filter_add(x, FILTER_FCHAIN | OR, j_filter_arg(y)), x);
    EXPECT_EQ(groups_of(x), r.expected);
    EXPECT_EQ(j_filter_arg(y), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Chains, OrMergeTest,
                         ::testing::Values(MergeRow{"two groups and two",
                                                    {{"I1"}, {"I2", "L1"}},
                                                    {{"A1", "A2"}, {"L3"}},
                                                    {{"I1"}, {"I2", "L1"}, {"A1", "A2"}, {"L3"}}},
                                           MergeRow{
                                               "one and one", {{"I1"}}, {{"A1"}}, {{"I1"}, {"A1"}}},
                                           MergeRow{"an empty chain", {{"I1"}}, {}, {{"I1"}}}));

using MergeTest = ChainTest;

// In the row labels, A1 to A3 name x's groups and B1 and B2 name y's. I1 and L1 mean an ID or
// location of all 1s, and A5 a tuple of type {5, 5}. A packet matches when it satisfies some x
// group and some y group together.
TEST_F(MergeTest, AndMergedChainMatchesExactlyThePacketsOfItsGroups) {
    // (I1 | I2 & L1 | L2) & (A5 | A6 & !A5)
    const int x = create();
    const int y = create();
    build(x, {{"I1"}, {"I2", "L1"}, {"L2"}});
    build(y, {{"A5"}, {"A6", "!A5"}});
    ASSERT_EQ(j_filter_add(x, FILTER_FCHAIN, j_filter_arg(y)), x);

    // a7 matches no element. It fills the tuple list where a type must be present but must not
    // count.
    const TypeCode a5{5, 5}, a6{6, 6}, a7{7, 7};
    struct Row {
        const char* what;
        Packet pkt;
        int expected;
    };
    Row rows[] = {
        {"A1B1", make_packet(id_of(1), loc_of(0), {a5}), 1},
        {"A1B2", make_packet(id_of(1), loc_of(0), {a6}), 1},
        {"A2B1", make_packet(id_of(2), loc_of(1), {a5}), 1},
        {"A2B2", make_packet(id_of(2), loc_of(1), {a6}), 1},
        {"A3B1", make_packet(id_of(0), loc_of(2), {a5}), 1},
        {"A3B2", make_packet(id_of(0), loc_of(2), {a7, a6}), 1},
        {"A1 only", make_packet(id_of(1), loc_of(0), {a7}), 0},
        {"B1 only", make_packet(id_of(0), loc_of(0), {a5}), 0},
        {"A2 half, B1", make_packet(id_of(2), loc_of(0), {a5}), 0},
        {"A3, B2 spoilt by A5", make_packet(id_of(0), loc_of(2), {a6, a5}), 1},
        {"A3, no tuples", make_packet(id_of(0), loc_of(2)), 0},
    };
    // "spoilt by A5" still matches: !A5 rules out the L2 & A6 & !A5 group, but the packet's A5
    // tuple satisfies the L2 & A5 group.
    for (Row& r : rows)
        EXPECT_EQ(j_filter_apply(x, r.pkt.get()), r.expected) << r.what;
}

// Merging into an empty chain moves y's record under x's key: j_filter_arg(x) returns y's old
// pointer, its name comes along, and y's key is gone.
TEST_F(MergeTest, AMergeIntoAnEmptyChainHandsTheOtherChainOverUnderTheFirstKey) {
    const int x = create("first");
    const int y = create("second");
    build(y, {{"I1"}, {"A2"}});
    void* y_record = j_filter_arg(y);
    ASSERT_EQ(j_filter_add(x, FILTER_FCHAIN, y_record), x);
    EXPECT_EQ(j_filter_arg(x), y_record);
    EXPECT_STREQ(jorvanel::_fchain_get(x)->name, "second");
    EXPECT_EQ(j_filter_arg(y), nullptr);
    EXPECT_EQ(groups_of(x), (Groups{{"I1"}, {"A2"}}));
}

// An empty chain merged into itself with AND is accepted and stays empty, but with OR it is
// refused, like any OR into an empty chain. A non-empty chain merged with itself keeps its groups
// as they were, neither squared by AND nor doubled by OR.
TEST_F(MergeTest, AChainMergedWithItselfIsUnchanged) {
    const int empty = create();
    ASSERT_EQ(j_filter_add(empty, FILTER_FCHAIN, j_filter_arg(empty)), empty);
    EXPECT_EQ(groups_of(empty), Groups{});
    errno = 0;
    EXPECT_EQ(j_filter_add(empty, FILTER_FCHAIN | OR, j_filter_arg(empty)), -1);
    EXPECT_EQ(errno, EINVAL);

    const int k = create();
    const Groups g{{"I1", "L2"}, {"A3"}};
    build(k, g);
    ASSERT_EQ(j_filter_add(k, FILTER_FCHAIN, j_filter_arg(k)), k);
    EXPECT_EQ(groups_of(k), g);
    ASSERT_EQ(j_filter_add(k, FILTER_FCHAIN | OR, j_filter_arg(k)), k);
    EXPECT_EQ(groups_of(k), g);
}

// Chains that are themselves results of merges merge like any other: (I1 | I2) AND (A1 | A2 | L1)
// gives six groups. Merging a into e prefixes L3 to each of a's groups, with A9 still only in the
// last.
TEST_F(MergeTest, MergedChainsCanBeMergedAgain) {
    const int a = create();
    const int b = create();
    const int c = create();
    const int d = create();
    build(a, {{"I1"}});
    build(b, {{"I2"}});
    build(c, {{"A1"}, {"A2"}});
    build(d, {{"L1"}});
    ASSERT_EQ(j_filter_add(a, FILTER_FCHAIN | OR, j_filter_arg(b)), a); // I1 | I2
    ASSERT_EQ(j_filter_add(c, FILTER_FCHAIN | OR, j_filter_arg(d)), c); // A1 | A2 | L1
    ASSERT_EQ(j_filter_add(a, FILTER_FCHAIN, j_filter_arg(c)), a);
    EXPECT_EQ(
        groups_of(a),
        (Groups{
            {"I1", "A1"}, {"I1", "A2"}, {"I1", "L1"}, {"I2", "A1"}, {"I2", "A2"}, {"I2", "L1"}}));
    // An element added with AND after a merge joins only the last group, I2 L1. That is why only
    // the last expected group ends in A9.
    ASSERT_EQ(add_token(a, "A9", AND), a);
    const int e = create();
    build(e, {{"L3"}});
    ASSERT_EQ(j_filter_add(e, FILTER_FCHAIN, j_filter_arg(a)), e);
    EXPECT_EQ(groups_of(e), (Groups{{"L3", "I1", "A1"},
                                    {"L3", "I1", "A2"},
                                    {"L3", "I1", "L1"},
                                    {"L3", "I2", "A1"},
                                    {"L3", "I2", "A2"},
                                    {"L3", "I2", "L1", "A9"}}));
}

// ---------------------------------------------------------------- allocation failures

using AllocTest = ChainTest;

// A failure point of 0 makes the first allocation fail. The create returns -1 with ENOMEM, and the
// next create gets before + 1, so the failed attempt used up no key.
TEST_F(AllocTest, AFailedCreationUsesUpNoKey) {
    const int before = create();
    jorvanel::_filter_alloc_fail_after = 0;
    errno = 0;
    EXPECT_EQ(j_filter_create("x"), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(create(), before + 1);
}

// Each row is tried with the first allocation failing and then the second. Each failure must give
// ENOMEM and leave the groups unchanged. Then, with injection off, the same add must succeed and
// add exactly one element. The rows cover a plain element, a wildcard and a plain-prefix text.
TEST_F(AllocTest, AFailedAdditionLeavesTheChainUnchanged) {
    const int k = create();
    build(k, {{"I1"}});
    struct Row {
        int type;
        const void* arg;
    };
    const uint8_t id[PKT_ID_LEN] = {};
    const Row rows[] = {{FILTER_ID, id},
                        {FILTER_ID | FILTER_WILDCARD, "1.?"},
                        {FILTER_ID | FILTER_WILDCARD, "1.2"}};
    for (const Row& r : rows) {
        const Groups before = groups_of(k);
        for (long fail_at : {0L, 1L}) { // the element, then its data
            jorvanel::_filter_alloc_fail_after = fail_at;
            errno = 0;
            EXPECT_EQ(j_filter_add(k, r.type, r.arg), -1);
            EXPECT_EQ(errno, ENOMEM);
            EXPECT_EQ(groups_of(k), before);
        }
        const size_t count = element_count(k);
        EXPECT_EQ(j_filter_add(k, r.type, r.arg), k);
        EXPECT_EQ(element_count(k), count + 1);
    }
}

TEST_F(AllocTest, EveryFailedCopyOfAnAndMergeLeavesBothChainsAsTheyWere) {
    const Groups gx{{"I1"}, {"I2", "LW1"}, {"L2"}};
    const Groups gy{{"A5"}, {"A6", "!AW5"}};
    const int x = create("x");
    const int y = create("y");
    build(x, gx);
    build(y, gy);
    void* y_record = j_filter_arg(y);
    // The number of allocations allowed before one fails. The first value that lets the merge
    // finish equals the number of allocations the merge makes.
    long fail_at = 0;
    for (;; ++fail_at) {
        jorvanel::_filter_alloc_fail_after = fail_at;
        errno = 0;
        const int rc = j_filter_add(x, FILTER_FCHAIN, y_record);
        if (rc == x)
            break;
        ASSERT_EQ(rc, -1);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(groups_of(x), gx) << "failure at allocation " << fail_at;
        EXPECT_EQ(groups_of(y), gy) << "failure at allocation " << fail_at;
        EXPECT_EQ(j_filter_arg(y), y_record);
        // Guards the loop from running forever if the merge never stops failing.
        ASSERT_LT(fail_at, 1000);
    }
    // -1 turns failure injection off for whatever runs afterwards in this test.
    jorvanel::_filter_alloc_fail_after = -1;
    // 3 x 2 groups: copies of A1, A2, A3 for B1 (4 elements) and of B1, B2
    // for each Ai (3 x 3 elements), two allocations each.
    EXPECT_EQ(fail_at, 2 * (4 + 9));
    // The same x-major cross product as the plain AND merge, including the wildcard and NOT
    // elements copied intact.
    EXPECT_EQ(groups_of(x), (Groups{{"I1", "A5"},
                                    {"I1", "A6", "!AW5"},
                                    {"I2", "LW1", "A5"},
                                    {"I2", "LW1", "A6", "!AW5"},
                                    {"L2", "A5"},
                                    {"L2", "A6", "!AW5"}}));
}

// ---------------------------------------------------------------- the merge's check

using FilterAndDeathTest = ChainTest;

// Either chain, x in the first round and y in the second, gets its first element switched from AND
// to OR. The merge must then stop the process at an assertion in _filter_and naming
// FILTER_CONCAT_AND, rather than go on with a chain that breaks the rule.
TEST_F(FilterAndDeathTest, AChainWhoseFirstElementIsNotAnAndStopsTheProcess) {
    // The "threadsafe" style runs the dying statement in a newly executed copy of the test
    // program, not in a bare fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int which = 0; which < 2; ++which) {
        const int x = create();
        const int y = create();
        build(x, {{"I1"}});
        build(y, {{"I2"}});
        // Only a chain changed behind the library's back can look like this.
        j_fchain* broken = jorvanel::_fchain_get(which == 0 ? x : y);
        j_filter* first = TAILQ_FIRST(&broken->head);
        first->type = (first->type & ~AND) | OR;
        EXPECT_DEATH(j_filter_add(x, FILTER_FCHAIN, j_filter_arg(y)),
                     "_filter_and.*Assertion.*FILTER_CONCAT_AND");
        // Sets the AND bit again, so the chain is well-formed before the next round and the end of
        // the test.
        first->type = (first->type & ~OR) | AND;
    }
}

} // namespace
