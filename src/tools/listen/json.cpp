// SPDX-License-Identifier: MIT
// -F json: JSON Lines on standard output, one object per packet.
#include "output.h"

namespace jorvanel::listen {
namespace {

// Writes each packet as one line holding the shared JSON object the Received supplies, on the
// stream it was given; a negative fprintf result counts the packet as failed, any other as
// written.
class JsonOutput final : public Output {
  public:
    JsonOutput(std::string spec, std::FILE* out) : Output(std::move(spec)), out_(out) {}

    void write(const Received& r) override {
        if (std::fprintf(out_, "%s\n", r.json().c_str()) < 0)
            ++counters_.failed;
        else
            ++counters_.written;
    }

  private:
    std::FILE* out_;
};

} // namespace

// -F json takes no argument: with one it sets the message and returns null, and the caller ends
// start-up.
std::unique_ptr<Output> make_json_output(std::string_view spec, std::string_view arg,
                                         const OutputContext& ctx, std::string& error) {
    if (!arg.empty()) {
        error = "-F json takes no argument";
        return nullptr;
    }
    return std::make_unique<JsonOutput>(std::string(spec), ctx.out);
}

} // namespace jorvanel::listen
