// The relay URLs' API key: appending it as the `api_key` query parameter, and hiding it again
// for log lines. Used by the session, the LULD feed and the command-line tools.
#pragma once

#include <string>
#include <string_view>

namespace quandrel {

// Every byte outside RFC 3986's unreserved characters (ALPHA, DIGIT, "-", ".", "_", "~")
// written as %XX (upper-case hex), so the value reaches the server intact.
[[nodiscard]] std::string percent_encode_query_value(std::string_view value);

// `url` followed by "?" (or "&" when `url` already contains a "?"), "api_key=" and the
// percent-encoded key. An empty key yields a trailing "api_key=".
[[nodiscard]] std::string append_api_key(std::string_view url, std::string_view key);

// `url` with the value of every `api_key` query parameter replaced by "***", for log lines.
// Everything else is kept as it is.
[[nodiscard]] std::string mask_api_key(std::string_view url);

}  // namespace quandrel
