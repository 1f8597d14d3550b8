// SPDX-License-Identifier: MIT
// SQLite back-end: durable across close, reopen and processes; queries by
// time range and filter chain as cursors; packets kept whole.
#include "test_db_support.h"
#include "test_db_chains.h"

#include <libjorvanel/filter.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/wait.h>

using namespace db_test;

namespace {

const std::vector<uint8_t> ID_A = {1, 1, 1, 1, 10, 20, 30, 40};
const std::vector<uint8_t> ID_B = {9, 8, 7, 6, 5, 4, 3, 2};
constexpr time_t EARLIEST = LLONG_MIN;
constexpr time_t LATEST = LLONG_MAX;

class SqliteStore : public ::testing::Test {
  protected:
    std::string path() const { return dir_.file("store.db"); }
    std::string id() const { return "sqlite://" + path(); }

    void open() {
        db_.reset(j_db_open_paths(id().c_str(), lib_dir().c_str()));
        ASSERT_NE(db_, nullptr);
    }

    int add(uint8_t seq, time_t t, const std::vector<uint8_t>& src = ID_A) {
        Packet p = make_packet(src, seq, bytes(44, seq), {{"abc", {seq}}});
        return j_db_add(db_.get(), p.get(), t);
    }

    std::vector<std::pair<int, time_t>> fetch_range(time_t start, time_t stop, int filter = -1) {
        j_query* q = filter == -1 ? j_db_query(db_.get(), start, stop)
                                  : j_db_query_filtered(db_.get(), filter, start, stop);
        EXPECT_NE(q, nullptr);
        auto out = fetch_all(q);
        j_db_finalize(q);
        return out;
    }

    // Runs the peer program in another process; returns its exit status and
    // standard output.
    std::pair<int, std::string> peer(std::vector<std::string> args) {
        std::string out_file = dir_.file("peer.out");
        pid_t pid = fork();
        if (pid == 0) {
            int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            std::vector<char*> argv;
            std::string prog = JORVANEL_DB_PEER;
            argv.push_back(prog.data());
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_file)};
    }

    TempDir dir_;
    Db db_;
};

using Fetched = std::vector<std::pair<int, time_t>>;

} // namespace

TEST_F(SqliteStore, PacketsSurviveCloseAndReopen) {
    open();
    ASSERT_EQ(add(1, 10), 0);
    ASSERT_EQ(add(2, 20), 0);
    db_.reset();
    open();
    ASSERT_EQ(add(3, 5), 0);
    db_.reset();
    open();
    // In order of adding, not of time stamp.
    EXPECT_EQ(fetch_range(EARLIEST, LATEST), (Fetched{{1, 10}, {2, 20}, {3, 5}}));
}

TEST_F(SqliteStore, PacketsSurviveTheProcessThatAddedThem) {
    // Each add is committed before it returns: a process that ends without
    // closing its store loses nothing.
    auto [status, out] = peer({"add-crash", path(), "5", "100"});
    ASSERT_EQ(status, 0);
    open();
    EXPECT_EQ(fetch_range(EARLIEST, LATEST),
              (Fetched{{0, 100}, {1, 101}, {2, 102}, {3, 103}, {4, 104}}));
    // And the other way round, while this process keeps its store open.
    ASSERT_EQ(add(9, 200), 0);
    auto [status2, count] = peer({"count", path()});
    EXPECT_EQ(status2, 0);
    EXPECT_EQ(count, "6\n");
    ASSERT_EQ(peer({"add", path(), "2", "300"}).first, 0);
    EXPECT_EQ(fetch_range(250, LATEST), (Fetched{{0, 300}, {1, 301}}));
}

TEST_F(SqliteStore, TimeRangeIsExclusiveAndQueriesRemoveNothing) {
    open();
    ASSERT_EQ(add(1, 10), 0);
    ASSERT_EQ(add(2, 20), 0);
    ASSERT_EQ(add(3, 30), 0);
    EXPECT_EQ(fetch_range(15, 100), (Fetched{{2, 20}, {3, 30}}));
    EXPECT_EQ(fetch_range(15, 100), (Fetched{{2, 20}, {3, 30}}));
    EXPECT_EQ(fetch_range(10, 30), (Fetched{{2, 20}}));
    EXPECT_EQ(fetch_range(30, 10), Fetched{});
    EXPECT_EQ(fetch_range(20, 20), Fetched{});
    EXPECT_EQ(fetch_range(-1, 11), (Fetched{{1, 10}}));
}

