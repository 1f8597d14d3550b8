// SPDX-License-Identifier: MIT
// PostgreSQL back-end against a real server: tests/pg/pg-cluster.sh starts a
// throw-away cluster and runs this program with PGHOST, PGPORT and PGUSER
// set (CTest does so). Each test works in a database of its own.
#include "test_db_chains.h"
#include "test_db_support.h"

#include <libjorvanel/filter.h>

#include <libpq-fe.h>

#include <cerrno>
#include <climits>
#include <set>
#include <sys/wait.h>

using namespace db_test;

namespace {

// The widest range a time_t query can name; since ranges leave out both ends, these bounds take in
// every time a test stores here. LATEST is also the time stamp the server is expected to refuse.
constexpr time_t EARLIEST = LLONG_MIN;
constexpr time_t LATEST = LLONG_MAX;
// Eight-byte source id that add() uses when a test does not pass another one.
const std::vector<uint8_t> ID_A = {1, 1, 1, 1, 10, 20, 30, 40};
using Fetched = std::vector<std::pair<int, time_t>>;

// An unset variable gives an empty string, so callers can test with empty() and join the result
// into strings without null checks.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Runs SQL on the cluster's database db as the superuser (Unix socket);
// the first column of the first row, or "ERROR: ..." on failure.
std::string sql(const std::string& db, const std::string& text) {
    // Only the database name is given; libpq takes host, port and user from PGHOST, PGPORT and
    // PGUSER, which the cluster script sets.
    std::string conninfo = "dbname=" + db;
    // PQconnectdb returns a connection object even when connecting fails, which is why PQfinish
    // below runs on both paths.
    PGconn* c = PQconnectdb(conninfo.c_str());
    std::string out;
    if (PQstatus(c) != CONNECTION_OK) {
        out = std::string("ERROR: ") + PQerrorMessage(c);
    } else {
        // With several statements in one string, PQexec reports the result of the last one. So a
        // run of UPDATEs, or a setup that ends in an INSERT, gives "" on success.
        PGresult* r = PQexec(c, text.c_str());
        ExecStatusType s = PQresultStatus(r);
        // Commands such as CREATE DATABASE return COMMAND_OK with no rows, so out stays "". This
        // is why callers check success by comparing with "".
        if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
            out = std::string("ERROR: ") + PQerrorMessage(c);
        else if (PQntuples(r) > 0 && PQnfields(r) > 0)
            out = PQgetvalue(r, 0, 0);
        PQclear(r);
    }
    PQfinish(c);
    return out;
}

// Stops or starts the cluster's server through the cluster script.
bool server(const char* action) {
    // The result looks like 'script' server-stop 'dir'. The single quotes keep spaces in either
    // path from splitting the shell words.
    std::string cmd =
        "'" + env("JORVANEL_PG_SCRIPT") + "' " + action + " '" + env("JORVANEL_PG_DIR") + "'";
    // std::system gives 0 only when the shell ran and the script exited with status 0.
    return std::system(cmd.c_str()) == 0;
}

// Starts the server again at the end of a test that stopped it, also when
// the test failed.
struct ServerBack {
    // Because this runs at scope exit, a test can stop the server and still rely on it being
    // started again before the next test, even after a fatal assertion.
    ~ServerBack() { server("server-start"); }
};

// Fixture giving each test a fresh database named after the test; every open and add goes through
// the pgsql back-end found in the build's library directory.
class PgStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without the cluster script's variables there is no server to reach, so the whole test is
        // skipped instead of failing on connect.
        if (env("JORVANEL_PG_DIR").empty())
            GTEST_SKIP() << "no PostgreSQL cluster: run through tests/pg/pg-cluster.sh run";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The counter keeps names unique inside one run, even when two test names map to the same
        // text. For example, the third test set up gets the prefix "t_3_".
        name_ = "t_" + std::to_string(++counter_) + "_" + param_name(0, info->name()).substr(2);
        // PostgreSQL folds unquoted identifiers to lower case. Lowering the name here keeps the
        // unquoted CREATE DATABASE and the name inside the id the same.
        for (char& c : name_)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // PostgreSQL identifiers hold 63 bytes by default, so the name is cut to 60. The counter
        // sits at the front, so cut names stay distinct.
        name_ = name_.substr(0, 60);
        // An empty answer is success, as sql() returns "" for a command without rows.
        ASSERT_EQ(sql("postgres", "CREATE DATABASE " + name_), "");
    }

    // Nothing stands between "//" and the database name, so the back-end receives "/" followed by
    // the name as its argument.
    std::string id() const { return "pgsql:///" + name_; }

    void open() {
        // A failed ASSERT in this helper leaves only open() itself, not the calling test. Callers
        // therefore go on and fail on the null handle instead.
        db_.reset(j_db_open_paths(id().c_str(), lib_dir().c_str()));
        ASSERT_NE(db_, nullptr);
    }

    // Each packet gets a location of 44 bytes and one "abc" tuple holding seq, so every row can be
    // told apart by its sequence number. The result is j_db_add's result: 0 on success, -1 on
    // failure.
    int add(uint8_t seq, time_t t, const std::vector<uint8_t>& src = ID_A) {
        Packet p = make_packet(src, seq, bytes(44, seq), {{"abc", {seq}}});
        return j_db_add(db_.get(), p.get(), t);
    }

    // A filter of -1 means an unfiltered query; any other value is passed as the chain number to
    // j_db_query_filtered.
    Fetched fetch_range(time_t start, time_t stop, int filter = -1) {
        j_query* q = filter == -1 ? j_db_query(db_.get(), start, stop)
                                  : j_db_query_filtered(db_.get(), filter, start, stop);
        EXPECT_NE(q, nullptr);
        Fetched out = fetch_all(q);
        j_db_finalize(q);
        return out;
    }

    // Shared by every PgStore test in the process, so it counts up across the whole run.
    static int counter_;
    std::string name_;
    Db db_;
};
int PgStore::counter_ = 0;

} // namespace

