/*
 * Pins down the arithmetic of MetricsTracker: bid and ask totals plus an optional best bid go into
 * update, and a snapshot of pressure, its z-score, cumulative delta and tick counts comes back.
 * The tracker carries bounded histories from call to call, so results depend on the number and
 * order of updates. Global new and delete are replaced to count allocations. The last two tests
 * drive push_window directly, which keeps a bounded window and its running sum.
 */
#include "metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

// Every allocation of this test program is counted, so a test can tell that a call allocated
// nothing.
namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// The default array form calls this one, so new[] is counted as well.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, so a zero request asks for
    // one byte.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Blocks from the operator above come from malloc, so the plain and the sized form must both hand
// them to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using quandrel::MetricsSnapshot;
using quandrel::MetricsTracker;
using quandrel::push_window;
using quandrel::RingBuffer;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(MetricsTest, PressureIsBidsOverAsksOrOneWithoutAsks) {
    struct Case {
        std::int64_t bids;
        std::int64_t asks;
        double want;
    };
    // Zero or negative asks give 1.0 instead of a division, while negative bids still divide: -50
    // / 100 is -0.5. Exact comparison works for kMax too, since the literal and the converted
    // integer both round to 2^63.
    const Case cases[] = {
        {300, 100, 3.0}, {100, 400, 0.25}, {0, 100, 0.0},  {500, 0, 1.0},
        {0, 0, 1.0},     {100, -5, 1.0},   {-50, 100, -0.5}, {kMax, 1, 9223372036854775807.0},
    };
    for (const auto& c : cases) {
        MetricsTracker tracker;
        EXPECT_EQ(tracker.update(c.bids, c.asks, std::nullopt).pressure, c.want)
            << c.bids << " / " << c.asks;
    }
}

TEST(MetricsTest, ZScoreAppearsAtTheFifthUpdateAndUsesThePopulationDeviation) {
    MetricsTracker tracker;
    for (std::int64_t bids = 1; bids <= 4; ++bids) {
        EXPECT_EQ(tracker.update(bids, 1, std::nullopt).pressure_z, std::nullopt) << bids;
    }
    // Pressures 1..5: mean 3, population variance 2 (the sample variance would be 2.5).
    const MetricsSnapshot fifth = tracker.update(5, 1, std::nullopt);
    ASSERT_TRUE(fifth.pressure_z.has_value());
    // The newest pressure is part of the window it is scored against: (5 - 3) / sqrt(2), about
    // 1.414.
    EXPECT_DOUBLE_EQ(*fifth.pressure_z, 2.0 / std::sqrt(2.0));
}

TEST(MetricsTest, IdenticalPressuresGiveAZeroScoreNotAnAbsentOne) {
    MetricsTracker tracker;
    MetricsSnapshot s;
    // Equal pressures have zero deviation, and 0 / 0 would be NaN, so the score has to be set to
    // 0.0.
    for (int i = 0; i < 5; ++i) s = tracker.update(200, 100, std::nullopt);
    EXPECT_EQ(s.pressure_z, std::optional<double>(0.0));
}

TEST(MetricsTest, PressureHistoryKeepsTheLastTwenty) {
    MetricsTracker tracker;
    for (int i = 0; i < 5; ++i) tracker.update(10000, 1, std::nullopt);  // outliers
    MetricsSnapshot s;
    // Five outliers and 19 ones make 24 pressures; the last 20 are one 10000 and nineteen 1.0.
    for (int i = 0; i < 19; ++i) s = tracker.update(100, 100, std::nullopt);
    EXPECT_NE(s.pressure_z, std::optional<double>(0.0));  // one outlier still in the history
    s = tracker.update(100, 100, std::nullopt);
    EXPECT_EQ(s.pressure_z, std::optional<double>(0.0));  // all twenty equal now
    EXPECT_EQ(tracker.pressure_history().size(), 20U);
}