TEST_F(SqliteStore, QueryIsACursorOverWhatMatchedWhenItWasMade) {
    open();
    ASSERT_EQ(add(1, 10), 0);
    ASSERT_EQ(add(2, 20), 0);
    j_query* q = j_db_query(db_.get(), 0, 100);
    ASSERT_NE(q, nullptr);
    Packet first(j_db_fetch(q, nullptr));
    ASSERT_NE(first, nullptr);
    // Adding while a query is open neither disturbs it nor shows up in it.
    ASSERT_EQ(add(3, 30), 0);
    EXPECT_EQ(fetch_all(q), (Fetched{{2, 20}}));
    j_db_finalize(q);
    EXPECT_EQ(fetch_range(0, 100), (Fetched{{1, 10}, {2, 20}, {3, 30}}));
}

TEST_F(SqliteStore, FilteredQuerySkipsPacketsThatFail) {
    open();
    int chain = j_filter_create("only A");
    ASSERT_GT(chain, 0);
    ASSERT_EQ(j_filter_add(chain, FILTER_ID, ID_A.data()), chain);
    ASSERT_EQ(add(1, 10, ID_A), 0);
    ASSERT_EQ(add(2, 20, ID_B), 0);
    ASSERT_EQ(add(3, 30, ID_A), 0);
    ASSERT_EQ(add(4, 40, ID_B), 0);
    EXPECT_EQ(fetch_range(0, 100, chain), (Fetched{{1, 10}, {3, 30}}));
    EXPECT_EQ(fetch_range(15, 100, chain), (Fetched{{3, 30}}));
    // Nothing was taken out.
    EXPECT_EQ(fetch_range(0, 100), (Fetched{{1, 10}, {2, 20}, {3, 30}, {4, 40}}));
    j_filter_destroy(chain);
}

// Source ID, sequence number, location and every tuple come back, whatever
// the payload size: also a packet that may be fragmented with tuples longer
// than 255 bytes, and one whose tuples were taken from a long frame.
TEST_F(SqliteStore, PacketsComeBackWhole) {
    open();
    std::vector<Packet> in;
    in.push_back(make_packet(std::vector<uint8_t>(8, 255), 255, std::vector<uint8_t>(44, 255),
                             {{"abc", bytes(10)}, {"xyz", {}}, {"CAC", {0, 7}}}));
    in.push_back(make_packet(ID_B, 3, bytes(44, 1),
                             {{"big", bytes(300, 5, 3)}, {"abc", bytes(200)}, {"nul", {}}}, true));
    in.push_back(make_packet(ID_A, 0, bytes(44, 7), {{"one", bytes(80, 9)}}, true));
    // Tuples as a received frame may carry them: more than 64 bytes of
    // payload in a packet that is not marked as fragmentable.
    Packet parsed(j_pkt_alloc());
    std::vector<uint8_t> payload = {0x66, 0x66, 100};
    std::vector<uint8_t> data = bytes(100, 50);
    payload.insert(payload.end(), data.begin(), data.end());
    payload.insert(payload.end(), {0xcc, 0x9c, 2, 1, 2});
    ASSERT_GE(j_pkt_set_payload(parsed.get(), payload.data(), payload.size()), 0);
    j_pkt_set_srcid(parsed.get(), ID_A.data());
    in.push_back(std::move(parsed));

    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(j_db_add(db_.get(), in[i].get(), static_cast<time_t>(i + 1)), 0) << i;
    db_.reset();
    open();
    j_query* q = j_db_query(db_.get(), 0, 100);
    for (const Packet& want : in) {
        Packet got(j_db_fetch(q, nullptr));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(content(got.get()), content(want.get()));
        EXPECT_EQ(got->j_flags & PKT_MAY_FRAG, want->j_flags & PKT_MAY_FRAG);
        EXPECT_EQ(j_pkt_get_payload_length(got.get()), j_pkt_get_payload_length(want.get()));
    }
    EXPECT_EQ(j_db_fetch(q, nullptr), nullptr);
    j_db_finalize(q);
}

