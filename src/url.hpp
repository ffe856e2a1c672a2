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

// `url` made safe for log lines: the password of its user information ("ws://user:pw@host")
// replaced by "***", and the query from the value of its first `api_key` parameter to its end
// replaced by "***" (a key typed into a URL may itself hold "&" or ";", so what follows it may
// be the key's tail). Everything else is kept as it is.
[[nodiscard]] std::string mask_api_key(std::string_view url);

// The host of `url` ("host" of "scheme://user@host:port/path"; an IPv6 literal without its
// brackets), lower-cased; empty when the URL has no authority.
[[nodiscard]] std::string url_host(std::string_view url);

// True when a key in `url` would cross the network unencrypted: the scheme is "ws" (or "http")
// and the host is not this machine ("localhost", 127.0.0.0/8, "::1").
[[nodiscard]] bool sends_in_clear(std::string_view url);

// Logs, on `logger_target`, the warning that a key is about to go in clear to `url`'s host,
// when it is (sends_in_clear); `what` names the feed ("L2", "LULD"). Returns whether it warned.
bool warn_if_key_in_clear(std::string_view url, const char* logger_target, std::string_view what);

}  // namespace quandrel
