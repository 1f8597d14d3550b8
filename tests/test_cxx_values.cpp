// SPDX-License-Identifier: MIT
// The C++ interface without the network: errors and their category, node
// IDs, packets, filters and stores, each checked against the C call it wraps.
#include <gtest/gtest.h>

#include <libjorvanel/jorvanel.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using namespace std::chrono_literals;
using jorvanel::filter;
using jorvanel::node_id;
using jorvanel::packet;

// Any type with a `name` member gets this printer, so googletest shows a parameter row by its name
// in failure output rather than as a dump of its bytes.
template <class Row>
requires requires(const Row& r) {
    r.name;
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// Copies the bytes into a `uint8_t` vector, so spans from the C++ accessors compare directly with
// `uint8_t` arrays from the C calls; an empty span gives an empty vector.
std::vector<std::uint8_t> u8(std::span<const std::byte> b) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
    return {p, p + b.size()};
}

// Ownership is checked at compile time: handles move and never copy, except
// filters, which are values.
static_assert(!std::is_copy_constructible_v<packet> && !std::is_copy_assignable_v<packet>);
// Moves that cannot throw let `std::vector<packet>` move its elements when it grows, which the
// growth loop near the end of the packet ownership test relies on.
static_assert(std::is_nothrow_move_constructible_v<packet>);
static_assert(!std::is_copy_constructible_v<jorvanel::socket>);
static_assert(std::is_nothrow_move_constructible_v<jorvanel::socket>);
static_assert(!std::is_copy_constructible_v<jorvanel::store>);
static_assert(!std::is_copy_constructible_v<jorvanel::transfer>);
static_assert(!std::is_copy_constructible_v<jorvanel::query_range>);
static_assert(std::is_copy_constructible_v<filter>);
// `tuple_range` must allow repeated passes, since the tests call `size()` and iterate fresh
// ranges; `query_range` is held only to a single pass.
static_assert(std::ranges::forward_range<jorvanel::tuple_range>);
static_assert(std::ranges::input_range<jorvanel::query_range>);
// Deriving from `std::system_error` means a handler for `system_error` also catches the library's
// errors and gets their `error_code` from `code()`.
static_assert(std::is_base_of_v<std::system_error, jorvanel::error>);

// ---- errors ----------------------------------------------------------------

TEST(CxxErrorCategory, MessagesAreTheLibrarysTexts) {
    // Covers three system errno values, one library code and `ERR_BASE + 1`. For each, the
    // category's message must be the C library's text, and the streamed code names the value that
    // failed.
    for (int code : {EINVAL, EPROTO, ENOENT, ERR_TUPLE_NOT_FOUND, ERR_BASE + 1})
        EXPECT_EQ(jorvanel::category().message(code), j_util_strerr(code)) << code;
    // Pins the exact English text for `tuple_not_found`, not just agreement with the C call.
    EXPECT_EQ(jorvanel::make_error_code(jorvanel::errc::tuple_not_found).message(),
              "Tuple not found in packet.");
    EXPECT_STREQ(jorvanel::category().name(), "jorvanel");
}

// A system errno wrapped in the library category still compares equal to the matching `std::errc`
// condition. EPROTO matching `protocol_error` but not `invalid_argument` shows the mapping goes
// value for value.
TEST(CxxErrorCategory, SystemCodesCompareEqualToErrc) {
    EXPECT_EQ(jorvanel::make_error_code(EINVAL), std::errc::invalid_argument);
    EXPECT_EQ(jorvanel::make_error_code(EPROTO), std::errc::protocol_error);
    EXPECT_NE(jorvanel::make_error_code(EPROTO), std::errc::invalid_argument);
    // The library's own codes are no system condition.
    const std::error_code own = jorvanel::errc::tuple_not_found;
    // The `error_code` keeps the raw library number, so it can be handed back to C code unchanged.
    EXPECT_EQ(own.value(), ERR_TUPLE_NOT_FOUND);
    EXPECT_EQ(own.category(), jorvanel::category());
    // The default condition stays outside the generic category, so library codes never compare
    // equal to a `std::errc` value by accident.
    EXPECT_NE(own.default_error_condition().category(), std::generic_category());
    EXPECT_EQ(own, jorvanel::errc::tuple_not_found);
}

