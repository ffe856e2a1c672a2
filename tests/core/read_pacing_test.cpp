#include "read_pacing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quandrel {
namespace {

using namespace std::chrono_literals;
using Clock = ReadPacing::Clock;

struct Read {
    Clock::duration at;
    std::size_t bytes;
    int messages;
};

struct Case {
    std::string name;
    std::vector<Read> reads;
    Clock::duration now;                       // when the next read is due to be made
    std::optional<Clock::duration> next_read;  // nothing: at once
};

class ReadPacingCases : public ::testing::TestWithParam<Case> {};

TEST_P(ReadPacingCases, NextRead) {
    const Case& c = GetParam();
    const Clock::time_point t0 = Clock::now();
    ReadPacing pacing;
    for (const Read& r : c.reads) {
        pacing.read(t0 + r.at, r.bytes);
        for (int m = 0; m < r.messages; ++m) pacing.message();
    }
    const auto next = pacing.next_read(t0 + c.now);
    if (c.next_read) {
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(*next - t0, *c.next_read);
    } else {
        EXPECT_FALSE(next.has_value()) << "due " << (*next - t0).count() << " ns after the start";
    }
}

constexpr std::size_t small = 120;  // one envelope or a few

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadPacingCases,
    ::testing::Values(
        Case{"NothingReadYet", {}, 0ms, std::nullopt},
        Case{"FirstReadOfOneMessage", {{0ms, small, 1}}, 100us, std::nullopt},
        Case{"FirstReadOfSeveralMessages", {{0ms, small, 3}}, 100us, 2ms},
        // A quiet feed: one message per read, reads further apart than the window.
        Case{"QuietFeed", {{0ms, small, 1}, {5ms, small, 1}}, 5ms + 50us, std::nullopt},
        // Reads close together: the feed is busy even with one message each.
        Case{"ReadsCloseTogether", {{0ms, small, 1}, {500us, small, 1}}, 600us, 2500us},
        Case{"SeveralMessagesPerRead", {{0ms, small, 1}, {5ms, small, 4}}, 5ms + 10us, 7ms},
        // The window is already over when the read is due: no wait.
        Case{"WindowAlreadyOver", {{0ms, small, 1}, {500us, small, 4}}, 2500us, std::nullopt},
        // A large read: the reader is behind the relay and reads on at once.
        Case{"ReaderBehind", {{0ms, ReadPacing::full, 1}, {100us, ReadPacing::full, 300}}, 150us,
             std::nullopt},
        Case{"JustBelowFull", {{0ms, small, 1}, {100us, ReadPacing::full - 1, 300}}, 150us, 2100us},
        // A busy feed going quiet: the read after the wait brought one message, a window later.
        Case{"BusyFeedGoingQuiet", {{0ms, small, 4}, {2ms, small, 1}, {7ms, small, 1}}, 7ms + 10us,
             std::nullopt}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace quandrel
