// SPDX-License-Identifier: MIT
// CSV back-end: the file written at close, compared byte for byte.
#include "test_db_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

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
    EXPECT_EQ(errno, ENOENT);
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

namespace {

const char EARLIER[] = "time;id;seq;location\n";

// Names in the directory other than . and ..
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

void write_plain(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// A store on path holding n packets of three tuples each; not yet closed.
j_db* filled_store(const std::string& path, int n) {
    std::string id = "csv://" + path;
    j_db* db = j_db_open_paths(id.c_str(), lib_dir().c_str());
    if (!db)
        return nullptr;
    for (int i = 0; i < n; ++i) {
        Packet p = make_packet(ID1, static_cast<uint8_t>(i), bytes(44, static_cast<uint8_t>(i)),
                               {{"tmp", bytes(4, static_cast<uint8_t>(i))},
                                {"hum", bytes(2)},
                                {"gps", bytes(8, 100)}});
        if (j_db_add(db, p.get(), i) != 0) {
            j_db_close(db);
            return nullptr;
        }
    }
    return db;
}

struct Planted {
    const char* what;
    int err; // errno the close leaves
    void (*plant)(const std::string& path, const std::string& dir);
};

void PrintTo(const Planted& c, std::ostream* os) {
    *os << c.what;
}

class CsvPlanted : public CsvStore, public ::testing::WithParamInterface<Planted> {};

} // namespace

// Nothing but a regular file is replaced: the close neither follows a link
// (the link's target keeps its content), nor blocks on a FIFO, nor touches a
// directory or device; it reports the refusal and leaves errno set.
TEST_P(CsvPlanted, NonRegularFileAtThePathIsLeftAlone) {
    GetParam().plant(path(), dir_.path());
    struct stat before;
    ASSERT_EQ(lstat(path().c_str(), &before), 0);
    j_db* db = filled_store(path(), 3);
    ASSERT_NE(db, nullptr);
    StderrCapture cap;
    errno = 0;
    j_db_close(db);
    int err = errno;
    EXPECT_EQ(cap.text(), std::string("csv open: ") + std::strerror(GetParam().err) + "\n");
    EXPECT_EQ(err, GetParam().err);
    struct stat after;
    ASSERT_EQ(lstat(path().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(dir_.file("target")), EARLIER);
    // No temporary file is left behind.
    for (const std::string& name : entries(dir_.path()))
        EXPECT_EQ(name.find(".packets.csv."), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Csv, CsvPlanted,
    ::testing::Values(Planted{"symlink to a file", ELOOP,
                              [](const std::string& path, const std::string& dir) {
                                  write_plain(dir + "/target", EARLIER);
                                  ASSERT_EQ(symlink((dir + "/target").c_str(), path.c_str()), 0);
                              }},
                      Planted{"dangling symlink", ELOOP,
                              [](const std::string& path, const std::string& dir) {
                                  ASSERT_EQ(symlink((dir + "/nowhere").c_str(), path.c_str()), 0);
                                  write_plain(dir + "/target", EARLIER);
                              }},
                      Planted{"fifo", EINVAL,
                              [](const std::string& path, const std::string& dir) {
                                  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
                                  write_plain(dir + "/target", EARLIER);
                              }},
                      Planted{"directory", EISDIR,
                              [](const std::string& path, const std::string& dir) {
                                  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
                                  write_plain(dir + "/target", EARLIER);
                              }}),
    [](const auto& info) { return param_name(info.index, info.param.what); });

TEST_F(CsvStore, FileModeIs0644WhateverTheUmask) {
    for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{022}}) {
        unlink(path().c_str());
        mode_t old = umask(mask);
        j_db* db = filled_store(path(), 1);
        ASSERT_NE(db, nullptr);
        j_db_close(db);
        umask(old);
        struct stat st;
        ASSERT_EQ(stat(path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << "umask " << mask;
    }
}

// A full disk: the close reports the system's reason and leaves errno set,
// and the earlier file stays whole (never a file cut in a line). The disk is
// a 64 KiB tmpfs mounted over the test's directory in a mount namespace of a
// child process.
TEST_F(CsvStore, FullDiskKeepsTheEarlierFileAndSaysWhy) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        auto say = [&](const std::string& text) {
            (void)!::write(pipefd[1], text.data(), text.size());
        };
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
            say(std::string("SKIP cannot mount a small tmpfs: ") + std::strerror(errno));
            _exit(0);
        }
        FILE* f = std::fopen(path().c_str(), "w");
        std::fputs(EARLIER, f);
        std::fclose(f);
        j_db* db = filled_store(path(), 5000);
        if (!db) {
            say("store not filled;");
            _exit(1);
        }
        StderrCapture cap;
        errno = 0;
        j_db_close(db);
        int err = errno;
        std::string text = cap.text();
        if (err != ENOSPC)
            say("errno " + std::to_string(err) + ";");
        if (text != "csv write: " + std::string(std::strerror(ENOSPC)) + "\n")
            say("stderr [" + text + "];");
        if (read_file(path()) != EARLIER)
            say("earlier file changed;");
        if (entries(dir_.path()).size() != 1)
            say("temporary file left;");
        _exit(0);
    }
    close(pipefd[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0)
        report.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (report.rfind("SKIP", 0) == 0)
        GTEST_SKIP() << report;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(report, "");
}

// A kill -9 while close writes leaves the earlier complete file at the path
// (the new one is only renamed over it once complete).
TEST_F(CsvStore, KillDuringCloseKeepsTheEarlierFile) {
    constexpr int LONG_PACKETS = 2000;
    write_plain(path(), EARLIER);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Few adds (quick also under the sanitizers), many columns: a 1500
        // byte tuple is 1500 columns, so close writes about 10 MB.
        std::string id = "csv://" + path();
        j_db* db = j_db_open_paths(id.c_str(), lib_dir().c_str());
        for (int i = 0; db && i < LONG_PACKETS; ++i) {
            Packet p = make_packet(ID1, static_cast<uint8_t>(i), bytes(44),
                                   {{"big", bytes(1500, static_cast<uint8_t>(i))}}, true);
            j_db_add(db, p.get(), i);
        }
        j_db_close(db);
        _exit(0);
    }
    // Wait until the temporary file has data, then kill the writer.
    bool seen = false;
    time_t deadline = std::time(nullptr) + 90;
    while (!seen && std::time(nullptr) < deadline) {
        for (const std::string& name : entries(dir_.path())) {
            struct stat st;
            if (name.rfind(".packets.csv.", 0) == 0 && stat(dir_.file(name).c_str(), &st) == 0 &&
                st.st_size > 0)
                seen = true;
        }
        if (!seen)
            usleep(500);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(seen);
    std::string file = read_file(path());
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(file, EARLIER);
    } else {
        // The writer finished before the kill: the new file is whole.
        EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), LONG_PACKETS + 1);
    }
}
