// The symbol a user typed, in the form sessions use.
#pragma once

#include <string>
#include <string_view>

namespace quandrel::app {

// White space (Unicode) removed at both ends, then upper-cased by Unicode's default full case
// mapping, the same in every locale ("  abat " → "ABAT", "ß" → "SS"). Bytes that are not UTF-8
// become U+FFFD. May return the empty text.
[[nodiscard]] std::string normalise_symbol(std::string_view typed);

}  // namespace quandrel::app
