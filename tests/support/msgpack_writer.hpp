// MessagePack written by hand, for envelopes the program itself never encodes: the tests'
// relays and the benchmarks build their input with it. Each call appends one value in the
// encoding named here (strings as str 8, or str 32 past 255 bytes; unsigned integers as uint 64;
// doubles as float 64), so a test knows the exact bytes it sends; or bytes given in hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel::test {

class Pack {
public:
    // A map or array header: the fix form below 16 entries, the 16-bit form from there.
    Pack& map(std::size_t n);
    Pack& array(std::size_t n);
    Pack& str(std::string_view s);
    Pack& uint(std::uint64_t v);
    Pack& f64(double d);

    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return out_; }
    [[nodiscard]] std::string text() const { return {out_.begin(), out_.end()}; }

private:
    Pack& byte(std::uint8_t b);
    Pack& big_endian(std::uint64_t v, int bytes);
    std::vector<std::uint8_t> out_;
};

// The bytes written in `hex` (white space ignored); throws std::invalid_argument on anything else.
[[nodiscard]] std::vector<std::uint8_t> from_hex(std::string_view hex);

}  // namespace quandrel::test
