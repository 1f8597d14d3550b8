// SPDX-License-Identifier: MIT
// The text form of filter elements (keyword text plus argument text) and the
// printed description of a chain.
#include <libjorvanel/filter.h>
#include <libjorvanel/packet.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "_filter.h"
#include "test_filter_fixture.h"

namespace {

using namespace filter_test;

// Short names for the flag bits, so that each table row's expected type reads as a field constant
// ORed with them.
constexpr int AND = FILTER_CONCAT_AND;
constexpr int OR = FILTER_CONCAT_OR;
constexpr int NOT = FILTER_NOT;
constexpr int WILD = FILTER_WILDCARD;

// An exact-size heap copy of a text, so that a read past its terminator is
// caught by the sanitizer build.
std::unique_ptr<char[]> exact(const std::string& s) {
    // The buffer holds exactly the text plus its terminator, so nothing readable lies after the
    // terminator in the allocation.
    std::unique_ptr<char[]> p(new char[s.size() + 1]);
    std::memcpy(p.get(), s.c_str(), s.size() + 1);
    return p;
}

// Joins count consecutive decimal numbers starting at first with dots; for example dotted(1, 3)
// gives "1.2.3", and dotted(200, 44) runs from 200 to 243. A count of 0 gives an empty string, and
// a count of 1 gives one number with no dot.
std::string dotted(int first, int count) {
    std::string s;
    for (int i = 0; i < count; ++i)
        s += (i ? "." : "") + std::to_string(first + i);
    return s;
}

// ---------------------------------------------------------------- keyword texts

struct KeywordRow {
    // keywords is the first text given to j_filter_add_str (field, concatenation, then optional
    // NOT and WILDCARD words); arg is the second text.
    std::string keywords;
    std::string arg;
    bool after_element;         // the chain already holds one element
    int error;                  // 0: the element is added
    int type;                   // type of the added element
    std::vector<uint16_t> data; // its bytes (plain) or values (wildcard)
};

// Names each parameter by its two input texts, so a failing row can be identified in the test
// output.
std::ostream& operator<<(std::ostream& os, const KeywordRow& r) {
    return os << "\"" << r.keywords << "\" \"" << r.arg << "\"";
}

// Inherits ChainTest's bookkeeping, so each row's chain is destroyed after the row and the
// registry count is checked.
class KeywordTextTest : public ChainTest, public ::testing::WithParamInterface<KeywordRow> {};

TEST_P(KeywordTextTest, AddsTheNamedElementOrNothing) {
    const KeywordRow& r = GetParam();
    const int k = create();
    // Rows for an OR element need an element already in the chain, because "ID OR" on an empty
    // chain is refused with EINVAL; a fixed ACL element fills that place.
    if (r.after_element) {
        ASSERT_EQ(j_filter_add_str(k, "ACL AND", "gps"), k);
    }
    // A refused row must leave this count unchanged, so a failure may not leave a partial element
    // behind.
    const size_t before = element_count(k);
    auto keywords = exact(r.keywords);
    auto arg = exact(r.arg);
    // errno is cleared so the check below sees what this call set, not a value left over from an
    // earlier call.
    errno = 0;
    const int rc = j_filter_add_str(k, keywords.get(), arg.get());
    if (r.error != 0) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, r.error);
        EXPECT_EQ(element_count(k), before);
        return;
    }
    ASSERT_EQ(rc, k);
    ASSERT_EQ(element_count(k), before + 1);
    // The element is read from the tail, so the row checks what this call appended and not the
    // setup element.
    const j_filter* f = TAILQ_LAST(&jorvanel::_fchain_get(k)->head, j_filter_list);
    EXPECT_EQ(f->type, r.type);
    ASSERT_EQ(f->data_len, r.data.size());
    for (size_t i = 0; i < r.data.size(); ++i) {
        // Wildcard data are compared as 16-bit units and plain data as single bytes, and data_len
        // must equal the row's unit count in both cases.
        const unsigned unit =
            (f->type & WILD) ? f->data[i] : reinterpret_cast<const uint8_t*>(f->data)[i];
        EXPECT_EQ(unit, r.data[i]) << "unit " << i;
    }
}

// The unit form of dotted: run(1, 8) gives {1, …, 8}, the bytes expected from kId8.
std::vector<uint16_t> run(int first, int count) {
    std::vector<uint16_t> v;
    for (int i = 0; i < count; ++i)
        v.push_back(static_cast<uint16_t>(first + i));
    return v;
}

