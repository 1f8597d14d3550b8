// SPDX-License-Identifier: MIT
// CSV back-end: the file written at close, compared byte for byte.
#include "test_db_support.h"

#include <ctime>

using namespace db_test;

namespace {

const std::vector<uint8_t> ID1 = {1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<uint8_t> ID2 = std::vector<uint8_t>(8, 200);
const std::string ID1_TEXT = "1.2.3.4.5.6.7.8";
const std::string ID2_TEXT = "200.200.200.200.200.200.200.200";

std::string location_text(const std::vector<uint8_t>& loc) {
    std::string s;
    for (size_t i = 0; i < loc.size(); ++i)
        s += (i ? "." : "") + std::to_string(loc[i]);
    return s;
}

struct Stored {
    Packet packet;
    time_t time;
};

class CsvStore : public ::testing::Test {
  protected:
    std::string path() const { return dir_.file("packets.csv"); }

    // Opens a store on the file, adds the packets (released right after the
    // add: the store keeps its own copies), closes it and returns the file.
    std::string write(std::vector<Stored> packets) {
        std::string id = "csv://" + path();
        j_db* db = j_db_open_paths(id.c_str(), lib_dir().c_str());
        EXPECT_NE(db, nullptr);
        if (!db)
            return {};
        for (Stored& s : packets) {
            EXPECT_EQ(j_db_add(db, s.packet.get(), s.time), 0);
            s.packet.reset();
        }
        j_db_close(db);
        return read_file(path());
    }

    TempDir dir_;
};

} // namespace

TEST_F(CsvStore, StoreWithoutPacketsWritesTheHeaderOnly) {
    EXPECT_EQ(write({}), "time;id;seq;location\n");
}

TEST_F(CsvStore, OnePacketLineHasTimeIdSeqLocationAndTupleColumns) {
    std::vector<uint8_t> loc = bytes(44);
    std::vector<Stored> in;
    in.push_back({make_packet(ID1, 7, loc, {{"abc", {1, 2}}, {"xyz", {}}}), 1577921400});
    EXPECT_EQ(write(std::move(in)), "time;id;seq;location;abc_pos;abc[0];abc[1];xyz_pos\n"
                                    "2020-1-1 24:30:0;" +
                                        ID1_TEXT + ";7;" + location_text(loc) + ";0;1;2;1\n");
}

// Types in order of first occurrence; columns as wide as the longest tuple of
// the type; only the first tuple of a type per packet; a type whose tuples
// hold one byte gets a bare column; missing types leave empty columns.
TEST_F(CsvStore, SeveralPacketsShareOneHeaderWrittenAtClose) {
    std::vector<uint8_t> loc1 = bytes(44);
    std::vector<uint8_t> loc2(44, 255);
    std::vector<Stored> in;
    in.push_back({make_packet(ID1, 0, loc1, {{"abc", {1, 2}}, {"xyz", {}}}), 0});
    in.push_back(
        {make_packet(ID2, 255, loc2, {{"one", {9}}, {"abc", {3, 4, 5}}, {"abc", {6}}}), 946684799});
    in.push_back({make_packet(ID1, 7, loc1, {{"xyz", {7, 8}}}), 951782459});
    std::string header = "time;id;seq;location;abc_pos;abc[0];abc[1];abc[2];xyz_pos;xyz[0];"
                         "xyz[1];one_pos;one\n";
    std::string l1 = "1970-1-1 1:0:0;" + ID1_TEXT + ";0;" + location_text(loc1) + ";0;1;2;;1;;;;\n";
    std::string l2 =
        "1999-12-31 24:59:59;" + ID2_TEXT + ";255;" + location_text(loc2) + ";1;3;4;5;;;;0;9\n";
    std::string l3 =
        "2000-2-29 1:0:59;" + ID1_TEXT + ";7;" + location_text(loc1) + ";;;;;0;7;8;;\n";
    EXPECT_EQ(write(std::move(in)), header + l1 + l2 + l3);
}

TEST_F(CsvStore, TimeColumnIsUtcWhateverTheLocalZone) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "Pacific/Kiritimati", 1);
    tzset();
    std::vector<Stored> in;
    in.push_back({make_packet(ID1, 1, bytes(44), {{"abc", {}}}), 1577921400});
    std::string file = write(std::move(in));
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(file.substr(file.find('\n') + 1, 17), "2020-1-1 24:30:0;");
}

// A tuple of a packet that may be fragmented can be longer than 255 bytes:
// every byte gets its column.
TEST_F(CsvStore, LongTupleKeepsEveryByte) {
    std::vector<uint8_t> data = bytes(300, 0, 7);
    std::vector<Stored> in;
    in.push_back({make_packet(ID1, 3, bytes(44), {{"big", data}, {"abc", {1}}}, true), 60});
    std::string header = "time;id;seq;location;big_pos";
    std::string line = "1970-1-1 1:1:0;" + ID1_TEXT + ";3;" + location_text(bytes(44)) + ";0";
    for (size_t i = 0; i < data.size(); ++i) {
        header += ";big[" + std::to_string(i) + "]";
        line += ";" + std::to_string(data[i]);
    }
    header += ";abc_pos;abc\n";
    line += ";1;1\n";
    EXPECT_EQ(write(std::move(in)), header + line);
}

TEST_F(CsvStore, FileThatCannotBeCreatedIsReportedAtClose) {
    std::string id = "csv://" + dir_.file("missing-dir/packets.csv");
    j_db* db = j_db_open_paths(id.c_str(), lib_dir().c_str());
    ASSERT_NE(db, nullptr);
    Packet p = make_packet(ID1, 1, bytes(44), {{"abc", {1}}});
    EXPECT_EQ(j_db_add(db, p.get(), 1), 0);
    StderrCapture cap;
    j_db_close(db);
    EXPECT_EQ(cap.text(), "csv open: No such file or directory\n");
}

TEST_F(CsvStore, OffersNoQueries) {
    std::string id = "csv://" + path();
    Db db(j_db_open_paths(id.c_str(), lib_dir().c_str()));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(j_db_query(db.get(), 0, 100), nullptr);
    EXPECT_EQ(j_db_query_filtered(db.get(), 1, 0, 100), nullptr);
    EXPECT_EQ(j_db_fetch(nullptr, nullptr), nullptr);
    EXPECT_EQ(j_db_add(db.get(), nullptr, 1), -1);
}

TEST_F(CsvStore, NothingIsWrittenBeforeClose) {
    std::string id = "csv://" + path();
    j_db* db = j_db_open_paths(id.c_str(), lib_dir().c_str());
    ASSERT_NE(db, nullptr);
    Packet p = make_packet(ID1, 1, bytes(44), {{"abc", {1}}});
    EXPECT_EQ(j_db_add(db, p.get(), 1), 0);
    EXPECT_EQ(access(path().c_str(), F_OK), -1);
    j_db_close(db);
    EXPECT_EQ(access(path().c_str(), F_OK), 0);
}
