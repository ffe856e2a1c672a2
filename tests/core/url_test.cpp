/*
 * Checks the URL helpers on tables of literal input and expected output, each row with its own
 * failure text. Adding a key, masking it, judging whether a URL sends it in clear and extracting
 * the host are tested as pure string functions, so no network is used. One test chains two of
 * them, so that whatever is appended is also known to be masked.
 */
#include "url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quandrel {
namespace {

struct AppendCase {
    const char* url;
    const char* key;
    const char* expected;
};

TEST(UrlTest, AppendApiKey) {
    // The separator is "?" when the URL has no query and "&" otherwise, even straight after a bare
    // "?". An empty key still adds the parameter. Bytes other than letters, digits and "-._~" are
    // percent-encoded one by one, so a two-byte UTF-8 character gives two escapes.
    const AppendCase cases[] = {
        {"ws://h:1/api/ws/l2", "abc", "ws://h:1/api/ws/l2?api_key=abc"},
        {"ws://h/l2?x=1", "abc", "ws://h/l2?x=1&api_key=abc"},
        {"ws://h/l2?", "k", "ws://h/l2?&api_key=k"},
        {"ws://h/l2", "", "ws://h/l2?api_key="},
        {"ws://h/l2", "a&b=c+d e", "ws://h/l2?api_key=a%26b%3Dc%2Bd%20e"},
        {"ws://h/l2", "-._~Az09", "ws://h/l2?api_key=-._~Az09"},
        {"ws://h/l2", "%/?#\xC3\xA9", "ws://h/l2?api_key=%25%2F%3F%23%C3%A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(append_api_key(c.url, c.key), c.expected) << c.url << " + " << c.key;
    }
}

// The key's value and the rest of the query after it are hidden (a key typed into the URL may
// hold "&" or ";"), and so is a user-information password; the rest is kept.
TEST(UrlTest, MaskApiKeyHidesTheKeyAndPasswordAndKeepsTheRest) {
    // The parameter name is matched whole and after percent-decoding: "api%5Fkey" counts,
    // "my_api_key" and "api_keys" do not.
    const std::pair<const char*, const char*> cases[] = {
        {"ws://h/l2", "ws://h/l2"},
        {"ws://h/l2?api_key=s3cret", "ws://h/l2?api_key=***"},
        {"ws://h/l2?x=1&api_key=s3%26cret&y=2", "ws://h/l2?x=1&api_key=***"},
        {"ws://h/l2?api_key=a&api_key=b", "ws://h/l2?api_key=***"},
        {"ws://h/l2?api_key=typed&tail;more", "ws://h/l2?api_key=***"},
        {"ws://h/l2?api_key=typed&tail#frag", "ws://h/l2?api_key=***#frag"},
        {"ws://user:pw@h:9/l2", "ws://user:***@h:9/l2"},
        {"wss://user:p%40w:x@h/l2?api_key=k", "wss://user:***@h/l2?api_key=***"},
        {"ws://user@h/l2", "ws://user@h/l2"},
        {"ws://:pw@h", "ws://:***@h"},
        {"ws://h/l2?next=user:pw@x", "ws://h/l2?next=user:pw@x"},
        {"ws://[::1]:9/l2", "ws://[::1]:9/l2"},
        {"ws://h/l2?api_key=", "ws://h/l2?api_key=***"},
        {"ws://h/l2?api_key=k#frag", "ws://h/l2?api_key=***#frag"},
        {"ws://h/l2?api%5Fkey=k", "ws://h/l2?api%5Fkey=***"},
        {"ws://h/l2?my_api_key=k&api_keys=z", "ws://h/l2?my_api_key=k&api_keys=z"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(mask_api_key(url), expected) << url;
}

TEST(UrlTest, MaskedUrlNeverCarriesTheAppendedKey) {
    for (const char* key : {"plain", "a&b=c", "x y+z", "api_key=leak"}) {
        const std::string masked = mask_api_key(append_api_key("wss://relay/l2?v=1", key));
        EXPECT_EQ(masked, "wss://relay/l2?v=1&api_key=***") << key;
    }
}

TEST(UrlTest, KeysInClearAreThoseOverPlainWebSocketToAnotherMachine) {
    const std::pair<const char*, bool> cases[] = {
        {"ws://relay.example:8080/api/ws/l2", true},
        {"WS://Relay.Example/api", true},
        {"http://10.0.0.2/x", true},
        {"ws://user:pw@relay/l2", true},
        {"ws://127.0.0.1:9/l2", false},
        {"ws://127.1.2.3/l2", false},
        {"ws://localhost:9/l2", false},
        {"ws://LOCALHOST/l2", false},
        {"ws://[::1]:9/l2", false},
        {"ws://127.0.0.1.evil.example/l2", true},
        {"ws://127.0.0.1@evil.example/l2", true},
        {"ws://localhost.evil.example/l2", true},
        {"wss://relay.example/l2", false},
        {"quic://relay.example:4433", false},
        {"not a url", false},
    };
    for (const auto& [url, clear] : cases) EXPECT_EQ(sends_in_clear(url), clear) << url;
    // The host comes back in lower case, without user information, port or brackets, and empty
    // when the URL has no scheme.
    EXPECT_EQ(url_host("ws://u:p@[::1]:9/x"), "::1");
    EXPECT_EQ(url_host("ws://Relay:9?x"), "relay");
    EXPECT_EQ(url_host("relay/x"), "");
}

}  // namespace
}  // namespace quandrel