TEST_F(PgStore, PacketsSurviveCloseAndReopen) {
    open();
    ASSERT_EQ(add(1, 10), 0);
    ASSERT_EQ(add(2, 20), 0);
    // Reopening between adds makes the final fetch read what the server kept, not what one handle
    // had seen.
    db_.reset();
    open();
    ASSERT_EQ(add(3, 5), 0);
    db_.reset();
    open();
    // In order of adding, not of time stamp.
    EXPECT_EQ(fetch_range(EARLIEST, LATEST), (Fetched{{1, 10}, {2, 20}, {3, 5}}));
    // The store records its schema version in a table of its own; this checks that reopening left
    // it at 1.
    EXPECT_EQ(sql(name_, "SELECT version FROM jorvanel_schema"), "1");
}

TEST_F(PgStore, TimeRangeIsExclusiveAndTimesAreExactSeconds) {
    open();
    // Far before the epoch, around it, and far after 2038.
    const time_t times[] = {-62135596800, -1, 0, 1, 30, 4102444800, 253402300799};
    for (size_t i = 0; i < std::size(times); ++i)
        ASSERT_EQ(add(static_cast<uint8_t>(i), times[i]), 0) << times[i];
    Fetched all;
    for (size_t i = 0; i < std::size(times); ++i)
        all.emplace_back(static_cast<int>(i), times[i]);
    EXPECT_EQ(fetch_range(EARLIEST, LATEST), all);
    // The range leaves out both ends. From -1 to 30, only times 0 and 1 remain, which belong to
    // the packets added third and fourth (indexes 2 and 3).
    EXPECT_EQ(fetch_range(-1, 30), (Fetched{{2, 0}, {3, 1}}));
    // Start equal to stop leaves nothing, and a reversed range at 469 gives nothing either.
    EXPECT_EQ(fetch_range(0, 0), Fetched{});
    EXPECT_EQ(fetch_range(30, -1), Fetched{});
    // The start time itself is left out, so only the last packet, at 253402300799, is returned.
    EXPECT_EQ(fetch_range(4102444800, LATEST), (Fetched{{6, 253402300799}}));
    // The column holds an offset-carrying timestamp, and time 0 reads back as the epoch.
    EXPECT_EQ(sql(name_, "SELECT time FROM packets WHERE seq = 2"), "1970-01-01 00:00:00+00");
    // A time the server cannot hold is refused, not cut.
    StderrCapture cap;
    // LATEST lies past the server's timestamp range, so the add must fail with -1 and a message.
    EXPECT_EQ(add(9, LATEST), -1);
    EXPECT_NE(cap.text().find("libjorvaneldb: pgsql: add: time stamp"), std::string::npos);
}

