/*
 * Drives `FeedHealth` through connection events at hand-picked times and checks what a
 * `FeedHealthMeter` bound to it reads back. The events and the reads that use a time get it as an
 * argument, so a test moves through seconds of feed life without waiting. One meter serves a whole
 * test and is read at times that never go backwards.
 */
#include "feed_health.hpp"

#include "feed_timing.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quandrel {
namespace {

using namespace std::chrono_literals;
using Clock = FeedHealth::Clock;

// A start far from the clock's epoch, so that "0 = nothing yet" never meets a real time.
const Clock::time_point t0 = Clock::time_point(1000h);

TEST(FeedHealthTest, StateFollowsTheConnectionAndTheSilence) {
    struct Case {
        const char* what;
        Clock::duration silence;  // since the last sign of life, while open
        FeedState want;
    };
    // The limit itself still counts as live: silence of exactly `unresponsive` passes, and one
    // millisecond more turns the state stale.
    const Case cases[] = {
        {"just opened", 0ms, FeedState::live},
        {"quiet but within the limit", feed_timing::unresponsive, FeedState::live},
        {"just past the limit", feed_timing::unresponsive + 1ms, FeedState::stale},
        {"long silent", feed_timing::lost - 1ms, FeedState::stale},
    };
    for (const auto& c : cases) {
        FeedHealth health(Transport::websocket);
        FeedHealthMeter meter(health);
        health.connecting();
        EXPECT_EQ(meter.read(t0).state, FeedState::down) << c.what;
        health.opened(t0);
        health.alive(t0 + 1s);
        // Silence runs from the `alive` call at t0 + 1s, not from the opening at t0. Counted from
        // the opening, the second case would be a full second past the limit and read stale.
        const auto r = meter.read(t0 + 1s + c.silence);
        EXPECT_EQ(r.state, c.want) << c.what;
        EXPECT_TRUE(r.since.has_value()) << c.what;
        EXPECT_FALSE(r.retry_ms.has_value()) << c.what;
    }
}

TEST(FeedHealthTest, DownBetweenConnectionsWithTheTimeToTheNextAttempt) {
    FeedHealth health(Transport::quic);
    FeedHealthMeter meter(health);
    health.connecting();
    auto r = meter.read(t0);
    EXPECT_EQ(r.state, FeedState::down);
    EXPECT_EQ(r.retry_ms, std::nullopt) << "connecting: no attempt to wait for";
    EXPECT_EQ(r.since, std::nullopt);
    EXPECT_EQ(r.transport, Transport::quic);

    health.opened(t0);
    // The argument is the time of the next attempt, not of the closing: read at t0 + 1s, an
    // attempt due at t0 + 3s is 2000 ms away.
    health.closed(t0 + 3s);
    r = meter.read(t0 + 1s);
    EXPECT_EQ(r.state, FeedState::down);
    EXPECT_EQ(r.retry_ms, 2000);
    EXPECT_EQ(r.since, std::nullopt);
    // Half a millisecond is left here, 3000 - 2999.5, and it reads as 1.
    EXPECT_EQ(meter.read(t0 + 2999ms + 500us).retry_ms, 1) << "rounded up: never 0 while waiting";
    EXPECT_EQ(meter.read(t0 + 5s).retry_ms, 0) << "overdue";
}

TEST(FeedHealthTest, GapsBelongToTheConnectionReconnectsToTheSession) {
    FeedHealth health(Transport::websocket);
    FeedHealthMeter meter(health);
    health.opened(t0);
    health.gap(1);
    // A gap call adds one to `gaps` and its argument to `missed`, so 1 and 4 give two gaps and 5
    // missed.
    health.gap(4);
    auto r = meter.read(t0);
    EXPECT_EQ(r.gaps, 2u);
    EXPECT_EQ(r.missed, 5u);
    EXPECT_EQ(r.reconnects, 0u) << "the first connection is no reconnection";

    health.closed(t0 + 5s);
    r = meter.read(t0 + 1s);
    EXPECT_EQ(r.gaps, 2u) << "while down, the last connection's gaps stay shown";
    health.connecting();
    health.opened(t0 + 6s);
    health.gap(2);
    r = meter.read(t0 + 6s);
    EXPECT_EQ(r.gaps, 1u);
    EXPECT_EQ(r.missed, 2u);
    EXPECT_EQ(r.reconnects, 1u);
    health.closed(t0 + 8s);
    health.connecting();  // an attempt that fails opens nothing
    health.closed(t0 + 13s);
    // Two closings but only one opening since the last check, so the count goes from 1 to 2.
    health.opened(t0 + 14s);
    EXPECT_EQ(meter.read(t0 + 14s).reconnects, 2u);
}

TEST(FeedHealthTest, AgeOfTheNewestDataEnvelopeAcrossConnections) {
    FeedHealth health(Transport::websocket);
    FeedHealthMeter meter(health);
    health.opened(t0);
    health.alive(t0 + 1s);  // a pong is no data
    EXPECT_EQ(meter.read(t0 + 2s).age_ms, std::nullopt);
    health.envelope(t0 + 2s);
    EXPECT_EQ(meter.read(t0 + 2s + 250ms).age_ms, 250);
    health.closed(t0 + 8s);
    EXPECT_EQ(meter.read(t0 + 5s).age_ms, 3000) << "still counted while down";
}

TEST(FeedHealthTest, RateCountsTheEnvelopesOfTheLastSecond) {
    FeedHealth health(Transport::websocket);
    FeedHealthMeter meter(health);
    health.opened(t0);
    EXPECT_EQ(meter.read(t0).rate, 0u);
    // 50 envelopes every 100 ms, read every 100 ms: 500 a second once a second has passed.
    std::uint64_t rate = 0;
    for (int tick = 1; tick <= 30; ++tick) {
        const auto now = t0 + tick * 100ms;
        // Five ticks of 50 make the 250 checked at tick 5; from tick 10 on, a full second holds
        // ten ticks, or 500.
        for (int i = 0; i < 50; ++i) health.envelope(now);
        rate = meter.read(now).rate;
        if (tick == 5) {
            EXPECT_EQ(rate, 250u) << "half a second in";
        }
    }
    EXPECT_EQ(rate, 500u);
    // The feed stops: half a second later only its last half second counts, a second later
    // nothing.
    EXPECT_EQ(meter.read(t0 + 3s + 500ms).rate, 250u);
    // The read at 3.5 s counted ticks 26 to 30, 5 * 50 = 250, so tick 25, exactly one second old,
    // was already out.
    for (int tick = 1; tick <= 10; ++tick) rate = meter.read(t0 + 3s + 500ms + tick * 100ms).rate;
    EXPECT_EQ(rate, 0u);
}

}  // namespace
}  // namespace quandrel
