// SPDX-License-Identifier: MIT
// -F store:DBID: every packet added to a store opened with j_db_open (any
// back-end). A failing add is counted; each distinct error is reported once
// on standard error, so a full disk does not flood the log, and the gateway
// goes on.
#include <cerrno>
#include <cstring>
#include <set>

#include <libjorvanel/db.h>
#include <libjorvanel/util.h>

#include "output.h"

namespace jorvanel::listen {
namespace {

class StoreOutput final : public Output {
  public:
    StoreOutput(std::string spec, j_db* db) : Output(std::move(spec)), db_(db) {}
    ~StoreOutput() override { j_db_close(db_); }
    StoreOutput(const StoreOutput&) = delete;
    StoreOutput& operator=(const StoreOutput&) = delete;

    void write(const Received& r) override {
        errno = 0;
        // The store keeps a copy; the packet stays the gateway's.
        if (j_db_add(db_, const_cast<j_packet*>(r.packet()), r.when().tv_sec) == 0) {
            ++counters_.written;
            return;
        }
        ++counters_.failed;
        const int err = errno;
        if (reported_.insert(err).second)
            std::fprintf(stderr, "jorvanel_listen: %s: a packet could not be added: %s\n",
                         spec_.c_str(), err != 0 ? j_util_strerr(err) : "the store refused it");
    }

  private:
    j_db* db_;
    std::set<int> reported_;
};

} // namespace

std::unique_ptr<Output> make_store_output(std::string_view spec, std::string_view arg,
                                          const OutputContext&, std::string& error) {
    const std::string dbid(arg);
    j_db* db = dbid.empty() ? nullptr : j_db_open(dbid.c_str());
    if (db == nullptr) {
        error = "cannot open the store " + dbid +
                ": give a database id such as sqlite:///var/lib/jorvanel/packets.db or "
                "csv:///var/log/jorvanel/packets.csv, in a directory the gateway may write";
        return nullptr;
    }
    return std::make_unique<StoreOutput>(std::string(spec), db);
}

} // namespace jorvanel::listen