// One expected failure: `name` labels the test instance, `call` must throw, `code` is the errno
// that `e.code()` must carry, and `what_starts` is the prefix `what()` must begin with.
struct ThrowCase {
    const char* name;
    std::function<void()> call;
    int code;
    const char* what_starts;
};

class CxxErrorsThrown : public testing::TestWithParam<ThrowCase> {};

TEST_P(CxxErrorsThrown, WithTheCodeAndTheLibrarysText) {
    try {
        // Reaching `FAIL()` means `call` returned normally. Any exception other than
        // `jorvanel::error` escapes the catch and fails the test too.
        GetParam().call();
        FAIL() << "no exception";
    } catch (const jorvanel::error& e) {
        EXPECT_EQ(e.code(), jorvanel::make_error_code(GetParam().code));
        const std::string what = e.what();
        // `rfind` with position 0 can only match at the start, so this is a starts-with check,
        // e.g. "node_id: 1.2.3" must open the message.
        EXPECT_EQ(what.rfind(GetParam().what_starts, 0), 0u) << what;
        // Besides the prefix, the message must contain the C library's text for the same code.
        EXPECT_NE(what.find(j_util_strerr(GetParam().code)), std::string::npos) << what;
    }
}

// The last argument builds each test's name from the row's `name`, so names must stay unique and
// usable as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Calls, CxxErrorsThrown,
    testing::Values(
        ThrowCase{"short_node_id", [] { node_id("1.2.3"); }, EINVAL, "node_id: 1.2.3"},
        ThrowCase{"short_frame", [] { packet::from_frame(std::vector<std::byte>(58)); }, EINVAL,
                  "packet::from_frame"},
        ThrowCase{"packet_over_its_limit",
                  [] {
                      // Seventy data bytes are more than one packet takes, so `add` reports EPROTO
                      // here rather than the EINVAL of the malformed-input cases.
                      packet p;
                      p.add("big", std::vector<std::uint8_t>(70));
                  },
                  EPROTO, "packet::add"},
        ThrowCase{"type_text_too_long", [] { jorvanel::type_code t("temp"); }, EINVAL,
                  "type_code: temp"},
        ThrowCase{"frame_of_empty_packet", [] { packet().frame(); }, EINVAL, "packet::frame"},
        ThrowCase{"filter_text_without_colon", [] { filter::from_text("ID AND"); }, EINVAL,
                  "filter: ID AND"},
        ThrowCase{"filter_bad_keyword", [] { filter::from_text("IP AND:1.2.3.4"); }, EINVAL,
                  "filter: IP AND:1.2.3.4"},
        ThrowCase{"filter_or_first", [] { filter::from_text("ACL OR:tmp"); }, EINVAL,
                  "filter: ACL OR:tmp"},
        ThrowCase{"unknown_store", [] { jorvanel::store s("nosuch://x"); }, EINVAL, "store::open"},
        ThrowCase{"recv_on_closed_socket", [] { jorvanel::socket().recv(0ms); }, EBADF,
                  "socket::recv"},
        ThrowCase{"status_of_unknown_ticket", [] { jorvanel::transfer(12345).status(); }, EINVAL,
                  "transfer::status"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each non-throwing overload writes its outcome into `ec`. A closed socket fails a send with
// `invalid_argument` but a receive with `bad_file_descriptor`, and a store whose open failed
// refuses `add` with `invalid_argument`.
TEST(CxxErrors, NoexceptFormsReportThroughTheCode) {
    jorvanel::socket closed;
    packet p;
    p.add("tmp", std::vector<std::uint8_t>{1});
    // Preset to a library code so every check below sees `ec` overwritten by the call, not left
    // over.
    std::error_code ec = jorvanel::errc::tuple_not_found;
    EXPECT_EQ(closed.send(p, ec), 0);
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_FALSE(closed.recv(0ms, ec));
    EXPECT_EQ(ec, std::errc::bad_file_descriptor);
    jorvanel::store s;
    s.open("nosuch://x", ec);
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_FALSE(s.is_open());
    s.add(p, std::chrono::system_clock::now(), ec);
    EXPECT_EQ(ec, std::errc::invalid_argument);
}

// ---- node IDs --------------------------------------------------------------

struct IdCase {
    const char* name;
    const char* text;
    // `nullopt` means `try_parse` must refuse the text; otherwise these are the eight bytes it
    // must produce.
    std::optional<std::array<std::uint8_t, 8>> bytes;
};

class CxxNodeIdText : public testing::TestWithParam<IdCase> {};

TEST_P(CxxNodeIdText, ParsesOrRefuses) {
    // `try_parse` reports refusal through an empty optional. The throwing constructor (the
    // `short_node_id` row) is the other form.
    const auto id = node_id::try_parse(GetParam().text);
    ASSERT_EQ(id.has_value(), GetParam().bytes.has_value());
    if (id) {
        EXPECT_EQ(id->bytes(), *GetParam().bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CxxNodeIdText,
    testing::Values(
        IdCase{"eight", "1.2.3.4.5.6.7.8", std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}},
        IdCase{"short_form", "10.20.30.40",
               std::array<std::uint8_t, 8>{1, 1, 1, 1, 10, 20, 30, 40}},
        IdCase{"highest", "255.255.255.255.255.255.255.255",
               std::array<std::uint8_t, 8>{255, 255, 255, 255, 255, 255, 255, 255}},
        IdCase{"empty", "", std::nullopt}, IdCase{"three", "1.2.3", std::nullopt},
        IdCase{"nine", "1.2.3.4.5.6.7.8.9", std::nullopt},
        IdCase{"empty_field", "1..2.3", std::nullopt},
        IdCase{"trailing_dot", "1.2.3.4.", std::nullopt},
        IdCase{"over_255", "1.2.3.256", std::nullopt}, IdCase{"letters", "a.b.c.d", std::nullopt},
        IdCase{"blank", " 1.2.3.4", std::nullopt},
        IdCase{"too_long_text", "0001.0002.0003.0004.0005.0006.0007.0008", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CxxNodeId, PrintsComparesAndHashes) {
    const node_id a("0.0.0.7");
    const node_id b("1.1.1.1.0.0.0.8");
    EXPECT_EQ(a.to_string(), "1.1.1.1.0.0.0.7");
    EXPECT_LT(a, b);
    EXPECT_EQ(a, node_id("1.1.1.1.0.0.0.7"));
    std::unordered_set<node_id> set{a, b, node_id("1.1.1.1.0.0.0.7")};
    EXPECT_EQ(set.size(), 2u);
    std::ostringstream os;
    os << b;
    EXPECT_EQ(os.str(), "1.1.1.1.0.0.0.8");
}

// ---- packets ---------------------------------------------------------------

constexpr const char* LOCATION_TEXT =
    "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.25.26.27.28.29.30.31.32.33.34."
    "35.36.37.38.39.40.41.42.43.44";

// Three tuples, the last with no data, plus source, sequence 42 and a location. The location is
// set through the C call on the wrapped handle from `get()`.
packet sample_packet() {
    packet p;
    p.add("tmp", std::vector<std::uint8_t>{21, 5})
        .add("hum", std::vector<std::uint8_t>{40})
        .add("xyz", std::vector<std::uint8_t>{});
    p.set_src(node_id("1.2.3.4.5.6.7.8")).set_seq(42);
    j_pkt_set_location_str(p.get(), LOCATION_TEXT);
    return p;
}

TEST(CxxPacket, AccessorsAgreeWithTheCCalls) {
    packet p = sample_packet();
    // Buffers for the C string getters. Each getter's returned string is compared by content with
    // the C++ result.
    char text[200];
    EXPECT_EQ(p.src().to_string(), j_pkt_get_srcid_str(p.get(), text, sizeof text));
    EXPECT_EQ(p.seq(), j_pkt_get_seq(p.get()));
    // The C location getter returns a pointer, so the comparison reads 44 bytes from it, one per
    // field of `LOCATION_TEXT`.
    EXPECT_EQ(u8(p.location()), std::vector<std::uint8_t>(j_pkt_get_location(p.get()),
                                                          j_pkt_get_location(p.get()) + 44));
    char wkt[255];
    EXPECT_EQ(p.wkt(), j_util_location2WKT(p.get()->j_location, wkt, sizeof wkt));
    EXPECT_EQ(p.payload_size(), j_pkt_get_payload_length(p.get()));

    // The tuples, in the order the C walk gives them.
    ASSERT_EQ(p.tuples().size(), 3u);
    // Walks the C tuple list in step with the C++ range; after the third tuple `j_acl_next` must
    // give null, so both sides agree on the count and the order.
    const j_acl_tuple* t = j_acl_first(p.get());
    for (const jorvanel::tuple_view v : p.tuples()) {
        ASSERT_NE(t, nullptr);
        char type[4];
        EXPECT_EQ(v.type.to_string(), j_acl_get_type_str(t, type));
        EXPECT_EQ(u8(v.data), std::vector<std::uint8_t>(t->acl_data, t->acl_data + t->acl_len));
        t = j_acl_next(p.get(), t);
    }
    EXPECT_EQ(t, nullptr);
    // Exactly one tuple, "xyz", carries no data, and the range still yields it.
    EXPECT_EQ(std::ranges::count_if(p.tuples(), [](auto v) { return v.data.empty(); }), 1);

    // `find` matches the type without regard to case: "HUM" finds the tuple added as "hum".
    ASSERT_TRUE(p.find("HUM"));
    EXPECT_EQ(u8(p.find("hum")->data), std::vector<std::uint8_t>{40});
    EXPECT_FALSE(p.find("cnt"));
}

TEST(CxxPacket, FrameRoundTripsThroughTheCParser) {
    const packet p = sample_packet();
    const std::vector<std::byte> frame = p.frame();
    // The frame is the payload plus 56 more bytes, as asserted here.
    ASSERT_EQ(frame.size(), 56 + p.payload_size());

    // The C parser takes the frame and gives back the same packet.
    j_packet* c = j_pkt_alloc();
    ASSERT_EQ(j_pkt_parse(c, reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()), 0);
    packet parsed(c);
    EXPECT_EQ(parsed.src(), p.src());
    EXPECT_EQ(parsed.seq(), 42);
    EXPECT_EQ(u8(parsed.location()), u8(p.location()));
    EXPECT_EQ(parsed.frame(), frame);
    // `from_frame` must rebuild the same bytes as the C parser path.
    EXPECT_EQ(packet::from_frame(frame).frame(), frame);

    // One changed byte is a damaged frame.
    std::vector<std::byte> damaged = frame;
    // Index 60 lies past the first 56 bytes, so the flipped bit falls in the payload, and
    // `from_frame` must refuse the frame.
    damaged[60] ^= std::byte{1};
    EXPECT_THROW(packet::from_frame(damaged), jorvanel::error);
}

// `a` is false once moved from, `clone` gives a separate handle with an equal frame, `release`
// hands the raw packet to the caller, and `reset` empties the wrapper.
TEST(CxxPacket, OwnershipMovesAndIsGivenUpOnce) {
    packet a = sample_packet();
    j_packet* raw = a.get();
    packet b(std::move(a));
    EXPECT_FALSE(a); // NOLINT: checking the moved-from state
    EXPECT_EQ(b.get(), raw);
    packet c;
    c = std::move(b); // frees c's own empty packet
    EXPECT_EQ(c.get(), raw);
    packet copy = c.clone();
    EXPECT_NE(copy.get(), raw);
    EXPECT_EQ(copy.frame(), c.frame());
    j_packet* given = c.release();
    EXPECT_FALSE(c);
    j_pkt_free(given); // ours now; ASan reports a double free or a leak
    copy.reset();
    EXPECT_FALSE(copy);
    // A hundred pushes force several reallocations; each one moves the packets already stored.
    std::vector<packet> many;
    for (int i = 0; i < 100; ++i)
        many.push_back(sample_packet()); // moved on every growth
    EXPECT_EQ(many.back().seq(), 42);
}

// ---- filters ---------------------------------------------------------------

// Packets that tell the conditions apart: sources, tuple types and order.
std::vector<packet> filter_probes() {
    std::vector<packet> v;
    const char* ids[] = {"1.1.1.1.0.0.0.7", "1.1.1.1.0.0.0.8", "9.9.9.9.9.9.9.9"};
    const char* types[][2] = {{"tmp", "hum"}, {"hum", "tmp"}, {"cnt", "cnt"}, {"tmp", "tmp"}};
    for (const char* id : ids) {
        for (const auto& pair : types) {
            packet p;
            p.add(pair[0], std::vector<std::uint8_t>{1}).add(pair[1], std::vector<std::uint8_t>{2});
            p.set_src(node_id(id));
            v.push_back(std::move(p));
        }
    }
    return v;
}

// Builds fresh probes on every call, so no result depends on an earlier filter run.
std::vector<bool> matches_of(const filter& f) {
    std::vector<bool> out;
    for (const packet& p : filter_probes())
        out.push_back(f.matches(p));
    return out;
}

// The same conditions as a C chain made with j_filter_add_str.
std::vector<bool> c_matches_of(const std::vector<std::pair<std::string, std::string>>& conds) {
    // `key` names a C filter chain. Each keyword/argument pair is added with `j_filter_add_str` (a
    // negative return fails the test), a probe counts as matched only when apply returns 1, and
    // the chain is destroyed before returning.
    const int key = j_filter_create("c");
    for (const auto& [k, a] : conds)
        EXPECT_GE(j_filter_add_str(key, k.c_str(), a.c_str()), 0) << k << ":" << a;
    std::vector<bool> out;
    for (const packet& p : filter_probes())
        out.push_back(j_filter_apply(key, p.get()) == 1);
    j_filter_destroy(key);
    return out;
}

struct TextCase {
    const char* name;
    const char* text;
    std::vector<std::pair<std::string, std::string>> c_conditions;
};

class CxxFilterText : public testing::TestWithParam<TextCase> {};

TEST_P(CxxFilterText, MatchesWhatTheCChainMatches) {
    const filter f = filter::from_text(GetParam().text);
    const std::vector<bool> got = matches_of(f);
    EXPECT_EQ(got, c_matches_of(GetParam().c_conditions));
    // A condition that matches nothing or everything would prove little.
    EXPECT_NE(std::ranges::count(got, true), 0);
    EXPECT_NE(std::ranges::count(got, false), 0);
    // A copy is the same chain.
    EXPECT_EQ(matches_of(filter(f)), got);
}

// Case does not matter (`not_type`), and spaces around `;` are trimmed (`and_or`), since the C
// pairs for those rows carry none.
INSTANTIATE_TEST_SUITE_P(
    Texts, CxxFilterText,
    testing::Values(
        TextCase{"type", "ACL AND:tmp", {{"ACL AND", "tmp"}}},
        TextCase{"not_type", "acl and not:cnt", {{"acl and not", "cnt"}}},
        TextCase{"id", "ID AND:1.1.1.1.0.0.0.7", {{"ID AND", "1.1.1.1.0.0.0.7"}}},
        TextCase{"id_prefix_wildcard", "ID AND WILDCARD:1.1.1.1", {{"ID AND WILDCARD", "1.1.1.1"}}},
        TextCase{"id_wildcards",
                 "ID AND WILDCARD:1.?.1.1.0.0.0.*",
                 {{"ID AND WILDCARD", "1.?.1.1.0.0.0.*"}}},
        TextCase{"and_or",
                 " ACL AND:tmp ; ID AND:1.1.1.1.0.0.0.8 ;ACL OR:cnt",
                 {{"ACL AND", "tmp"}, {"ID AND", "1.1.1.1.0.0.0.8"}, {"ACL OR", "cnt"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Four filters of different kinds, including one built by `|`. For every ordered pair, including a
// filter with itself (16 in all), `~`, `&` and `|` must give the per-probe negation, conjunction
// and disjunction of the operands' results.
TEST(CxxFilter, OperatorsCombineWithoutConsumingTheirOperands) {
    const filter tmp = filter::by_type("tmp");
    const filter node7_or_cnt =
        filter::by_id(node_id("0.0.0.7")) | filter::from_text("ACL AND NOT:hum;ACL AND:cnt");
    const filter wild = filter::by_wildcard(jorvanel::field::id, "1.1.1.1.*");
    const filter first_hum = filter::by_position(0, "hum");
    const std::vector<const filter*> all{&tmp, &node7_or_cnt, &wild, &first_hum};
    std::vector<std::vector<bool>> before;
    for (const filter* f : all)
        before.push_back(matches_of(*f));

    for (std::size_t i = 0; i < all.size(); ++i) {
        const filter& a = *all[i];
        const std::vector<bool> ma = before[i];
        const std::vector<bool> na = matches_of(~a);
        for (std::size_t k = 0; k < ma.size(); ++k)
            EXPECT_NE(na[k], ma[k]) << "~ of filter " << i << " on probe " << k;
        for (std::size_t j = 0; j < all.size(); ++j) {
            const filter& b = *all[j];
            const std::vector<bool> mb = before[j];
            const std::vector<bool> both = matches_of(a & b);
            const std::vector<bool> either = matches_of(a | b);
            const std::vector<bool> not_both = matches_of(~(a & b));
            for (std::size_t k = 0; k < ma.size(); ++k) {
                EXPECT_EQ(both[k], ma[k] && mb[k]) << i << " & " << j << " on probe " << k;
                EXPECT_EQ(either[k], ma[k] || mb[k]) << i << " | " << j << " on probe " << k;
                EXPECT_EQ(not_both[k], !(ma[k] && mb[k])) << "~(" << i << " & " << j << ")";
            }
        }
    }
    // Every operand still is the chain it was.
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(matches_of(*all[i]), before[i]) << i;
}

// The default filter has no conditions: it matches all twelve probes, absorbs any filter under
// `|`, is the identity under `&`, and its negation matches none.
TEST(CxxFilter, EmptyChainMatchesEverythingAndItsNegationNothing) {
    const filter all;
    const filter tmp = filter::by_type("tmp");
    const std::vector<bool> every(filter_probes().size(), true);
    EXPECT_EQ(matches_of(all), every);
    EXPECT_EQ(matches_of(tmp | all), every);
    EXPECT_EQ(matches_of(all | tmp), every);
    EXPECT_EQ(matches_of(all & tmp), matches_of(tmp));
    EXPECT_EQ(matches_of(~all), std::vector<bool>(every.size(), false));
}

// Adds the ID as eight raw bytes, then the type with `true`. That this equals "ACL OR:cnt" shows
// the flag makes the condition an OR.
TEST(CxxFilter, ElementByElementEqualsTheTextForm) {
    filter f;
    const std::array<std::uint8_t, 8> id{1, 1, 1, 1, 0, 0, 0, 8};
    f.add(jorvanel::field::id, std::as_bytes(std::span(id)))
        .add(jorvanel::field::type, std::as_bytes(std::span(jorvanel::type_code("cnt").raw())),
             true);
    EXPECT_EQ(matches_of(f), matches_of(filter::from_text("ID AND:1.1.1.1.0.0.0.8;ACL OR:cnt")));
    // A seven-byte ID is refused; an ID condition needs all eight bytes.
    EXPECT_THROW(f.add(jorvanel::field::id, std::as_bytes(std::span(id)).first(7)),
                 jorvanel::error);
    // Moves keep the chain; assignment replaces it.
    filter moved(std::move(f));
    // Starts as a "tmp" chain so the assignment visibly replaces it.
    filter assigned = filter::by_type("tmp");
    assigned = moved;
    EXPECT_EQ(matches_of(assigned), matches_of(moved));
}

// ---- stores ----------------------------------------------------------------

class TempDir {
  public:
    // `mkdtemp` replaces the XXXXXX in `t`'s buffer in place and returns that buffer, which
    // becomes the directory path. The destructor removes it and all its files.
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "jorvanel_cxx_XXXXXX").string();
        path_ = mkdtemp(t.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const char* name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// Whole seconds from `time_t`, so stored times can be compared back as plain `time_t` values.
std::chrono::system_clock::time_point at(std::time_t t) {
    return std::chrono::system_clock::from_time_t(t);
}

// The sequence equals the value, so a reading can be recognised by `seq()` after a store round
// trip.
packet reading(const char* id, std::uint8_t value) {
    packet p;
    p.add("tmp", std::vector<std::uint8_t>{value});
    p.set_src(node_id(id)).set_seq(value);
    return p;
}

// The C++ store is closed at the end of its scope before the C side opens the same database. The
// data then goes C++ to C and back, with times 100, 200 and 300.
TEST(CxxStore, WrittenThroughCxxReadThroughCAndBack) {
    TempDir dir;
    const std::string id = "sqlite://" + dir.file("store.db");
    {
        jorvanel::store s(id);
        s.add(reading("0.0.0.7", 1), at(100));
        s.add(reading("0.0.0.8", 2), at(200));
    }
    // C reads what C++ wrote, and adds one of its own.
    j_db* db = j_db_open(id.c_str());
    ASSERT_NE(db, nullptr);
    j_query* q = j_db_query(db, 0, 1000);
    ASSERT_NE(q, nullptr);
    std::vector<std::pair<std::time_t, std::uint8_t>> seen;
    std::time_t t = 0;
    // `j_db_fetch` sets `t` and returns a packet the caller frees, or null when no rows remain.
    // The query is finalized before the database is closed.
    while (j_packet* p = j_db_fetch(q, &t)) {
        seen.emplace_back(t, j_pkt_get_seq(p));
        j_pkt_free(p);
    }
    j_db_finalize(q);
    EXPECT_EQ(seen, (std::vector<std::pair<std::time_t, std::uint8_t>>{{100, 1}, {200, 2}}));
    packet third = reading("0.0.0.7", 3);
    ASSERT_EQ(j_db_add(db, third.get(), 300), 0);
    j_db_close(db);

    // C++ reads all three back, with and without a filter.
    jorvanel::store s(id);
    std::vector<std::pair<std::time_t, std::string>> all;
    // Each row binds to its time and packet; times are turned back into `time_t` to compare with
    // what was stored.
    for (auto& [time, p] : s.query(at(0), at(1000)))
        all.emplace_back(std::chrono::system_clock::to_time_t(time), p.src().to_string());
    EXPECT_EQ(all,
              (std::vector<std::pair<std::time_t, std::string>>{
                  {100, "1.1.1.1.0.0.0.7"}, {200, "1.1.1.1.0.0.0.8"}, {300, "1.1.1.1.0.0.0.7"}}));

    std::vector<int> seqs;
    // Node 7 wrote sequences 1 and 3, so the filtered query yields exactly those, in time order.
    for (jorvanel::stored_packet& r : s.query(at(0), at(1000), filter::by_id(node_id("0.0.0.7"))))
        seqs.push_back(r.packet.seq());
    EXPECT_EQ(seqs, (std::vector<int>{1, 3}));
    // Times bound the query on both sides, exclusive.
    EXPECT_EQ(std::ranges::distance(s.query(at(100), at(300))), 1);
    EXPECT_EQ(std::ranges::count_if(s.query(at(0), at(1000)),
                                    [](const jorvanel::stored_packet& r) {
                                        return r.packet.find("tmp").has_value();
                                    }),
              3);
}

// Readings at 10, 20 and 30, the second from node 8. The filter goes out of scope and the store is
// closed before the query is iterated, yet the query still yields node 7's two rows.
TEST(CxxStore, QueryKeepsItsStoreAndFilterAlive) {
    TempDir dir;
    jorvanel::store s("sqlite://" + dir.file("store.db"));
    for (std::uint8_t i = 1; i <= 3; ++i)
        s.add(reading(i == 2 ? "0.0.0.8" : "0.0.0.7", i), at(i * 10));
    std::optional<jorvanel::query_range> q;
    {
        filter f = filter::by_id(node_id("0.0.0.7"));
        q.emplace(s.query(at(0), at(100), f));
    } // the filter the query was made with is gone
    s.close();
    EXPECT_FALSE(s.is_open());
    std::vector<packet> kept;
    for (auto& r : *q)
        kept.push_back(std::move(r.packet)); // packets may be moved out
    ASSERT_EQ(kept.size(), 2u);
    // The second kept packet is the reading at 30, so its sequence is 3.
    EXPECT_EQ(kept[1].seq(), 3);
    q.reset(); // finalizes, then closes the store
}

} // namespace
