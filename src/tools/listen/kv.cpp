// SPDX-License-Identifier: MIT
// -F kv: one readable line per packet on standard output.
#include "format.h"
#include "output.h"

namespace jorvanel::listen {
namespace {

// Writes the readable key=value line of each packet on the stream it was given, one packet per
// line.
class KvOutput final : public Output {
  public:
    KvOutput(std::string spec, std::FILE* out) : Output(std::move(spec)), out_(out) {}

    void write(const Received& r) override {
        // The line is built from the packet, its receive time and the name of the file its data
        // were kept in, when there is one.
        const std::string line = packet_kv(r.packet(), r.when(), r.file());
        if (std::fprintf(out_, "%s\n", line.c_str()) < 0)
            ++counters_.failed;
        else
            ++counters_.written;
    }

  private:
    std::FILE* out_;
};

} // namespace

// -F kv takes no argument: with one it sets the message and returns null instead of an output.
std::unique_ptr<Output> make_kv_output(std::string_view spec, std::string_view arg,
                                       const OutputContext& ctx, std::string& error) {
    if (!arg.empty()) {
        error = "-F kv takes no argument";
        return nullptr;
    }
    return std::make_unique<KvOutput>(std::string(spec), ctx.out);
}

} // namespace jorvanel::listen
