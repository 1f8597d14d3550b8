// SPDX-License-Identifier: MIT
// Splits a fuzzer's input into pieces: NUL-terminated texts, then the rest.
// FUZZ_CHECK stops the run on a broken property and names it.
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace jorvanel_fuzz {

// The fuzzer may close the program's standard error; the sanitizers' report
// channel stays open, so the failed property is named there.
[[noreturn]] inline void check_failed(const char* what) {
    __sanitizer_report_error_summary(what);
    std::abort();
}

#define FUZZ_STRINGIFY2(x) #x
#define FUZZ_STRINGIFY(x) FUZZ_STRINGIFY2(x)
#define FUZZ_CHECK(cond)                                                                           \
    ((cond) ? static_cast<void>(0)                                                                 \
            : ::jorvanel_fuzz::check_failed("property broken at " __FILE__                         \
                                            ":" FUZZ_STRINGIFY(__LINE__) ": " #cond))

class Input {
  public:
    Input(const uint8_t* data, size_t size) : rest_(data, size) {}

    // The bytes up to the next NUL (or to the end) as a terminated text.
    std::string text() {
        size_t n = 0;
        while (n < rest_.size() && rest_[n] != 0)
            ++n;
        std::string out(reinterpret_cast<const char*>(rest_.data()), n);
        rest_ = rest_.subspan(n < rest_.size() ? n + 1 : n);
        return out;
    }

    uint8_t byte() {
        if (rest_.empty())
            return 0;
        const uint8_t b = rest_[0];
        rest_ = rest_.subspan(1);
        return b;
    }

    std::span<const uint8_t> rest() const { return rest_; }

  private:
    std::span<const uint8_t> rest_;
};

} // namespace jorvanel_fuzz