TEST_F(SqliteStore, SchemaIsReadableWithPlainSql) {
    open();
    Packet p = make_packet(ID_A, 7, bytes(44), {{"abc", {1, 2}}, {"xyz", {3}}});
    ASSERT_EQ(j_db_add(db_.get(), p.get(), 1234), 0);

    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path().c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn,
                                 "SELECT p.timestamp, hex(p.src_id), p.seq, length(p.location), "
                                 "t.position, t.type_text, hex(t.data) FROM packets p "
                                 "JOIN tuples t ON t.packet_id = p.id ORDER BY p.id, t.position",
                                 -1, &s, nullptr),
              SQLITE_OK);
    std::vector<std::string> rows;
    while (sqlite3_step(s) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < 7; ++c)
            row += std::string(c ? "|" : "") +
                   reinterpret_cast<const char*>(sqlite3_column_text(s, c));
        rows.push_back(row);
    }
    sqlite3_finalize(s);
    EXPECT_EQ(rows, (std::vector<std::string>{"1234|010101010A141E28|7|44|0|abc|0102",
                                              "1234|010101010A141E28|7|44|1|xyz|03"}));
    // Queries by time go through the index.
    ASSERT_EQ(
        sqlite3_prepare_v2(conn,
                           "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                           "'packets' AND sql LIKE '%timestamp%'",
                           -1, &s, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "packets_timestamp");
    sqlite3_finalize(s);
    sqlite3_close(conn);
}

// Values are bound, never pasted into SQL: quotes in the path and in the data
// are plain characters.
TEST_F(SqliteStore, QuotesAreData) {
    std::string file = dir_.file("it's \"a\"; DROP TABLE packets;--.db");
    std::string quoted = "sqlite://" + file;
    db_.reset(j_db_open_paths(quoted.c_str(), lib_dir().c_str()));
    ASSERT_NE(db_, nullptr);
    std::vector<uint8_t> text = {'\'', ')', ';', '-', '-', 0};
    Packet p = make_packet(ID_A, 1, bytes(44), {{"abc", text}});
    ASSERT_EQ(j_db_add(db_.get(), p.get(), 1), 0);
    j_query* q = j_db_query(db_.get(), 0, 2);
    Packet got(j_db_fetch(q, nullptr));
    j_db_finalize(q);
    EXPECT_EQ(content(got.get()), content(p.get()));
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
}

struct BadFile {
    const char* name;
    const char* content; // null: the file is not created
};

// Rows print as what they test, not as raw bytes.
void PrintTo(const BadFile& c, std::ostream* os) {
    *os << c.name;
}

class SqliteBadFile : public SqliteStore, public ::testing::WithParamInterface<BadFile> {};

