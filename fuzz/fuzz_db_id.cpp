// Database ids and search lists: the front-end either opens a store through a
// plug-in of our own build or refuses, and never writes past its buffers.
#include <libjorvanel/db.h>

#include <string>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    jorvanel_fuzz::Input in(data, size);
    const std::string id = in.text();
    // Back-ends that write files take their path from the id; keep the fuzzer
    // away from them so that it cannot write anywhere on the machine.
    if (id.find("csv") != std::string::npos || id.find("sqlite") != std::string::npos)
        return 0;
    std::string search = in.text();
    // Half of the runs put the build's plug-in directory into the list so that
    // real plug-ins are found, loaded and handed the argument.
    if (in.byte() & 1)
        search += std::string(";") + JORVANEL_PLUGIN_DIR;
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
