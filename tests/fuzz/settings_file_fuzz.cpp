// libFuzzer target for the settings file reader and writer (built and run by scripts/fuzz).
// Besides memory and undefined-behaviour errors it checks, on every input:
//   - read: whatever SavedSettings::parse accepts, its to_file_text() parses back to the same
//     settings, and writing those again gives the same text;
//   - write: the input cut into five values (at 0x1f bytes; 0x1e alone marks an absent value)
//     is written with to_file_text() and must read back unchanged whenever every value is valid
//     UTF-8 (the file is UTF-8 text, so only such values can be stored).
#include "settings.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using quandrel::app::SavedSettings;

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1, cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3, cp = c & 0x07u;
        } else {
            return false;
        }
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3Fu);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// The file layout: seven lines, the member lines indented by two spaces, no final newline.
bool has_file_layout(const std::string& text) {
    if (text.size() < 4 || text.compare(0, 2, "{\n") != 0 || text.compare(text.size() - 2, 2, "\n}") != 0) {
        return false;
    }
    std::size_t lines = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        ++lines;
        if (i + 1 < text.size() - 1 && text.compare(i + 1, 3, "  \"") != 0) return false;
    }
    return lines == 7;
}

void check_round_trip(const SavedSettings& s) {
    const std::string text = s.to_file_text();
    if (!has_file_layout(text)) std::abort();
    const std::optional<SavedSettings> back = SavedSettings::parse(text);
    if (!back || !(*back == s)) std::abort();
    if (back->to_file_text() != text) std::abort();
}

std::optional<std::string> value_of(std::string_view part) {
    if (part == "\x1e") return std::nullopt;
    return std::string(part);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    if (const auto parsed = SavedSettings::parse(in)) check_round_trip(*parsed);

    std::optional<std::string> values[5];
    std::size_t start = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        const std::size_t end = i < 4 ? std::min(in.find('\x1f', start), in.size()) : in.size();
        values[i] = value_of(in.substr(start, end - start));
        if (values[i] && !valid_utf8(*values[i])) return 0;
        start = std::min(end + 1, in.size());
    }
    check_round_trip(SavedSettings{values[0], values[1], values[2], values[3], values[4]});
    return 0;
}
