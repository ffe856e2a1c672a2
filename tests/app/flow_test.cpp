/*
 * Feeds timed book snapshots to a FlowTracker and checks the change it gives for each shown level:
 * the total now minus the total at the same price in a reference snapshot. The reference is the
 * newest snapshot at least five seconds old, or the oldest one held while the history is shorter.
 * Times are passed in, so the tests need no waiting and can place a snapshot exactly on the
 * five-second edge. The last two tests push the length of the history and the size of the totals
 * to their limits.
 */
#include "flow.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace quandrel::app {
namespace {

using namespace std::chrono_literals;
using Levels = std::vector<std::pair<double, std::int64_t>>;  // price, total
using Column = std::vector<std::optional<std::int64_t>>;

// Sets the price and the total and leaves the third member empty.
std::vector<AggregatedLevel> ladder(const Levels& levels) {
    std::vector<AggregatedLevel> out;
    for (const auto& [price, total] : levels) out.push_back(AggregatedLevel{price, total, {}});
    return out;
}

struct Step {
    std::chrono::milliseconds at;
    Levels bids;
    Levels asks;
    bool reset_before = false;  // Flow switched off and on again before this step
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    // Limits how many levels a side gets a change for, not how many are remembered.
    std::size_t shown;
    Column bid_flow;  // after the last step
    Column ask_flow;
};

// Marks a level whose price the reference does not have, as opposed to 0 for a level found there
// with the same total.
constexpr auto n = std::nullopt;

TEST(FlowTest, ChangePerLevelAgainstFiveSecondsAgo) {
    // In the reference case, the last step at 6000ms looks back to 1000ms; that snapshot is
    // exactly five seconds old and counts, giving 250 - 200 = 50 rather than 150 against the
    // first. With a short history the step at 2000ms uses 0ms: 10.00 gives 350 - 100 = 250, while
    // 9.99 has no change although it was present at 1000ms. With one level shown, 9.99 rises to
    // the top and gives 800 - 500 = 300 from a time when it was not shown.
    const std::vector<Case> cases = {
        {"added and pulled",
         {{0ms, {{10.00, 100}, {9.99, 500}}, {{10.01, 300}}},
          {5000ms, {{10.00, 400}, {9.99, 200}}, {{10.01, 300}}}},
         10, {300, -300}, {0}},
        {"a level gone leaves no trace in the shown ones",
         {{0ms, {{10.00, 100}, {9.99, 500}}, {}}, {5000ms, {{9.99, 500}}, {}}},
         10, {0}, {}},
        {"a new level has no change",
         {{0ms, {{9.99, 500}}, {}}, {5000ms, {{10.00, 100}, {9.99, 500}}, {{10.02, 7}}}},
         10, {n, 0}, {n}},
        {"a price that moves is a new level; its old price is gone",
         {{0ms, {{10.00, 100}}, {}}, {5000ms, {{10.01, 100}}, {}}},
         10, {n}, {}},
        {"prices are matched by their key, not their exact value",
         {{0ms, {{10.00001, 100}}, {}}, {5000ms, {{9.99999, 150}}, {}}},
         10, {50}, {}},
        {"the newest snapshot at least five seconds old is the reference",
         {{0ms, {{10.00, 100}}, {}}, {1000ms, {{10.00, 200}}, {}},
          {5500ms, {{10.00, 260}}, {}}, {6000ms, {{10.00, 250}}, {}}},
         10, {50}, {}},
        {"with less history the oldest snapshot is the reference",
         {{0ms, {{10.00, 100}}, {}}, {1000ms, {{10.00, 300}, {9.99, 40}}, {}},
          {2000ms, {{10.00, 350}, {9.99, 60}}, {}}},
         10, {250, n}, {}},
        {"the first snapshot compares with itself",
         {{0ms, {{10.00, 100}}, {{10.01, 5}}}}, 10, {0}, {0}},
        {"a quiet book still ages: the reference moves on",
         {{0ms, {{10.00, 100}}, {}}, {100ms, {{10.00, 400}}, {}},
          {5100ms, {{10.00, 400}}, {}}},
         10, {0}, {}},
        {"Flow off and on again starts a new history",
         {{0ms, {{10.00, 100}}, {}}, {5000ms, {{10.00, 300}}, {}, true}},
         10, {0}, {}},
        {"a level beyond the shown depth keeps its history",
         {{0ms, {{10.00, 100}, {9.99, 500}}, {}}, {5000ms, {{9.99, 800}, {9.98, 1}}, {}}},
         1, {300}, {}},
        {"only the shown levels get a change",
         {{0ms, {{10.00, 100}, {9.99, 500}}, {{10.01, 1}, {10.02, 2}}},
          {5000ms, {{10.00, 100}, {9.99, 500}}, {{10.01, 1}, {10.02, 2}}}},
         1, {0}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowTracker tracker;
        // An hour past the clock's epoch, so that looking back five seconds does not reach before
        // it.
        const auto start = FlowTracker::Clock::time_point{} + 1h;
        // The same columns go through all steps of a case, so values left from an earlier, longer
        // book would show in the final comparison.
        Column bid_flow;
        Column ask_flow;
        for (const auto& step : c.steps) {
            // Comes before the record, so the step's own snapshot is the first of the new history
            // and the change is 300 - 300 = 0, not 200.
            if (step.reset_before) tracker.reset();
            tracker.record(start + step.at, ladder(step.bids), ladder(step.asks), c.shown, bid_flow,
                           ask_flow);
        }
        EXPECT_EQ(bid_flow, c.bid_flow);
        EXPECT_EQ(ask_flow, c.ask_flow);
    }
}

TEST(FlowTest, HistoryStaysBoundedAtTenSnapshotsASecond) {
    FlowTracker tracker;
    Column bid_flow;
    Column ask_flow;
    const auto start = FlowTracker::Clock::time_point{} + 1h;
    for (int i = 0; i < 600; ++i) {  // a minute at 10 Hz, size rising by 1 each time
        tracker.record(start + i * 100ms, ladder({{10.00, 1000 + i}}), {}, 10, bid_flow, ask_flow);
        ASSERT_LE(tracker.snapshots(), flow_max_snapshots);
    }
    EXPECT_EQ(tracker.snapshots(), 51u);  // five seconds after the reference, and the reference
    // The last snapshot, number 599, is at 59.9s and its reference, number 549, at 54.9s. That
    // makes 51 held, counting both ends, and a change of 1599 - 1549 = 50.
    EXPECT_EQ(bid_flow, (Column{50}));
    // Faster than the forwarder ever records: the oldest snapshots give way.
    for (int i = 0; i < 200; ++i) {
        // These 200 snapshots span less than a second, so age alone would still hold 249 at the
        // end: the new ones and 49 from the minute before.
        tracker.record(start + 60s + i * 1ms, ladder({{10.00, 5}}), {}, 10, bid_flow, ask_flow);
        ASSERT_LE(tracker.snapshots(), flow_max_snapshots);
    }
}

TEST(FlowTest, ExtremeTotalsSaturate) {
    FlowTracker tracker;
    Column bid_flow;
    Column ask_flow;
    const auto start = FlowTracker::Clock::time_point{} + 1h;
    constexpr auto big = std::numeric_limits<std::int64_t>::max();
    // The true differences are twice the largest value, up and down, and do not fit in 64 bits.
    // They must stop at the ends of the range instead of wrapping; the lower end is one below the
    // negated maximum.
    tracker.record(start, ladder({{10.00, -big}}), ladder({{10.01, big}}), 10, bid_flow, ask_flow);
    tracker.record(start + 5s, ladder({{10.00, big}}), ladder({{10.01, -big}}), 10, bid_flow, ask_flow);
    EXPECT_EQ(bid_flow, (Column{big}));
    EXPECT_EQ(ask_flow, (Column{std::numeric_limits<std::int64_t>::min()}));
}

}  // namespace
}  // namespace quandrel::app
