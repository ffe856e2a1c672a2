/*
 * Checks how an API key gets into a relay URL and how it is hidden again for display. Tables of
 * input and expected text cover each function alone, and the last test chains them, since masking
 * relies on the escaping done when the key is appended.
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
    const AppendCase cases[] = {
        {"ws://h:1/api/ws/l2", "abc", "ws://h:1/api/ws/l2?api_key=abc"},
        {"ws://h/l2?x=1", "abc", "ws://h/l2?x=1&api_key=abc"},
        {"ws://h/l2?", "k", "ws://h/l2?&api_key=k"},
        {"ws://h/l2", "", "ws://h/l2?api_key="},
        {"ws://h/l2", "a&b=c+d e", "ws://h/l2?api_key=a%26b%3Dc%2Bd%20e"},
        {"ws://h/l2", "-._~Az09", "ws://h/l2?api_key=-._~Az09"},
        {"ws://h/l2", "%/?#\xC3\xA9", "ws://h/l2?api_key=%25%2F%3F%23%C3%A9"},
    };
    // A query already present, even an empty one, is continued with "&". Bytes other than letters,
    // digits and "-._~" are percent-encoded in upper-case hex.
    for (const auto& c : cases) {
        EXPECT_EQ(append_api_key(c.url, c.key), c.expected) << c.url << " + " << c.key;
    }
}

TEST(UrlTest, MaskApiKeyHidesEveryKeyValueAndKeepsTheRest) {
    const std::pair<const char*, const char*> cases[] = {
        {"ws://h/l2", "ws://h/l2"},
        {"ws://h/l2?api_key=s3cret", "ws://h/l2?api_key=***"},
        {"ws://h/l2?x=1&api_key=s3%26cret&y=2", "ws://h/l2?x=1&api_key=***&y=2"},
        {"ws://h/l2?api_key=a&api_key=b", "ws://h/l2?api_key=***&api_key=***"},
        {"ws://h/l2?api_key=", "ws://h/l2?api_key=***"},
        {"ws://h/l2?api_key=k#frag", "ws://h/l2?api_key=***#frag"},
        {"ws://h/l2?api%5Fkey=k", "ws://h/l2?api%5Fkey=***"},
        {"ws://h/l2?my_api_key=k&api_keys=z", "ws://h/l2?my_api_key=k&api_keys=z"},
    };
    // Parameter names are compared whole and after decoding, so "api%5Fkey" counts and
    // "my_api_key" does not. A value ends at "&" or "#".
    for (const auto& [url, expected] : cases) EXPECT_EQ(mask_api_key(url), expected) << url;
}

TEST(UrlTest, MaskedUrlNeverCarriesTheAppendedKey) {
    // Unescaped, "a&b=c" would end at the "&" and leave "b=c" visible.
    for (const char* key : {"plain", "a&b=c", "x y+z", "api_key=leak"}) {
        const std::string masked = mask_api_key(append_api_key("wss://relay/l2?v=1", key));
        EXPECT_EQ(masked, "wss://relay/l2?v=1&api_key=***") << key;
    }
}

}  // namespace
}  // namespace quandrel