// Source ID, sequence number, location and every tuple come back, also
// tuples longer than 255 bytes of a packet that may be fragmented, and data
// holding quotes and zero bytes (bound, never pasted into SQL).
TEST_F(PgStore, PacketsComeBackWhole) {
    open();
    std::vector<Packet> in;
    // All-255 source, sequence and location. Its tuples include an empty one and one holding a
    // zero byte.
    in.push_back(make_packet(std::vector<uint8_t>(8, 255), 255, std::vector<uint8_t>(44, 255),
                             {{"abc", bytes(10)}, {"xyz", {}}, {"CAC", {0, 7}}}));
    in.push_back(make_packet(ID_A, 3, bytes(44, 1),
                             {{"big", bytes(300, 5, 3)}, {"abc", bytes(200)}, {"nul", {}}}, true));
    in.push_back(make_packet(ID_A, 0, bytes(44, 7), {{"q", {'\'', ')', ';', '-', '-', 0, '"'}}}));
    in.push_back(make_packet(ID_A, 4, bytes(44, 9), {}));
    // Times 1 to 4 all fall inside the query range 0..100 used below, so the packets come back in
    // the order they were added.
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(j_db_add(db_.get(), in[i].get(), static_cast<time_t>(i + 1)), 0) << i;
    db_.reset();
    open();
    j_query* q = j_db_query(db_.get(), 0, 100);
    ASSERT_NE(q, nullptr);
    for (const Packet& want : in) {
        Packet got(j_db_fetch(q, nullptr));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(content(got.get()), content(want.get()));
        EXPECT_EQ(got->j_flags & PKT_MAY_FRAG, want->j_flags & PKT_MAY_FRAG);
    }
    // After the last row, a fetch returns null.
    EXPECT_EQ(j_db_fetch(q, nullptr), nullptr);
    j_db_finalize(q);
}

// A query reads what was committed when it was made, in batches, while
// adds go on and other queries are open.
TEST_F(PgStore, QueryIsACursorOverWhatMatchedWhenItWasMade) {
    open();
    Fetched first_batch;
    for (int i = 0; i < 700; ++i) {
        // The sequence number is a byte, so it wraps. For example, i = 300 is stored as 300 & 0xff
        // = 44, which first_batch mirrors.
        ASSERT_EQ(add(static_cast<uint8_t>(i), 1000 + i), 0);
        first_batch.emplace_back(i & 0xff, 1000 + i);
    }
    j_query* q1 = j_db_query(db_.get(), EARLIEST, LATEST);
    ASSERT_NE(q1, nullptr);
    // One row is fetched first, so q1 is already being read when the next add commits.
    Packet p(j_db_fetch(q1, nullptr));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(add(1, 5000), 0); // committed at once, not part of q1
    j_query* q2 = j_db_query(db_.get(), EARLIEST, LATEST);
    ASSERT_NE(q2, nullptr);
    ASSERT_EQ(add(2, 6000), 0);
    Fetched rest = fetch_all(q1);
    // q1 gives the 699 remaining original rows and neither later add.
    EXPECT_EQ(rest, Fetched(first_batch.begin() + 1, first_batch.end()));
    j_db_finalize(q1);
    Fetched second = fetch_all(q2);
    // 701 is the 700 original rows plus the add at 5000 made before q2. The add at 6000 came after
    // q2 and is not part of it.
    ASSERT_EQ(second.size(), 701u);
    EXPECT_EQ(second.back(), (std::pair<int, time_t>{1, 5000}));
    j_db_finalize(q2);
    // Another process sees every add at once (each is committed).
    EXPECT_EQ(sql(name_, "SELECT count(*) FROM packets"), "702");
}