// An ID takes exactly eight numbers; the Refused rows show that seven or nine numbers fail.
const std::string kId8 = "1.2.3.4.5.6.7.8";
const std::vector<uint16_t> kId8Bytes = run(1, 8);

// Words must be all upper case or all lower case (mixed case is refused below). They may be joined
// by a space, an underscore or a hyphen. A trailing separator or an unknown extra word like FOO is
// ignored. A location takes exactly 44 numbers.
INSTANTIATE_TEST_SUITE_P(
    Accepted, KeywordTextTest,
    ::testing::Values(
        KeywordRow{"ID AND", kId8, false, 0, FILTER_ID | AND, kId8Bytes},
        KeywordRow{"id and", kId8, false, 0, FILTER_ID | AND, kId8Bytes},
        KeywordRow{"ID_AND", kId8, false, 0, FILTER_ID | AND, kId8Bytes},
        KeywordRow{"ID-AND", kId8, false, 0, FILTER_ID | AND, kId8Bytes},
        KeywordRow{"ID AND ", kId8, false, 0, FILTER_ID | AND, kId8Bytes},
        // The character after a keyword is its separator, whatever it is.
        KeywordRow{"ID ANDNOT", kId8, false, 0, FILTER_ID | AND, kId8Bytes},
        KeywordRow{"ID ANDWILDCARD", kId8, false, 0, FILTER_ID | AND, kId8Bytes},
        KeywordRow{"ID AND NOT", kId8, false, 0, FILTER_ID | AND | NOT, kId8Bytes},
        KeywordRow{"id and not", kId8, false, 0, FILTER_ID | AND | NOT, kId8Bytes},
        KeywordRow{"ID AND FOO", kId8, false, 0, FILTER_ID | AND, kId8Bytes},
        KeywordRow{"ID OR", kId8, true, 0, FILTER_ID | OR, kId8Bytes},
        KeywordRow{"LOC AND", dotted(1, 44), false, 0, FILTER_LOC | AND, run(1, 44)},
        KeywordRow{"loc or", dotted(101, 44), true, 0, FILTER_LOC | OR, run(101, 44)},
        KeywordRow{"LOC OR NOT WILDCARD",
                   "1.?.3",
                   true,
                   0,
                   FILTER_LOC | OR | NOT | WILD,
                   {0x1001, 0x1100, 0x1003}},
        KeywordRow{"ACL AND", "ABC", false, 0, FILTER_ACL | AND, {0x66, 0x66}},
        KeywordRow{"acl and", "cac", false, 0, FILTER_ACL | AND, {0x66, 0x40}},
        KeywordRow{"ACL AND", "", false, 0, FILTER_ACL | AND, {0x4C, 0xEC}},
        KeywordRow{
            "ID AND WILDCARD", "1.2.*", false, 0, FILTER_ID | AND | WILD, {0x1001, 0x1002, 0x1200}},
        KeywordRow{"ID AND NOT WILDCARD", "?", false, 0, FILTER_ID | AND | NOT | WILD, {0x1100}},
        // "NOT" after "WILDCARD" is not looked for.
        KeywordRow{"ID AND WILDCARD NOT", "?", false, 0, FILTER_ID | AND | WILD, {0x1100}},
        // A wildcard text without "?" or "*" is a plain prefix.
        KeywordRow{"ID AND WILDCARD", "1.2.3", false, 0, FILTER_ID | AND, {1, 2, 3}}));

