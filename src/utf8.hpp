#pragma once
// Well-formed UTF-8 (RFC 3629): shortest forms only, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quandrel {

[[nodiscard]] inline bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07u;
        } else {
            return false;
        }
        // The last continuation byte sits at i + n, so it must lie below the size before the loop
        // reads it.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3Fu);
        }
        // C0 80 has a valid bit pattern but yields 0, below 0x80, so it is refused as overlong.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// The length of the longest prefix of `text` of at most `max` bytes that ends on a UTF-8
// character boundary (a text that is not UTF-8 is cut at `max`).
[[nodiscard]] inline std::size_t utf8_prefix_length(std::string_view text, std::size_t max) noexcept {
    if (text.size() <= max) return text.size();
    std::size_t n = max;
    // Back over continuation bytes to the start of the character that crosses the bound; at
    // most three of them belong to one character.
    for (std::size_t back = 0; n > 0 && back < 4; ++back) {
        if ((static_cast<unsigned char>(text[n]) & 0xC0) != 0x80) return n;
        --n;
    }
    return max;  // not UTF-8 here: a plain cut
}

}  // namespace quandrel
