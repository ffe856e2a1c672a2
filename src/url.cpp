/*
 * Puts a key into a URL's query and masks it again, with no state shared between calls. Encoding
 * turns any "&", ";" or "#" inside the key into an escape, so the masking code, which splits the
 * query at those bytes, sees the whole key as one value.
 */
#include "url.hpp"

namespace quandrel {

std::string percent_encode_query_value(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (const char ch : value) {
        // Where char is signed, a byte above 0x7F would be negative, and c >> 4 would index before
        // the table.
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            // High half first: "/" is 0x2F, so it becomes "%2F".
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string append_api_key(std::string_view url, std::string_view key) {
    std::string out(url);
    out += url.find('?') == std::string_view::npos ? '?' : '&';
    out += "api_key=";
    out += percent_encode_query_value(key);
    return out;
}

namespace {

// The parameter name as a server reads it: "%XX" escapes and "+" decoded.
std::string decode_name(std::string_view name) {
    auto hex_value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // An escape needs two hex digits inside the name; otherwise its "%" stays literal.
        // "api%5Fkey" gives 5 * 16 + 15 = 95, which is "_".
        if (name[i] == '%' && i + 2 < name.size() && hex_value(name[i + 1]) >= 0 &&
            hex_value(name[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2]));
            i += 2;
        } else {
            out += name[i] == '+' ? ' ' : name[i];
        }
    }
    return out;
}

}  // namespace

std::string mask_api_key(std::string_view url) {
    const auto query = url.find('?');
    if (query == std::string_view::npos) return std::string(url);
    // The query runs to the fragment, if any; parameters are separated by "&" (or ";").
    auto end = url.find('#', query);
    if (end == std::string_view::npos) end = url.size();

    std::string out(url.substr(0, query + 1));
    std::size_t pos = query + 1;
    while (pos <= end) {
        std::size_t next = pos;
        while (next < end && url[next] != '&' && url[next] != ';') ++next;
        const std::string_view param = url.substr(pos, next - pos);
        const auto eq = param.find('=');
        // The decoded name serves only the comparison; the output keeps the original spelling, so
        // "api%5Fkey=abc" becomes "api%5Fkey=***". A parameter without "=" is copied whole.
        if (eq != std::string_view::npos && decode_name(param.substr(0, eq)) == "api_key") {
            out += param.substr(0, eq);
            out += "=***";
        } else {
            out += param;
        }
        // Keeps whichever separator was used; at the end of the query there is none to copy.
        if (next < end) out += url[next];
        pos = next + 1;
    }
    out += url.substr(end);
    return out;
}

}  // namespace quandrel