// Each row fails with EINVAL and adds nothing, except the last: a wildcard text made only of
// spaces is accepted as a plain ID with the single unit 0. The 10000-character rows check that
// over-long keyword and argument texts are refused.
INSTANTIATE_TEST_SUITE_P(
    Refused, KeywordTextTest,
    ::testing::Values(
        KeywordRow{"Id AND", kId8, false, EINVAL, 0, {}},
        KeywordRow{"ID And", kId8, false, EINVAL, 0, {}},
        KeywordRow{"ID", kId8, false, EINVAL, 0, {}}, KeywordRow{"ID ", kId8, false, EINVAL, 0, {}},
        KeywordRow{"ID AN", kId8, false, EINVAL, 0, {}},
        KeywordRow{"IDAND", kId8, false, EINVAL, 0, {}},
        KeywordRow{"I", kId8, false, EINVAL, 0, {}}, KeywordRow{"", kId8, false, EINVAL, 0, {}},
        KeywordRow{"AND ID", kId8, false, EINVAL, 0, {}},
        KeywordRow{"POS AND", "1.102.64", false, EINVAL, 0, {}},
        KeywordRow{"ID AND", "1.2.3.4.5.6.7", false, EINVAL, 0, {}},
        KeywordRow{"ID AND", "1.2.3.4.5.6.7.8.9", false, EINVAL, 0, {}},
        KeywordRow{"ID AND", "1.2.3.4.5.6.7.300", false, EINVAL, 0, {}},
        KeywordRow{"ID AND", "1.2.3.4.5.6.7.x", false, EINVAL, 0, {}},
        KeywordRow{"ID AND", "", false, EINVAL, 0, {}},
        KeywordRow{"LOC AND", dotted(1, 43), false, EINVAL, 0, {}},
        KeywordRow{"LOC AND", dotted(1, 45), false, EINVAL, 0, {}},
        KeywordRow{"LOC OR NOT WILDCARD", "1.?.3", false, EINVAL, 0, {}},
        KeywordRow{"ID OR", kId8, false, EINVAL, 0, {}},
        KeywordRow{"ACL AND WILDCARD", "abc", false, EINVAL, 0, {}},
        KeywordRow{"acl or wildcard", "abc", true, EINVAL, 0, {}},
        KeywordRow{"ID AND WILDCARD", "1?", false, EINVAL, 0, {}},
        KeywordRow{"LOC AND WILDCARD", "256", false, EINVAL, 0, {}},
        KeywordRow{std::string(10000, 'I'), kId8, false, EINVAL, 0, {}},
        KeywordRow{"ID AND", std::string(10000, '1'), false, EINVAL, 0, {}},
        KeywordRow{"ID AND WILDCARD", std::string(10000, ' '), false, 0, FILTER_ID | AND, {0}}));

