/*
 * Turns pasted hex text into bytes in one pass, pairing digits across white space, and stops at
 * the first bad character with its column.
 */
#include "hex.hpp"

#include <cstdio>

namespace quandrel {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool parse_hex(std::string_view text, std::vector<std::uint8_t>& out, std::string& error) {
    out.clear();
    // The first digit of an unfinished pair, or -1: for `4 1`, 4 waits here across the space, then
    // 4 << 4 | 1 pushes 0x41.
    int high = -1;
    std::size_t column = 0;
    for (char c : text) {
        // Counted from 1, white space included, so the column fits the text as pasted.
        ++column;
        if (is_hex_space(c)) continue;
        const int v = hex_value(c);
        if (v < 0) {
            // Without the unsigned step a byte above 0x7f could print sign-extended.
            const auto u = static_cast<unsigned char>(c);
            char shown[8];
            if (u >= 0x20 && u < 0x7f) {
                std::snprintf(shown, sizeof shown, "'%c'", c);
            } else {
                std::snprintf(shown, sizeof shown, "0x%02x", u);
            }
            error = std::string("invalid hex: unexpected character ") + shown + " at column " + std::to_string(column);
            return false;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) {
        error = "invalid hex: odd number of digits";
        return false;
    }
    return true;
}

}  // namespace quandrel