// Same per-test database as PgStore, with each filter chain case as a parameter.
class PgChain : public PgStore, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(PgChain, FilteredQueryGivesWhatTheChainMatches) {
    open();
    std::vector<Packet> packets = chain_packets();
    for (size_t i = 0; i < packets.size(); ++i)
        ASSERT_EQ(j_db_add(db_.get(), packets[i].get(), chain_time(i)), 0);
    // A positive number is a usable chain; the case's build step then fills it in.
    int chain = j_filter_create("case");
    ASSERT_GT(chain, 0);
    ASSERT_TRUE(GetParam().build(chain));
    // Each range is checked against chain_expected over the same packets: the whole range, then
    // the exclusive range 110..125.
    for (auto [start, stop] : {std::pair<time_t, time_t>{EARLIEST, LATEST}, {110, 125}})
        EXPECT_EQ(fetch_range(start, stop, chain), chain_expected(chain, packets, start, stop))
            << start << ".." << stop;
    j_filter_destroy(chain);
}

INSTANTIATE_TEST_SUITE_P(Pg, PgChain, ::testing::ValuesIn(chain_cases()),
                         [](const auto& info) { return param_name(info.index, info.param.name); });

// Sixteen processes open a store whose schema does not exist yet and add at
// once: one creates the schema, and nothing is lost or duplicated.
TEST_F(PgStore, SixteenWritersAtOnce) {
    // 16 writers times 40 packets gives 640 rows expected in the end.
    constexpr int WRITERS = 16;
    constexpr int EACH = 40;
    std::vector<pid_t> pids;
    for (int w = 0; w < WRITERS; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // Child process. Exit status 3 means the open failed and 4 means an add failed. _exit ends
        // the child without running the test framework's exit handlers.
        if (pid == 0) {
            j_db* db = j_db_open_paths(id().c_str(), lib_dir().c_str());
            int status = db ? 0 : 3;
            for (int i = 0; db && i < EACH && status == 0; ++i) {
                // The writer's number sits in the last source byte, so each row can be traced back
                // to (writer, sequence).
                std::vector<uint8_t> src = {1, 1, 1, 1, 0, 0, 0, static_cast<uint8_t>(w)};
                Packet p = make_packet(src, static_cast<uint8_t>(i), bytes(44), {{"abc", {}}});
                if (j_db_add(db, p.get(), 100 + i) != 0)
                    status = 4;
            }
            // Closing a null handle does nothing, so this is fine after a failed open.
            j_db_close(db);
            _exit(status);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    open();
    std::multiset<std::pair<int, int>> seen;
    j_query* q = j_db_query(db_.get(), EARLIEST, LATEST);
    while (Packet p{j_db_fetch(q, nullptr)})
        seen.emplace(p->j_src_id[7], p->j_seq);
    j_db_finalize(q);
    std::multiset<std::pair<int, int>> want;
    for (int w = 0; w < WRITERS; ++w)
        for (int i = 0; i < EACH; ++i)
            want.emplace(w, i);
    EXPECT_EQ(seen, want);
}

// The connection is re-established once when the server went away and came
// back between two adds; queries too.
TEST_F(PgStore, ServerRestartedBetweenTwoAdds) {
    open();
    ASSERT_EQ(add(1, 10), 0);
    // This fetch makes sure the connection has been used before the server goes away.
    EXPECT_EQ(fetch_range(EARLIEST, LATEST), (Fetched{{1, 10}}));
    {
        // The scope ends right after the stop, so the server is running again before the next add.
        ServerBack back;
        ASSERT_TRUE(server("server-stop"));
    }
    ASSERT_EQ(add(2, 20), 0);
    EXPECT_EQ(fetch_range(EARLIEST, LATEST), (Fetched{{1, 10}, {2, 20}}));
}

TEST_F(PgStore, ServerThatIsGone) {
    open();
    ASSERT_EQ(add(1, 10), 0);
    // Held to the end of the test, so the server stays down for the reopen attempt below and is
    // started again afterwards.
    ServerBack back;
    ASSERT_TRUE(server("server-stop"));
    {
        StderrCapture cap;
        EXPECT_EQ(add(2, 20), -1);
        EXPECT_EQ(j_db_query(db_.get(), EARLIEST, LATEST), nullptr);
        std::string messages = cap.text();
        EXPECT_NE(messages.find("libjorvaneldb: pgsql: add: "), std::string::npos) << messages;
        EXPECT_NE(messages.find("libjorvaneldb: pgsql: query: "), std::string::npos) << messages;
    }
    StderrCapture cap;
    errno = 0;
    // A fresh open with the server down must fail at connect, set errno to EINVAL and print the
    // front-end's message naming the id.
    EXPECT_EQ(j_db_open_paths(id().c_str(), lib_dir().c_str()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    std::string messages = cap.text();
    EXPECT_NE(messages.find("libjorvaneldb: pgsql: connect: "), std::string::npos) << messages;
    EXPECT_NE(messages.find("libjorvaneldb: Could not open database " + id() + "\n"),
              std::string::npos);
}

struct Login {
    const char* what;
    const char* password; // PGPASSWORD, or null for none
    bool in_id;           // the password written into the id instead
    bool opens;
    const char* message; // part of standard error when refused
};

void PrintTo(const Login& c, std::ostream* os) {
    *os << c.what;
}

class PgLogin : public PgStore, public ::testing::WithParamInterface<Login> {};

// TCP logins need the role's password, from libpq's usual sources only.
TEST_P(PgLogin, PasswordFromLibpqSourcesOnly) {
    // Roles belong to the whole cluster, unlike the per-test databases. So the role is made only
    // if an earlier row has not already made it.
    ASSERT_EQ(sql(name_, "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = "
                         "'gateway') THEN CREATE ROLE gateway LOGIN PASSWORD 'right-one'; END "
                         "IF; END $$"),
              "");
    // Lets gateway create the store's tables in this test's database.
    ASSERT_EQ(sql(name_, "GRANT ALL ON SCHEMA public TO gateway"), "");
    const Login& c = GetParam();
    // With in_id the password goes into the user part of the id, as in "gateway:right-one".
    std::string user = c.in_id ? std::string("gateway:") + c.password : "gateway";
    std::string tcp = "pgsql://" + user + "@127.0.0.1:" + env("PGPORT") + "/" + name_;
    std::string saved = env("PGPASSWORD");
    if (c.password && !c.in_id)
        setenv("PGPASSWORD", c.password, 1);
    else
        unsetenv("PGPASSWORD");
    StderrCapture cap;
    Db db(j_db_open_paths(tcp.c_str(), lib_dir().c_str()));
    std::string messages = cap.text();
    // PGPASSWORD is restored right after the open, before any check, so later tests see the value
    // they started with.
    if (saved.empty())
        unsetenv("PGPASSWORD");
    else
        setenv("PGPASSWORD", saved.c_str(), 1);
    EXPECT_EQ(db != nullptr, c.opens) << messages;
    if (!c.opens) {
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    } else {
        Packet p = make_packet(ID_A, 1, bytes(44), {{"abc", {1}}});
        // A successful open is also checked to accept a write as gateway.
        EXPECT_EQ(j_db_add(db.get(), p.get(), 1), 0);
    }
}

// The password written into the id is refused even though it is the right one.
INSTANTIATE_TEST_SUITE_P(Pg, PgLogin,
                         ::testing::Values(Login{"right password", "right-one", false, true, ""},
                                           Login{"wrong password", "wrong-one", false, false,
                                                 "password authentication failed"},
                                           Login{"no password", nullptr, false, false,
                                                 "libjorvaneldb: pgsql: connect"},
                                           Login{"password in the id", "right-one", true, false,
                                                 "must not carry a password"}),
                         [](const auto& info) { return param_name(info.index, info.param.what); });

struct Foreign {
    const char* what;
    const char* setup;
    const char* message;
};

void PrintTo(const Foreign& c, std::ostream* os) {
    *os << c.what;
}

class PgForeign : public PgStore, public ::testing::WithParamInterface<Foreign> {};

// A database that holds another application's table of the same name, or a
// newer schema, is refused and left exactly as it was.
TEST_P(PgForeign, RefusedWithoutChange) {
    // The setup runs in the test's database before any open, so the store finds it already there.
    ASSERT_EQ(sql(name_, GetParam().setup), "");
    // One string listing every public column with its type, used to show that the refused open
    // changed no table.
    const char* snapshot =
        "SELECT string_agg(table_name || '.' || column_name || ':' || data_type, ',' ORDER BY "
        "table_name, ordinal_position) FROM information_schema.columns WHERE table_schema = "
        "'public'";
    std::string before = sql(name_, snapshot);
    std::string rows = sql(name_, "SELECT count(*) FROM packets");
    const char* indexes = "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes "
                          "WHERE schemaname = 'public'";
    std::string indexes_before = sql(name_, indexes);
    StderrCapture cap;
    // The open must be refused with the row's message; after that, columns, row count and indexes
    // are compared with the copies taken before.
    EXPECT_EQ(j_db_open_paths(id().c_str(), lib_dir().c_str()), nullptr);
    std::string messages = cap.text();
    EXPECT_NE(messages.find(GetParam().message), std::string::npos) << messages;
    EXPECT_EQ(sql(name_, snapshot), before);
    EXPECT_EQ(sql(name_, "SELECT count(*) FROM packets"), rows);
    EXPECT_EQ(sql(name_, indexes), indexes_before);
}

INSTANTIATE_TEST_SUITE_P(
    Pg, PgForeign,
    ::testing::Values(
        Foreign{"unrelated packets table",
                "CREATE TABLE packets (name text, weight real); "
                "INSERT INTO packets VALUES ('parcel', 2.5)",
                "holds tables of another application (packets)"},
        Foreign{"newer schema version",
                "CREATE TABLE jorvanel_schema (version integer); "
                "INSERT INTO jorvanel_schema VALUES (2); CREATE TABLE packets (x integer)",
                "unknown schema version 2"},
        Foreign{"version without fitting tables",
                "CREATE TABLE jorvanel_schema (version integer); "
                "INSERT INTO jorvanel_schema VALUES (1); CREATE TABLE packets (x integer)",
                "tables do not fit this store"}),
    [](const auto& info) { return param_name(info.index, info.param.what); });

TEST_F(PgStore, BadIdsFailTheOpen) {
    // A port that is not a number, an unclosed address bracket, and an unknown option. Each must
    // fail with a back-end message, the front-end message and EINVAL.
    for (const char* bad :
         {"pgsql://host:notaport/db", "pgsql://[::1/db", "pgsql:///db?nosuch=1"}) {
        StderrCapture cap;
        errno = 0;
        EXPECT_EQ(j_db_open_paths(bad, lib_dir().c_str()), nullptr) << bad;
        EXPECT_EQ(errno, EINVAL);
        std::string messages = cap.text();
        EXPECT_NE(messages.find("libjorvaneldb: pgsql: "), std::string::npos) << messages;
        EXPECT_NE(messages.find(std::string("libjorvaneldb: Could not open database ") + bad),
                  std::string::npos);
    }
}

// Rows edited by hand (short or long byte strings, out-of-range numbers,
// long tuple data) are read within bounds.
TEST_F(PgStore, RowsEditedByHandAreReadWithinBounds) {
    open();
    ASSERT_EQ(add(1, 10), 0);
    ASSERT_EQ(add(2, 20), 0);
    // The first UPDATE changes seq 1 to 999, so the last UPDATE, which matches seq 2, reaches only
    // the other packet.
    ASSERT_EQ(sql(name_, "UPDATE packets SET src_id = '\\x0102', location = "
                         "decode(repeat('ab', 500), 'hex'), seq = 999 WHERE seq = 1;"
                         "UPDATE tuples SET type = 99999, data = decode(repeat('00', 300), 'hex') "
                         "WHERE position = 0 AND packet_id = (SELECT max(packet_id) FROM tuples);"
                         "UPDATE packets SET src_id = '' WHERE seq = 2"),
              "");
    j_query* q = j_db_query(db_.get(), 0, 100);
    ASSERT_NE(q, nullptr);
    Packet first(j_db_fetch(q, nullptr));
    ASSERT_NE(first, nullptr);
    // Only two source bytes are stored, so byte 0 holds 1 and the bytes after them are 0.
    EXPECT_EQ(first->j_src_id[0], 1);
    EXPECT_EQ(first->j_src_id[2], 0);
    // The 500 location bytes are read only as far as the 44-byte field, whose last byte is 0xab.
    EXPECT_EQ(first->j_location[43], 0xab);
    // 999 keeps only its low byte: 999 & 0xff = 231.
    EXPECT_EQ(first->j_seq, 999 & 0xff);
    Packet second(j_db_fetch(q, nullptr));
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->j_acl_count, 1u);
    // The 300-byte tuple comes back at its full length, even though the type was set out of range.
    EXPECT_EQ(j_acl_first(second.get())->acl_len, 300u);
    EXPECT_EQ(j_db_fetch(q, nullptr), nullptr);
    j_db_finalize(q);
}
