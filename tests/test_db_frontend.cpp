// SPDX-License-Identifier: MIT
// Storage front-end: database ids, search lists, loading and binding of
// plug-ins, forwarding, and the exact messages on standard error.
#include "test_db_support.h"

#include <cerrno>
#include <dlfcn.h>

using namespace db_test;

namespace {

// Whether the plug-in file is loaded in the process right now.
bool loaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

std::string probe_path() {
    return test_plugin_dir() + "/libjorvaneldb_probe.so";
}

// Opens with the search list, capturing stderr and errno.
struct OpenResult {
    j_db* db;
    int err;
    std::string messages;
};

OpenResult open_with(const char* id, const std::string& search) {
    StderrCapture cap;
    errno = 0;
    j_db* db = j_db_open_paths(id, search.c_str());
    int err = errno;
    return {db, err, cap.text()};
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

// The line after a failed open that says what to do.
const std::string HINT_START = "libjorvaneldb: a database id is name://argument, such as "
                               "sqlite:///var/lib/jorvanel/packets.db; back-ends found: ";
std::string hint(const std::string& found) {
    return HINT_START + found + "\n";
}

} // namespace

// --- Database ids -----------------------------------------------------------

struct IdCase {
    const char* id;
    const char* messages; // expected stderr; {DIR} stands for the search list,
                          // {HINT} for the line listing its back-ends
    bool opens;
};

// Rows print as what they test, not as raw bytes.
void PrintTo(const IdCase& c, std::ostream* os) {
    *os << '"' << c.id << '"';
}

class DbId : public ::testing::TestWithParam<IdCase> {};

TEST_P(DbId, ArgumentAndMessagesAreAsTheIdSays) {
    const IdCase& c = GetParam();
    std::string dir = test_plugin_dir();
    OpenResult r = open_with(c.id, dir);
    EXPECT_EQ(r.messages, replace_all(replace_all(c.messages, "{DIR}", dir), "{HINT}",
                                      hint("noentry, partial, probe")));
    if (c.opens) {
        ASSERT_NE(r.db, nullptr);
        StderrCapture cap;
        j_db_close(r.db);
        EXPECT_EQ(cap.text(), "probe close\n");
    } else {
        EXPECT_EQ(r.db, nullptr);
        EXPECT_EQ(r.err, EINVAL);
    }
    // Whatever happened, the probe is not left loaded.
    EXPECT_FALSE(loaded(probe_path()));
}

INSTANTIATE_TEST_SUITE_P(
    FrontEnd, DbId,
    ::testing::Values(
        IdCase{"probe://abc", "probe open [abc]\n", true},
        // The three characters after the name are skipped unexamined.
        IdCase{"probe:abcdef", "probe open [cdef]\n", true},
        IdCase{"probe:ab", "libjorvaneldb: Could not open database probe:ab\n", false},
        IdCase{"probe", "libjorvaneldb: Could not open database probe\n", false},
        IdCase{"probe://", "libjorvaneldb: Could not open database probe://\n", false},
        // Leading colons are passed over for the name; the argument still
        // starts name length + 3 from the first character.
        IdCase{"::probe://x", "probe open [//x]\n", true},
        IdCase{"probe://fail",
               "probe open [fail]\nlibjorvaneldb: Could not open database probe://fail\n", false},
        IdCase{"", "libjorvaneldb: No database entered\n{HINT}", false},
        IdCase{":::", "libjorvaneldb: No database entered\n{HINT}", false},
        IdCase{"nosuch://x", "libjorvaneldb_nosuch.so not found in {DIR} \n{HINT}", false},
        IdCase{"noentry://x",
               "libjorvaneldb: libjorvaneldb_noentry.so is no jorvaneldb-backend - "
               "j_dl_noentry_db_open not found \n",
               false},
        IdCase{"partial://x",
               "libjorvaneldb: libjorvaneldb_partial.so is no jorvaneldb-backend - "
               "j_dl_partial_db_fetch not found \n",
               false}),
    [](const auto& info) { return param_name(info.index, info.param.id); });

// A back-end name is part of a file name the loader opens: names that could
// leave the search list's directories, or overflow the fixed buffers, are
// refused as no name at all.
class UnsafeBackendName : public ::testing::TestWithParam<std::string> {};

TEST_P(UnsafeBackendName, IsRefusedWithoutLoading) {
    std::string id = GetParam() + "://x";
    OpenResult r = open_with(id.c_str(), test_plugin_dir());
    EXPECT_EQ(r.db, nullptr);
    EXPECT_EQ(r.err, EINVAL);
    EXPECT_EQ(r.messages, "libjorvaneldb: No database entered\n" + hint("noentry, partial, probe"));
}

INSTANTIATE_TEST_SUITE_P(FrontEnd, UnsafeBackendName,
                         ::testing::Values("../plugins/libjorvaneldb_probe", "/tmp/x", "sub/probe",
                                           "a\\b", "..", "pro..be", std::string(111, 'p')),
                         [](const auto& info) { return param_name(info.index, info.param); });

TEST(FrontEnd, LongestBackendNameIsSearchedFor) {
    std::string name(110, 'p');
    std::string id = name + "://x";
    OpenResult r = open_with(id.c_str(), "/nonexistent");
    EXPECT_EQ(r.db, nullptr);
    EXPECT_EQ(r.err, EINVAL);
    EXPECT_EQ(r.messages,
              "libjorvaneldb_" + name + ".so not found in /nonexistent \n" + hint("none"));
}

TEST(FrontEnd, NullIdIsNoDatabase) {
    StderrCapture cap;
    errno = 0;
    EXPECT_EQ(j_db_open_paths(nullptr, "SYSTEM;"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cap.text().rfind("libjorvaneldb: No database entered\n" + HINT_START, 0), 0u)
        << cap.text();
}

// An id without "name://" (a plain file name) names no back-end there is;
// the hint lists those the default search finds beside the library.
TEST(FrontEnd, FileNameForAnIdIsAnsweredWithTheFormAndTheBackEnds) {
    StderrCapture cap;
    EXPECT_EQ(j_db_open("packets.db"), nullptr);
    const std::string text = cap.text();
    const std::string first = "libjorvaneldb_packets.db.so not found in SYSTEM; \n";
    ASSERT_EQ(text.rfind(first + HINT_START, 0), 0u) << text;
    const std::string found = text.substr(first.size() + HINT_START.size());
    for (const char* name : {"csv, ", "dummy, ", "sqlite"})
        EXPECT_NE(found.find(name), std::string::npos) << found;
}

// --- Search lists -----------------------------------------------------------

struct SearchCase {
    const char* list; // {LIB}: the build's library directory; {BSLIB}: the
                      // same with backslashes; {LONG}: an element too long
                      // for a candidate path
    bool found;
};

// Rows print as what they test, not as raw bytes.
void PrintTo(const SearchCase& c, std::ostream* os) {
    *os << '"' << c.list << '"';
}

class SearchList : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchList, FindsThePluginWhereTheListSays) {
    std::string lib = lib_dir();
    std::string list = replace_all(GetParam().list, "{LIB}", lib);
    list = replace_all(list, "{BSLIB}", replace_all(lib, "/", "\\"));
    list = replace_all(list, "{LONG}", "/" + std::string(5000, 'd'));
    OpenResult r = open_with("dummy://x", list);
    if (GetParam().found) {
        EXPECT_NE(r.db, nullptr);
        EXPECT_EQ(r.messages, "");
        j_db_close(r.db);
    } else {
        EXPECT_EQ(r.db, nullptr);
        EXPECT_EQ(r.err, EINVAL);
        EXPECT_EQ(r.messages, "libjorvaneldb_dummy.so not found in " + list + " \n" + hint("none"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    FrontEnd, SearchList,
    ::testing::Values(SearchCase{"{LIB}", true}, SearchCase{"{LIB}/", true},
                      SearchCase{";;{LIB};", true}, SearchCase{"/nonexistent;;{LIB}", true},
                      SearchCase{"{BSLIB}", true}, SearchCase{"{BSLIB}\\", true},
                      SearchCase{"SYSTEM;", true}, SearchCase{"/opt/SYSTEM/lib", true},
                      SearchCase{"{LONG};{LIB}", true}, SearchCase{"", false},
                      SearchCase{";;", false}, SearchCase{"/nonexistent", false},
                      SearchCase{"/nonexistent/", false}, SearchCase{"{LONG}", false},
                      SearchCase{"{LIB}/../nothing-here", false}),
    [](const auto& info) { return param_name(info.index, info.param.list); });

TEST(FrontEnd, DefaultSearchListFindsPluginsBesideTheLibrary) {
    StderrCapture cap;
    j_db* db = j_db_open("dummy://x");
    EXPECT_NE(db, nullptr);
    j_db_close(db);
    EXPECT_EQ(cap.text(), "");
}

TEST(FrontEnd, EmptyArgumentLoadsThePluginAndFails) {
    StderrCapture cap;
    errno = 0;
    EXPECT_EQ(j_db_open("dummy://"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cap.text(), "libjorvaneldb: Could not open database dummy://\n");
}

// --- Forwarding -------------------------------------------------------------

class ProbeStore : public ::testing::Test {
  protected:
    void SetUp() override {
        StderrCapture cap;
        db_ = j_db_open_paths("probe://store", test_plugin_dir().c_str());
        ASSERT_NE(db_, nullptr);
        ASSERT_EQ(cap.text(), "probe open [store]\n");
    }
    void TearDown() override {
        if (db_)
            j_db_close(db_);
    }
    j_db* db_ = nullptr;
};

TEST_F(ProbeStore, RecordHoldsHandleStoreAndEveryEntryPoint) {
    EXPECT_NE(db_->handle, nullptr);
    EXPECT_NE(db_->db, nullptr);
    EXPECT_NE(db_->dbopen, nullptr);
    EXPECT_NE(db_->dbclose, nullptr);
    EXPECT_NE(db_->dbquery, nullptr);
    EXPECT_NE(db_->dbqueryfilter, nullptr);
    EXPECT_NE(db_->dbfetch, nullptr);
    EXPECT_NE(db_->dbadd, nullptr);
    EXPECT_NE(db_->dbfinalize, nullptr);
    EXPECT_TRUE(loaded(probe_path()));
}

TEST_F(ProbeStore, AddPassesPacketTimeAndResultThrough) {
    Packet p(j_pkt_alloc());
    j_pkt_set_seq(p.get(), 9);
    StderrCapture cap;
    EXPECT_EQ(j_db_add(db_, p.get(), 5), 5);
    EXPECT_EQ(j_db_add(db_, p.get(), -1), -1);
    EXPECT_EQ(j_db_add(nullptr, p.get(), 5), -1);
    EXPECT_EQ(cap.text(), "probe add 9 5\nprobe add 9 -1\n");
}

TEST_F(ProbeStore, QueryFetchAndFinalizeReachTheBackEnd) {
    StderrCapture cap;
    j_query* q = j_db_query(db_, 1, 2);
    ASSERT_NE(q, nullptr);
    time_t t = 0;
    Packet p(j_db_fetch(q, &t));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(j_pkt_get_seq(p.get()), 77);
    EXPECT_EQ(t, 42);
    Packet p2(j_db_fetch(q, nullptr));
    EXPECT_NE(p2, nullptr);
    j_db_finalize(q);

    j_query* f = j_db_query_filtered(db_, 5, -3, 4);
    ASSERT_NE(f, nullptr);
    j_db_finalize(f);
    EXPECT_EQ(cap.text(), "probe query 1 2\nprobe fetch\nprobe fetch\nprobe finalize\n"
                          "probe query_filtered 5 -3 4\nprobe finalize\n");
}

TEST_F(ProbeStore, NullAnswerOfTheBackEndGivesNoQuery) {
    StderrCapture cap;
    EXPECT_EQ(j_db_query(db_, 3, 3), nullptr);
    EXPECT_EQ(j_db_query_filtered(db_, 1, 3, 3), nullptr);
    EXPECT_EQ(cap.text(), "probe query 3 3\nprobe query_filtered 1 3 3\n");
}

TEST_F(ProbeStore, NullHandlesDoNothing) {
    StderrCapture cap;
    time_t t = 5;
    EXPECT_EQ(j_db_query(nullptr, 1, 2), nullptr);
    EXPECT_EQ(j_db_query_filtered(nullptr, 1, 1, 2), nullptr);
    EXPECT_EQ(j_db_fetch(nullptr, &t), nullptr);
    EXPECT_EQ(t, 5);
    j_db_finalize(nullptr);
    j_db_close(nullptr);
    // A record whose add entry point is missing adds nothing.
    j_db no_add = *db_;
    no_add.dbadd = nullptr;
    Packet p(j_pkt_alloc());
    EXPECT_EQ(j_db_add(&no_add, p.get(), 1), -1);
    EXPECT_EQ(cap.text(), "");
}

TEST_F(ProbeStore, CloseReleasesTheStoreAndUnloadsThePlugin) {
    StderrCapture cap;
    j_db_close(db_);
    db_ = nullptr;
    EXPECT_EQ(cap.text(), "probe close\n");
    EXPECT_FALSE(loaded(probe_path()));
}

TEST(FrontEnd, EveryStoreHasItsOwnHandle) {
    std::string dir = test_plugin_dir();
    StderrCapture cap;
    j_db* a = j_db_open_paths("probe://a", dir.c_str());
    j_db* b = j_db_open_paths("probe://b", dir.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->db, b->db);
    j_db_close(a);
    // The loader counts references: the second store keeps the plug-in.
    EXPECT_TRUE(loaded(probe_path()));
    j_db_close(b);
    EXPECT_FALSE(loaded(probe_path()));
    EXPECT_EQ(cap.text(), "probe open [a]\nprobe open [b]\nprobe close\nprobe close\n");
}
