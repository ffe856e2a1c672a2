/*
 * Builds and inspects relay URLs as plain text: it adds an API key to the query, hides credentials
 * for display, and decides whether a URL would carry the key unencrypted. The functions share no
 * state and slice the string by position, without checking that it is a well-formed URL. Masking
 * and host extraction both locate the authority through one helper, so they agree on where it
 * ends. The clear-text warning builds on host extraction, which gives the loopback test a
 * lower-case name without port or brackets.
 */
#include "url.hpp"

#include "log.hpp"

#include <cctype>
#include <utility>

namespace quandrel {

// Works byte by byte, so a UTF-8 character becomes several escapes; "a b/" gives "a%20b%2F".
std::string percent_encode_query_value(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (const char ch : value) {
        // A plain char may be negative for bytes from 0x80 up, and the shift below would then
        // index outside `hex`.
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string append_api_key(std::string_view url, std::string_view key) {
    std::string out(url);
    // A URL that already has a query gets its parameter joined with "&"; a second "?" would become
    // part of the previous value.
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
        // Both digits must exist and be hex; otherwise the "%" is copied as it stands. "api%5Fkey"
        // takes 5 * 16 + 15 = 95, which is "_", and gives "api_key".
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

// Where the authority of `url` lies: [begin, end); begin == npos when there is none.
std::pair<std::size_t, std::size_t> authority_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {std::string_view::npos, 0};
    const std::size_t begin = scheme_end + 3;
    std::size_t end = url.find_first_of("/?#", begin);
    if (end == std::string_view::npos) end = url.size();
    return {begin, end};
}

// `url` up to (not including) its query, with the user information's password masked.
void append_masked_head(std::string_view head, std::string& out) {
    const auto [begin, end] = authority_of(head);
    if (begin == std::string_view::npos) {
        out += head;
        return;
    }
    const std::string_view authority = head.substr(begin, end - begin);
    // The last "@" ends the user information, so a password that itself contains "@" is masked
    // whole.
    const auto at = authority.rfind('@');
    const auto colon = at == std::string_view::npos ? std::string_view::npos : authority.find(':');
    // A colon after the "@" belongs to the host's port, so there is no password to mask.
    if (colon == std::string_view::npos || colon > at) {
        out += head;
        return;
    }
    out += head.substr(0, begin + colon + 1);
    out += "***";
    out += head.substr(begin + at);
}

// Expects the form `url_host` returns: lower case, with no port and no brackets.
bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8 as four decimal parts.
    if (host.rfind("127.", 0) != 0) return false;
    int parts = 0;
    std::size_t digits = 0;
    for (const char c : host) {
        if (c == '.') {
            if (digits == 0) return false;
            ++parts;
            digits = 0;
        } else if (c >= '0' && c <= '9' && digits < 3) {
            ++digits;
        } else {
            return false;
        }
    }
    return parts == 3 && digits != 0;
}

}  // namespace

std::string mask_api_key(std::string_view url) {
    const auto query = url.find('?');
    std::string out;
    append_masked_head(url.substr(0, query), out);
    if (query == std::string_view::npos) return out;
    // The query runs to the fragment, if any; parameters are separated by "&" (or ";").
    auto end = url.find('#', query);
    if (end == std::string_view::npos) end = url.size();

    out += '?';
    std::size_t pos = query + 1;
    // `pos` equals `end` for an empty query or after a trailing separator; that pass appends
    // nothing and moves `pos` beyond `end`, which ends the loop.
    while (pos <= end) {
        std::size_t next = pos;
        while (next < end && url[next] != '&' && url[next] != ';') ++next;
        const std::string_view param = url.substr(pos, next - pos);
        const auto eq = param.find('=');
        // The name is decoded only for the comparison, so an escaped spelling is recognised yet
        // printed as it was written.
        if (eq != std::string_view::npos && decode_name(param.substr(0, eq)) == "api_key") {
            out += param.substr(0, eq);
            out += "=***";
            break;  // the rest of the query may be the key's tail
        }
        out += param;
        if (next < end) out += url[next];
        pos = next + 1;
    }
    // Also reached after the break: "?a=1&api_key=x&b=2#f" becomes "?a=1&api_key=***#f".
    out += url.substr(end);
    return out;
}

std::string url_host(std::string_view url) {
    const auto [begin, end] = authority_of(url);
    if (begin == std::string_view::npos) return {};
    std::string_view host = url.substr(begin, end - begin);
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        // Brackets mark an IPv6 address, whose own colons must not be taken for a port:
        // "[::1]:8080" gives "::1".
        host = host.substr(1, close == std::string_view::npos ? host.size() - 1 : close - 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    std::string out(host);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// False also covers text without "://" and every scheme other than ws and http, compared without
// regard to case.
bool sends_in_clear(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string scheme(url.substr(0, scheme_end));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "ws" && scheme != "http") return false;
    return !is_loopback_host(url_host(url));
}

// Returns true exactly when it has logged the warning. It does not look for a key in `url`, so
// call it only when one will be sent. The log line names just the host, which keeps the query out
// of the log.
bool warn_if_key_in_clear(std::string_view url, const char* logger_target, std::string_view what) {
    if (!sends_in_clear(url)) return false;
    log::get(logger_target)
        ->warn("{}: the API key goes unencrypted (plain ws://) to {}; use wss:// for a relay on "
               "another machine",
               what, url_host(url));
    return true;
}

}  // namespace quandrel
