// Splits a fuzzer's input into pieces: NUL-terminated texts, then the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace jorvanel_fuzz {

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
