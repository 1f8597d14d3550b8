// SPDX-License-Identifier: MIT
// -F kv and -F json: one line per packet on standard output, readable
// key=value text or a JSON object (JSON Lines).
#include "format.h"
#include "output.h"

namespace jorvanel::listen {
namespace {

// Writes the line `format` makes of each packet; the two outputs differ
// only in that function.
class LineOutput final : public Output {
  public:
    using Format = std::string (*)(const Received&);

    LineOutput(std::string spec, std::FILE* out, Format format)
        : Output(std::move(spec)), out_(out), format_(format) {}

    void write(const Received& r) override {
        if (std::fprintf(out_, "%s\n", format_(r).c_str()) < 0)
            ++counters_.failed;
        else
            ++counters_.written;
    }

  private:
    std::FILE* out_;
    Format format_;
};

std::unique_ptr<Output> make_line_output(std::string_view spec, std::string_view arg,
                                         const OutputContext& ctx, std::string& error,
                                         LineOutput::Format format) {
    if (!arg.empty()) {
        error = "-F " + std::string(spec) + " takes no argument";
        return nullptr;
    }
    return std::make_unique<LineOutput>(std::string(spec), ctx.out, format);
}

} // namespace

std::unique_ptr<Output> make_kv_output(std::string_view spec, std::string_view arg,
                                       const OutputContext& ctx, std::string& error) {
    return make_line_output(spec, arg, ctx, error, [](const Received& r) {
        return packet_kv(r.packet(), r.when(), r.file());
    });
}

std::unique_ptr<Output> make_json_output(std::string_view spec, std::string_view arg,
                                         const OutputContext& ctx, std::string& error) {
    return make_line_output(spec, arg, ctx, error, [](const Received& r) { return r.json(); });
}

} // namespace jorvanel::listen
