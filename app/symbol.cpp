#include "symbol.hpp"

#include <glib.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace quandrel::app {

std::string normalise_symbol(std::string_view typed) {
    const std::unique_ptr<gchar, decltype(&g_free)> valid(
        g_utf8_make_valid(typed.data(), static_cast<gssize>(typed.size())), g_free);
    const char* begin = valid.get();
    const char* end = begin + std::char_traits<char>::length(begin);
    while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) {
        begin = g_utf8_next_char(begin);
    }
    while (begin < end) {
        const char* last = g_utf8_find_prev_char(begin, end);
        if (last == nullptr || !g_unichar_isspace(g_utf8_get_char(last))) break;
        end = last;
    }
    // The root locale's mapping is Unicode's default (full: "ß" becomes "SS"), whatever the
    // process's locale; GLib's upper-casing follows the locale ("i" becomes "İ" in Turkish),
    // and the page's does not.
    std::string upper;
    icu::UnicodeString::fromUTF8(icu::StringPiece(begin, static_cast<int32_t>(end - begin)))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(upper);
    return upper;
}

}  // namespace quandrel::app