TEST(MetricsTest, ImbalanceIsPushedOnlyWhenTheLaddersHoldSize) {
    MetricsTracker tracker;
    // Imbalance is the difference over the total: (300 - 100) / 400 = 0.5.
    MetricsSnapshot s = tracker.update(300, 100, std::nullopt);
    EXPECT_EQ(s.pressure, 3.0);
    EXPECT_EQ(s.cumulative_delta, 0.5);
    // Both sides empty: no imbalance, the delta stays, pressure 1.0 still enters the history.
    for (int i = 0; i < 3; ++i) {
        s = tracker.update(0, 0, std::nullopt);
        EXPECT_EQ(s.pressure, 1.0);
        EXPECT_EQ(s.cumulative_delta, 0.5);
        EXPECT_EQ(s.pressure_z, std::nullopt);
    }
    s = tracker.update(0, 0, std::nullopt);
    EXPECT_TRUE(s.pressure_z.has_value());  // the fifth pressure
    EXPECT_EQ(tracker.imbalance_window().size(), 1U);
    // Sizes that cancel out push nothing either.
    s = tracker.update(100, -100, std::nullopt);
    EXPECT_EQ(tracker.imbalance_window().size(), 1U);
}

TEST(MetricsTest, CumulativeDeltaCoversTheLastHundredImbalances) {
    MetricsTracker tracker;
    MetricsSnapshot s;
    // Each update pushes 0.5. The 101st must drop the first, leaving 100 * 0.5 = 50.0 rather than
    // 50.5.
    for (int i = 0; i < 101; ++i) s = tracker.update(300, 100, std::nullopt);
    EXPECT_EQ(s.cumulative_delta, 50.0);
    EXPECT_EQ(tracker.imbalance_window().size(), 100U);
}

TEST(MetricsTest, CumulativeDeltaIsKeptByAdditionsAndSubtractions) {
    // Imbalances with long binary fractions: a sum recomputed from the window would differ in
    // its last bits from the running one.
    MetricsTracker tracker;
    std::vector<double> pushed;
    double running = 0.0;
    MetricsSnapshot s;
    for (int i = 0; i < 250; ++i) {
        const std::int64_t bids = 1 + (i * 37) % 101;
        const std::int64_t asks = 1 + (i * 53) % 97;
        s = tracker.update(bids, asks, std::nullopt);
        const double imbalance =
            static_cast<double>(bids - asks) / static_cast<double>(bids + asks);
        pushed.push_back(imbalance);
        // The order matters for the exact comparison: the new value is added first, then the one
        // leaving the window is subtracted. With 101 values pushed that is pushed[0], with 102 it
        // is pushed[1].
        running += imbalance;
        if (pushed.size() > 100) running -= pushed[pushed.size() - 101];
        ASSERT_EQ(s.cumulative_delta, running) << i;
    }
}

TEST(MetricsTest, HugeTotalsNeitherOverflowNorStopTheTracker) {
    struct Case {
        std::int64_t bids;
        std::int64_t asks;
        std::optional<double> imbalance;  // absent: nothing pushed
    };
    // Only a true total above zero counts: kMax + kMin is -1 and pushes nothing, while kMax + -1
    // stays positive and gives an imbalance of about 1.0.
    const Case cases[] = {
        {kMax, kMax, 0.0},  // the sum overflows, it is positive
        {kMax, kMin, std::nullopt},
        {kMin, kMin, std::nullopt},
        {kMax, -kMax, std::nullopt},
        {kMax, 0, 1.0},
        {0, kMax, -1.0},
        {kMax, -1, 1.0},  // the difference overflows
    };
    for (const auto& c : cases) {
        MetricsTracker tracker;
        const MetricsSnapshot s = tracker.update(c.bids, c.asks, std::nullopt);
        EXPECT_TRUE(std::isfinite(s.pressure));
        if (c.imbalance) {
            ASSERT_EQ(tracker.imbalance_window().size(), 1U) << c.bids << " " << c.asks;
            EXPECT_DOUBLE_EQ(s.cumulative_delta, *c.imbalance) << c.bids << " " << c.asks;
        } else {
            EXPECT_EQ(tracker.imbalance_window().size(), 0U) << c.bids << " " << c.asks;
        }
    }
}

