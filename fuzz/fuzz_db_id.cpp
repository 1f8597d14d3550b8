// SPDX-License-Identifier: MIT
// Database ids and search lists: the front-end either opens a store through a
// plug-in or refuses, and never writes past its buffers.
//
// The target keeps a plug-in directory of its own, made at start in a fresh
// temporary directory: the in-memory back-end, a plug-in file under a name
// whose entry points it lacks, an empty file and a text file, each named as
// a plug-in. Half of the runs add that directory to the fuzzed search list.
#include <libjorvanel/db.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"

namespace {

std::string plugin_dir;

void remove_plugin_dir() {
    for (const char* name : {"libjorvaneldb_dummy.so", "libjorvaneldb_nosyms.so",
                             "libjorvaneldb_empty.so", "libjorvaneldb_text.so"})
        unlink((plugin_dir + "/" + name).c_str());
    rmdir(plugin_dir.c_str());
}

void make_plugin_dir() {
    char tmpl[] = "/tmp/jorvanel-fuzz-db-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    plugin_dir = tmpl;
    const std::string built = JORVANEL_PLUGIN_DIR;
    // The in-memory back-end under its own name, and a real plug-in under a
    // name whose seven entry points it does not have.
    if (symlink((built + "/libjorvaneldb_dummy.so").c_str(),
                (plugin_dir + "/libjorvaneldb_dummy.so").c_str()) != 0 ||
        symlink((built + "/libjorvaneldb_dummy.so").c_str(),
                (plugin_dir + "/libjorvaneldb_nosyms.so").c_str()) != 0) {
        std::perror("symlink");
        std::abort();
    }
    if (std::FILE* f = std::fopen((plugin_dir + "/libjorvaneldb_empty.so").c_str(), "w"))
        std::fclose(f);
    if (std::FILE* f = std::fopen((plugin_dir + "/libjorvaneldb_text.so").c_str(), "w")) {
        std::fputs("not a shared object\n", f);
        std::fclose(f);
    }
    std::atexit(remove_plugin_dir);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_plugin_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    jorvanel_fuzz::Input in(data, size);
    const std::string id = in.text();
    // Back-ends that write files take their path from the id; keep the fuzzer
    // away from them so that it cannot write anywhere on the machine.
    if (id.find("csv") != std::string::npos || id.find("sqlite") != std::string::npos)
        return 0;
    std::string search = in.text();
    if (in.byte() & 1)
        search += ";" + plugin_dir;
    j_db* db = j_db_open_paths(id.c_str(), search.c_str());
    if (db != nullptr) {
        j_query* q = j_db_query(db, 0, 0x7fffffff);
        if (q != nullptr) {
            time_t t;
            j_packet* p = j_db_fetch(q, &t);
            if (p != nullptr)
                j_pkt_free(p);
            j_db_finalize(q);
        }
        j_db_close(db);
    }
    return 0;
}