// A null keyword text or a null argument text gives EINVAL. Once the chain is destroyed, its key
// gives ENOENT instead.
TEST_F(KeywordTextTest, NullTextsAndMissingChains) {
    const int k = create();
    errno = 0;
    EXPECT_EQ(j_filter_add_str(k, nullptr, kId8.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(j_filter_add_str(k, "ID AND", nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    // Destroying the chain here is fine, because TearDown only destroys keys that _fchain_get
    // still finds.
    ASSERT_EQ(j_filter_destroy(k), 0);
    errno = 0;
    EXPECT_EQ(j_filter_add_str(k, "ID AND", kId8.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(KeywordTextTest, AnElementAddedAsTextSelectsItsPackets) {
    const int k = create();
    ASSERT_EQ(j_filter_add_str(k, "ID AND WILDCARD", "1.1.1.1.*"), k);
    ASSERT_EQ(j_filter_add_str(k, "ACL AND NOT", "cac"), k);
    ASSERT_EQ(j_filter_add_str(k, "ID OR", "9.9.9.9.9.9.9.9"), k);
    // These codes are the units the Accepted rows expect for "cac" and "ABC".
    const TypeCode cac{0x66, 0x40}, abc{0x66, 0x66};
    EXPECT_EQ(j_filter_apply(k, make_packet(id_of(1), loc_of(0), {abc}).get()), 1);
    EXPECT_EQ(j_filter_apply(k, make_packet(id_of(1), loc_of(0), {abc, cac}).get()), 0);
    EXPECT_EQ(j_filter_apply(k, make_packet(id_of(9), loc_of(0), {cac}).get()), 1);
    EXPECT_EQ(j_filter_apply(k, make_packet(id_of(2), loc_of(0), {abc}).get()), 0);
}

// ---------------------------------------------------------------- description

std::string captured(int key) {
    ::testing::internal::CaptureStdout();
    // The description goes to stdout; flushing before the capture ends makes sure buffered output
    // is included in the returned string.
    j_describe_filter(key);
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// Rebuilds the header the description starts with: chain name, "#", key, and the pointer
// j_filter_arg returns, printed with the same %p format.
std::string first_line(int key, const char* name) {
    char line[256];
    std::snprintf(line, sizeof line, "FILTER_CHAIN: %s#%i @%p\n", name, key, j_filter_arg(key));
    return line;
}

using DescribeTest = ChainTest;

// The ACL argument given as "ABC" prints back lowercased. The OR word ends its line, and the
// negated alternative begins the next line with "!".
TEST_F(DescribeTest, AChainOfAnIdAndANegatedTypeAlternative) {
    const int k = create("filter");
    const uint8_t id[PKT_ID_LEN] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(j_filter_add(k, FILTER_ID | AND, id), k);
    ASSERT_EQ(j_filter_add_str(k, "ACL OR NOT", "ABC"), k);
    EXPECT_EQ(captured(k),
              first_line(k, "filter") + " TRUE AND ID(1.2.3.4.5.6.7.8)OR\n!ACL(abc)\n");
}

// An unnamed chain prints as NONE, and an empty chain prints only " TRUE". After destruction, only
// "NO SUCH FILTER" is printed, with no header line.
TEST_F(DescribeTest, AnEmptyChainAndAMissingOne) {
    const int k = create();
    EXPECT_EQ(captured(k), first_line(k, "NONE") + " TRUE\n");
    ASSERT_EQ(j_filter_destroy(k), 0);
    EXPECT_EQ(captured(k), "NO SUCH FILTER\n");
}

// When text is non-null it is the argument; otherwise the bytes are used.
struct DescribeRow {
    const char* what;
    int type;
    std::vector<uint8_t> bytes; // plain argument, or
    const char* text;           // wildcard text
    const char* expected;       // what follows " TRUE"
};

std::ostream& operator<<(std::ostream& os, const DescribeRow& r) {
    return os << r.what;
}

class DescribeElementTest : public ChainTest, public ::testing::WithParamInterface<DescribeRow> {};

// Each row adds one element with j_filter_add to a fresh chain named "one". The rows pass no
// concatenation bit, yet the expected text shows AND before the element.
TEST_P(DescribeElementTest, PrintsTheElement) {
    const DescribeRow& r = GetParam();
    const int k = create("one");
    const void* arg = r.text ? static_cast<const void*>(r.text) : r.bytes.data();
    ASSERT_EQ(j_filter_add(k, r.type, arg), k);
    EXPECT_EQ(captured(k), first_line(k, "one") + " TRUE" + r.expected + "\n");
}

// Bytes wrap modulo 256, so bytes_run(250, 8) ends 254, 255, 0, 1, as the plain-ID row expects.
std::vector<uint8_t> bytes_run(int first, int count) {
    std::vector<uint8_t> v;
    for (int i = 0; i < count; ++i)
        v.push_back(static_cast<uint8_t>(first + i));
    return v;
}

// Kept in a named string because a row stores only a const char*, which must point to storage that
// outlives the parameter table.
const std::string kLocText = " AND LOC(" + dotted(200, 44) + ")";

// Wildcard rows pass the text itself and expect it back followed by a dot, a backspace and a space
// before the closing parenthesis. A wildcard text with no "?" or "*", such as "10.20", prints as a
// plain prefix. A plain POS element prints "@" and its first byte before the type.
INSTANTIATE_TEST_SUITE_P(
    Elements, DescribeElementTest,
    ::testing::Values(
        DescribeRow{"plain ID", FILTER_ID, bytes_run(250, 8), nullptr,
                    " AND ID(250.251.252.253.254.255.0.1)"},
        DescribeRow{"negated ID", FILTER_ID | NOT, bytes_run(0, 8), nullptr,
                    " AND!ID(0.1.2.3.4.5.6.7)"},
        DescribeRow{"plain location", FILTER_LOC, bytes_run(200, 44), nullptr, kLocText.c_str()},
        DescribeRow{"type", FILTER_ACL, {0xCC, 0x9C}, nullptr, " AND ACL(gps)"},
        DescribeRow{"position", FILTER_POS, {2, 0x66, 0x40}, nullptr, " AND POS @2 cac)"},
        DescribeRow{
            "negated position", FILTER_POS | NOT, {0, 0x6C, 0x80}, nullptr, " AND!POS @0 cad)"},
        DescribeRow{"wildcard ID", FILTER_ID | WILD, {}, "1.?.*", " AND ID(1.?.*.\b )"},
        DescribeRow{
            "wildcard location", FILTER_LOC | WILD | NOT, {}, "?.255.0", " AND!LOC(?.255.0.\b )"},
        DescribeRow{
            "wildcard position", FILTER_POS | WILD, {}, "?.102.64", " AND POS ?.102.64.\b )"},
        DescribeRow{"prefix from wildcard text", FILTER_ID | WILD, {}, "10.20", " AND ID(10.20)"},
        DescribeRow{"one-byte type prefix", FILTER_ACL | WILD, {}, "102", " AND ACL(102)"}));

} // namespace