TEST(MetricsTest, BestBidMovesBeyondTheThresholdAreTicks) {
    struct Case {
        const char* name;
        std::vector<std::optional<double>> bids;
        std::uint32_t up;
        std::uint32_t down;
    };
    const std::optional<double> none;
    // Each bid is compared with the last one present, so 10.00, none, none, 10.05 is a single
    // uptick. In the threshold case, steps of 0.000008 add up to 0.000024 without a tick, because
    // the reference follows each small move.
    const Case cases[] = {
        {"up, up, down", {10.00, 10.01, 10.02, 10.01}, 2, 1},
        {"the first best bid is no tick", {10.00}, 0, 0},
        {"moves inside the threshold, each one the new reference",
         {10.0, 10.000008, 10.000016, 10.000024},
         0,
         0},
        {"an emptied side keeps the last bid", {10.00, none, none, 10.05}, 1, 0},
        {"refilled lower", {10.00, none, 9.90}, 0, 1},
        {"no best bid ever", {none, none}, 0, 0},
    };
    for (const auto& c : cases) {
        MetricsTracker tracker;
        MetricsSnapshot s;
        for (const auto& b : c.bids) s = tracker.update(100, 100, b);
        EXPECT_EQ(s.upticks, c.up) << c.name;
        EXPECT_EQ(s.downticks, c.down) << c.name;
    }
}

TEST(MetricsTest, OnlyTheLastTwentyTicksCount) {
    MetricsTracker tracker;
    // This bid only sets the reference. The moves after it start with an uptick, so the five that
    // drop out are three up and two down.
    MetricsSnapshot s = tracker.update(1, 1, 10.00);
    // 25 alternating moves, 13 up and 12 down; the last 20 hold 10 of each.
    for (int move = 1; move <= 25; ++move) s = tracker.update(1, 1, move % 2 == 1 ? 10.01 : 10.00);
    EXPECT_EQ(s.upticks, 10U);
    EXPECT_EQ(s.downticks, 10U);
    EXPECT_EQ(tracker.ticks().size(), 20U);
    EXPECT_EQ(tracker.last_bid(), 10.01);
}

TEST(MetricsTest, UpdateAllocatesNothing) {
    MetricsTracker tracker;
    // The count is read after the tracker is built, so only update is measured. The 500 rounds run
    // past the limits of 20 and 100 entries, which covers full windows dropping old values.
    const long before = g_allocations.load();
    for (int i = 0; i < 500; ++i) {
        tracker.update(100 + i, 90 + (i % 7), i % 3 == 0 ? std::nullopt : std::optional(10.0 + (i % 5) * 0.01));
    }
    EXPECT_EQ(g_allocations.load(), before);
}

TEST(PushWindowTest, KeepsAtMostTheLimitAndTheSumOfWhatItHolds) {
    // Capacity is one above the limit of 3 because the new value goes in before the oldest leaves.
    RingBuffer<double> window(4);
    double sum = 0.0;
    const double values[] = {1.0, 2.0, 4.0, 8.0, 16.0, 32.0};
    // Once the window is full, each sum gains the new value and loses the oldest: 7 + 8 - 1 = 14,
    // then 14 + 16 - 2 = 28.
    const double sums[] = {1.0, 3.0, 7.0, 14.0, 28.0, 56.0};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        push_window(window, sum, 3, values[i]);
        EXPECT_EQ(sum, sums[i]) << i;
        EXPECT_EQ(window.size(), std::min<std::size_t>(i + 1, 3)) << i;
    }
    EXPECT_EQ(window[0], 8.0);
    EXPECT_EQ(window[1], 16.0);
    EXPECT_EQ(window[2], 32.0);
    EXPECT_EQ(window.capacity(), 4U);  // never grown
}

TEST(PushWindowTest, AWindowWithoutRoomForTheExtraValueIsRefused) {
    RingBuffer<double> window(3);
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) push_window(window, sum, 3, 1.0);
    // The fourth push needs a spare slot before the oldest value can go; the buffer must throw
    // here rather than grow.
    EXPECT_THROW(push_window(window, sum, 3, 1.0), std::length_error);
}

}  // namespace
