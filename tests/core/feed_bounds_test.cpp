/*
 * Checks the limits put on relay data: where text is cut, which JSON texts are refused, and how
 * breaches are counted and logged. The first two tests run plain functions over sample inputs. The
 * last pairs a BoundHits with a LogCapture on the same logger target, so counts and warning lines
 * are checked against one sequence of hits.
 */
#include "feed_bounds.hpp"

#include "log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace quandrel;

// Captures one logger's lines for the life of the object.
class LogCapture {
public:
    explicit LogCapture(const char* target) : logger_(log::get(target)) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // Level and message without a time, so tests can match a line such as `warning Relay data
        // ...` exactly.
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
    }
    // The logger can outlive this object, so the sink has to come out before out_ is destroyed; a
    // later log line would otherwise write to a dead stream.
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    [[nodiscard]] std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(FeedBoundsTest, Utf8PrefixEndsOnACharacterBoundary) {
    struct Case {
        std::string text;
        std::size_t max;
        std::size_t want;
    };
    // The result never exceeds max and moves back to the start of a split character: with a 4-byte
    // character after `a`, max 4 falls inside it and gives 1, while max 5 takes it whole.
    const std::vector<Case> cases = {
        {"abc", 5, 3},
        {"abcdef", 4, 4},
        {"a\xc3\xa9", 2, 1},             // é would be split: cut before it
        {"a\xc3\xa9", 3, 3},
        {"ab\xe2\x82\xac", 3, 2},        // € (3 bytes) split after its first byte
        {"ab\xe2\x82\xac", 4, 2},        // … after its second
        {"a\xf0\x9f\x98\x80z", 4, 1},    // a 4-byte character
        {"a\xf0\x9f\x98\x80z", 5, 5},
        {std::string(8, '\x80'), 4, 4},  // not UTF-8: a plain cut, never an endless walk back
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_prefix_length(c.text, c.max), c.want) << c.text << " max " << c.max;
    }
    std::string long_text(300, 'x');
    // clip_text returns true when it cut something: 300 bytes become 256, and the second call
    // finds nothing to do.
    EXPECT_TRUE(clip_text(long_text));
    EXPECT_EQ(long_text.size(), bounds::max_text_bytes);
    EXPECT_FALSE(clip_text(long_text));
}

TEST(FeedBoundsTest, JsonTextsBeyondTheirBoundsAreRefusedBeforeParsing) {
    const std::string deep = std::string(33, '[') + std::string(33, ']');
    const std::string within = std::string(32, '[') + std::string(32, ']');
    struct Case {
        const char* name;
        std::string text;
        bool parsed;
        std::optional<Bound> exceeded;
    };
    // Forty unclosed braces report json_depth rather than a syntax error, since the bound is
    // checked first; `{nope` breaks no bound and leaves exceeded empty. In the string case the
    // escaped quote keeps the last brackets inside the string.
    const std::vector<Case> cases = {
        {"ping", R"({"type":"Ping"})", true, std::nullopt},
        {"32 levels", within, true, std::nullopt},
        {"33 levels", deep, false, Bound::json_depth},
        {"brackets inside strings do not nest", R"({"a":")" + std::string(1000, '[') + R"(\"[["})", true,
         std::nullopt},
        {"objects nest too", std::string(40, '{'), false, Bound::json_depth},
        {"not JSON", "{nope", false, std::nullopt},
        {"too large", R"({"type":"Status","text":")" + std::string(bounds::max_json_bytes, 'a') + R"("})", false,
         Bound::json_size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Bound> exceeded = Bound::text;  // overwritten either way
        const auto r = parse_json_text(c.text, &exceeded);
        EXPECT_EQ(r.has_value(), c.parsed);
        EXPECT_EQ(exceeded, c.exceeded);
    }
}

TEST(FeedBoundsTest, HitsAreCountedAndWarnOncePerConnectionAndBound) {
    LogCapture log(log::ws_client_target);
    BoundHits hits(log::ws_client_target);
    hits.hit(Bound::text, "ABC");
    hits.hit(Bound::text, "ABC", 4);
    hits.hit(Bound::json_depth, "ABC");
    EXPECT_EQ(hits.count(Bound::text), 5U);
    EXPECT_EQ(hits.count(Bound::json_depth), 1U);
    EXPECT_EQ(hits.count(Bound::book_rows), 0U);
    // Lets a bound warn again but keeps the totals: text goes from 5 to 6 and logs its second
    // line.
    hits.new_connection();
    hits.hit(Bound::text, "ABC");
    EXPECT_EQ(hits.count(Bound::text), 6U);

    const std::string text = log.text();
    auto lines_with = [&](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(lines_with("warning Relay data beyond the text bound (256) for ABC"), 2U) << text;
    EXPECT_EQ(lines_with("beyond the json_depth bound (32)"), 1U) << text;
    // Two text lines and one json_depth line make 3; the hit of 4 raised the count without
    // logging.
    EXPECT_EQ(lines_with("\n"), 3U) << text;
}

}  // namespace
