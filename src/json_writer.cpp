/*
 * Appends doubles and strings to the caller's buffer as JSON text. The text goes in behind what
 * the buffer already holds, so the caller places separators and clears it.
 */
#include "json_writer.hpp"

#include <charconv>
#include <cmath>

namespace quandrel::json {

void append_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;  // 32 bytes always hold the shortest form of a double
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    // Shortest output of 1.0 is "1", which becomes "1.0"; "0.5" and "1e+30" already carry a mark
    // and stay as they are.
    if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

void append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Start of the stretch not yet copied. Plain bytes are appended in one go when an escape or
    // the end comes.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

}  // namespace quandrel::json