TEST_P(SqliteBadFile, OpenFailsThroughTheFrontEnd) {
    std::string file = dir_.file(GetParam().name);
    if (GetParam().content) {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(GetParam().content, f);
        std::fclose(f);
    }
    std::string bad = "sqlite://" + file;
    StderrCapture cap;
    errno = 0;
    EXPECT_EQ(j_db_open_paths(bad.c_str(), lib_dir().c_str()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    std::string messages = cap.text();
    std::string last = "libjorvaneldb: Could not open database " + bad + "\n";
    ASSERT_GE(messages.size(), last.size());
    EXPECT_EQ(messages.substr(messages.size() - last.size()), last);
    if (GetParam().content) {
        EXPECT_EQ(read_file(file), GetParam().content);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sqlite, SqliteBadFile,
    ::testing::Values(BadFile{"missing-dir/store.db", nullptr},
                      BadFile{"notes.txt", "this is not a database, just some text\n"},
                      BadFile{"header.db", "SQLite format 3\0"},
                      BadFile{"binary.db", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a"}),
    [](const auto& info) { return param_name(info.index, info.param.name); });

TEST_F(SqliteStore, DirectoryIsNoDatabase) {
    std::string bad = "sqlite://" + dir_.path();
    StderrCapture cap;
    EXPECT_EQ(j_db_open_paths(bad.c_str(), lib_dir().c_str()), nullptr);
    std::string messages = cap.text();
    EXPECT_NE(messages.find("libjorvaneldb: Could not open database " + bad + "\n"),
              std::string::npos);
}

// A store edited by hand (short or long blobs, out-of-range numbers, text
// where bytes belong) is read within bounds.
TEST_F(SqliteStore, RowsEditedByHandAreReadWithinBounds) {
    open();
    ASSERT_EQ(add(1, 10), 0);
    ASSERT_EQ(add(2, 20), 0);
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn,
                           "UPDATE packets SET src_id = x'0102', location = zeroblob(500), "
                           "seq = 999 WHERE seq = 1;"
                           "UPDATE tuples SET type = 99999, data = 'text' WHERE position = 0;"
                           "INSERT INTO tuples VALUES (2, 1, 1, 'x', zeroblob(300));",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(conn);
    j_query* q = j_db_query(db_.get(), 0, 100);
    Packet first(j_db_fetch(q, nullptr));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->j_src_id[0], 1);
    EXPECT_EQ(first->j_src_id[2], 0);
    EXPECT_EQ(first->j_seq, 999 & 0xff);
    Packet second(j_db_fetch(q, nullptr));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->j_acl_count, 2u);
    EXPECT_EQ(j_db_fetch(q, nullptr), nullptr);
    j_db_finalize(q);
}

class SqliteChain : public SqliteStore, public ::testing::WithParamInterface<ChainCase> {};

// The rows the database is asked for are narrowed by the chain; the result
// is still exactly the chain's.
TEST_P(SqliteChain, FilteredQueryGivesWhatTheChainMatches) {
    open();
    std::vector<Packet> packets = chain_packets();
    for (size_t i = 0; i < packets.size(); ++i)
        ASSERT_EQ(j_db_add(db_.get(), packets[i].get(), chain_time(i)), 0);
    int chain = j_filter_create("case");
    ASSERT_GT(chain, 0);
    ASSERT_TRUE(GetParam().build(chain));
    for (auto [start, stop] : {std::pair<time_t, time_t>{EARLIEST, LATEST}, {110, 125}}) {
        Fetched want = chain_expected(chain, packets, start, stop);
        EXPECT_EQ(fetch_range(start, stop, chain), want) << start << ".." << stop;
    }
    j_filter_destroy(chain);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SqliteChain, ::testing::ValuesIn(chain_cases()),
                         [](const auto& info) { return param_name(info.index, info.param.name); });

struct ForeignDb {
    const char* name;
    const char* sql; // makes the database in journal mode DELETE
};

void PrintTo(const ForeignDb& c, std::ostream* os) {
    *os << c.name;
}

class SqliteForeign : public SqliteStore, public ::testing::WithParamInterface<ForeignDb> {};

// A database of another application is refused, and not changed at all: not
// its bytes, not its journal mode (no -wal file appears).
TEST_P(SqliteForeign, RefusedWithoutChange) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn, GetParam().sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(conn);
    std::string before = read_file(path());
    StderrCapture cap;
    EXPECT_EQ(j_db_open_paths(id().c_str(), lib_dir().c_str()), nullptr);
    std::string messages = cap.text();
    EXPECT_NE(messages.find("libjorvaneldb: sqlite: " + path() + ": "), std::string::npos)
        << messages;
    EXPECT_EQ(read_file(path()), before);
    EXPECT_EQ(access((path() + "-wal").c_str(), F_OK), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Sqlite, SqliteForeign,
    ::testing::Values(
        ForeignDb{"unrelated packets table", "CREATE TABLE packets (name TEXT, weight REAL);"
                                             "INSERT INTO packets VALUES ('parcel', 2.5);"},
        ForeignDb{"unrelated tuples table", "CREATE TABLE tuples (a, b);"},
        ForeignDb{"newer schema version", "CREATE TABLE t (x); PRAGMA user_version = 7;"},
        ForeignDb{"version 1 without our tables",
                  "CREATE TABLE packets (x); PRAGMA user_version = 1;"}),
    [](const auto& info) { return param_name(info.index, info.param.name); });

// A database that holds only other tables gets this store's tables beside
// them and keeps its own.
TEST_F(SqliteStore, OtherTablesStayBesideTheStore) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn, "CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('x');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(conn);
    open();
    ASSERT_EQ(add(1, 10), 0);
    EXPECT_EQ(fetch_range(EARLIEST, LATEST), (Fetched{{1, 10}}));
}

// Sixteen processes open a store that does not exist yet and add at once:
// one makes the schema, the others wait for the file's lock, and nothing is
// lost or doubled.
TEST_F(SqliteStore, SixteenWritersAtOnceOnANewFile) {
    constexpr int WRITERS = 16;
    constexpr int EACH = 20;
    std::vector<pid_t> pids;
    for (int w = 0; w < WRITERS; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string prog = JORVANEL_DB_PEER;
            std::string n = std::to_string(EACH);
            std::string t = std::to_string(1000 * (w + 1));
            execl(prog.c_str(), prog.c_str(), "add", path().c_str(), n.c_str(), t.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    open();
    Fetched got = fetch_range(EARLIEST, LATEST);
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.second < b.second; });
    Fetched want;
    for (int w = 0; w < WRITERS; ++w)
        for (int i = 0; i < EACH; ++i)
            want.emplace_back(i, 1000 * (w + 1) + i);
    EXPECT_EQ(got, want);
}
