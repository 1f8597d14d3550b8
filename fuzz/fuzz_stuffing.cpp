// Byte unstuffing of arbitrary streams into rooms of any size, and the
// stuff-then-unstuff round trip, which must give back its input.
#include <libjorvanel/util.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t room = data[0];
    std::vector<uint8_t> out(room > 0 ? room : 1);
    j_util_unescape(out.data(), data + 1, size - 1, room);

    std::vector<uint8_t> framed(2 * size + 2);
    const size_t framed_len = j_util_escape(framed.data(), data, size, framed.size());
    if (framed_len > framed.size())
        std::abort();
    std::vector<uint8_t> back(size);
    const ssize_t n = j_util_unescape(back.data(), framed.data(), framed_len, back.size());
    if (n != static_cast<ssize_t>(size) || std::memcmp(back.data(), data, size) != 0)
        std::abort();
    return 0;
}
