/*
 * Appends MessagePack type bytes and big-endian payloads to one buffer, each call returning the
 * object for chaining. Containers get only a header: the caller must append the `n` elements, or
 * `n` key and value pairs, itself.
 */
#include "msgpack_writer.hpp"

#include "hex.hpp"

#include <cstring>
#include <stdexcept>

namespace quandrel::test {

Pack& Pack::byte(std::uint8_t b) {
    out_.push_back(b);
    return *this;
}

Pack& Pack::big_endian(std::uint64_t v, int bytes) {
    // Highest byte first: 0x0102 in 2 bytes gives 01 02.
    for (int i = bytes - 1; i >= 0; --i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
}

Pack& Pack::map(std::size_t n) {
    // 3 entries give 83; 16 give de 00 10. The long form holds at most 65535.
    if (n < 16) return byte(static_cast<std::uint8_t>(0x80 | n));
    return byte(0xde).big_endian(n, 2);
}

Pack& Pack::array(std::size_t n) {
    if (n < 16) return byte(static_cast<std::uint8_t>(0x90 | n));
    return byte(0xdc).big_endian(n, 2);
}

Pack& Pack::str(std::string_view s) {
    // 255 bytes still fit the one-byte length, d9 ff; 256 give db 00 00 01 00.
    if (s.size() > 255) {
        byte(0xdb).big_endian(s.size(), 4);
    } else {
        byte(0xd9).byte(static_cast<std::uint8_t>(s.size()));
    }
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
}

Pack& Pack::uint(std::uint64_t v) { return byte(0xcf).big_endian(v, 8); }

Pack& Pack::f64(double d) {
    std::uint64_t v;
    // Copies the bit pattern, not the numeric value.
    std::memcpy(&v, &d, sizeof v);
    return byte(0xcb).big_endian(v, 8);
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    std::string error;
    if (!parse_hex(hex, out, error)) throw std::invalid_argument(error);
    return out;
}

}  // namespace quandrel::test
