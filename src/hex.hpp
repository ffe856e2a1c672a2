// Bytes written as hex digits, as people paste envelopes: white space between digits ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel {

// The white space that hex text may carry between digits.
[[nodiscard]] constexpr bool is_hex_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Fills `out` (cleared first) from the hex digits of `text`, either case; false with the
// reason in `error` on any other character or an odd number of digits.
[[nodiscard]] bool parse_hex(std::string_view text, std::vector<std::uint8_t>& out, std::string& error);

}  // namespace quandrel
