/*
 * Publishes the state of a feed connection from the client's task and turns it into readings for
 * display. The client moves through connecting, opened and closed, storing into atomics; the meter
 * copies them, derives state and ages from the reader's `now`, and compares envelope totals with
 * its own past samples for the rate. Intervals use the steady clock, and only the opening time is
 * wall-clock time.
 */
#include "feed_health.hpp"

#include "feed_timing.hpp"
#include "log.hpp"

namespace quandrel {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;

std::int64_t unix_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

std::string_view feed_state_name(FeedState s) noexcept {
    switch (s) {
        case FeedState::live: return "live";
        case FeedState::stale: return "stale";
        case FeedState::down: return "down";
    }
    return "down";
}


FeedHealth::FeedHealth(Transport transport) noexcept
    : transport_(transport),
      bounds_(transport == Transport::quic ? log::quic_client_target : log::ws_client_target) {}

void FeedHealth::connecting() noexcept {
    bounds_.new_connection();
    open_.store(false, relaxed);
    retry_at_ns_.store(0, relaxed);
}

void FeedHealth::opened(Clock::time_point now) noexcept {
    // Only the gap figures restart. The envelope total runs on across connections, so the meter's
    // subtraction can't go below zero.
    gaps_.store(0, relaxed);
    missed_.store(0, relaxed);
    retry_at_ns_.store(0, relaxed);
    last_life_ns_.store(ticks(now), relaxed);
    since_unix_ms_.store(unix_ms_now(), relaxed);
    connections_.store(connections_.load(relaxed) + 1, relaxed);
    // Stored last, with release: a reader that sees true through the acquire load in read() also
    // sees the values stored above.
    open_.store(true, std::memory_order_release);
}

void FeedHealth::closed(Clock::time_point retry_at) noexcept {
    open_.store(false, relaxed);
    retry_at_ns_.store(ticks(retry_at), relaxed);
}

FeedHealth::Counters FeedHealth::read() const noexcept {
    Counters c;
    // Loaded first for that pairing. The other counters may still move between loads, so the copy
    // isn't one exact instant.
    c.open = open_.load(std::memory_order_acquire);
    c.envelopes = envelopes_.load(relaxed);
    c.last_life_ns = last_life_ns_.load(relaxed);
    c.last_data_ns = last_data_ns_.load(relaxed);
    c.gaps = gaps_.load(relaxed);
    c.missed = missed_.load(relaxed);
    c.connections = connections_.load(relaxed);
    c.since_unix_ms = since_unix_ms_.load(relaxed);
    c.retry_at_ns = retry_at_ns_.load(relaxed);
    return c;
}

FeedHealthReading FeedHealthMeter::read(FeedHealth::Clock::time_point now) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    const auto c = health_.read();
    const std::int64_t now_ns = FeedHealth::ticks(now);
    const auto ms_since = [now_ns](std::int64_t then_ns) {
        // The client may stamp an arrival after the reader took `now`; that counts as 0 rather
        // than a negative age.
        return then_ns >= now_ns ? 0 : (now_ns - then_ns) / 1'000'000;
    };

    FeedHealthReading r;
    r.transport = health_.transport();
    r.gaps = c.gaps;
    r.missed = c.missed;
    r.reconnects = c.connections > 0 ? c.connections - 1 : 0;
    if (c.last_data_ns != 0) r.age_ms = ms_since(c.last_data_ns);
    if (c.open) {
        const auto silent_ms = ms_since(c.last_life_ns);
        r.state = silent_ms > milliseconds(feed_timing::unresponsive).count() ? FeedState::stale
                                                                              : FeedState::live;
        r.since = c.since_unix_ms;
    } else {
        r.state = FeedState::down;
        // Rounded up, so 0 appears only once the attempt is due: 1,500,000 ns left gives 2 ms.
        if (c.retry_at_ns != 0) r.retry_ms = c.retry_at_ns <= now_ns ? 0 : (c.retry_at_ns - now_ns + 999'999) / 1'000'000;
    }

    // The rate: envelopes since the newest sample that is at least one second old (or the
    // oldest held, early in the session).
    const std::int64_t second_ago = now_ns - nanoseconds(std::chrono::seconds(1)).count();
    std::optional<Sample> base;
    for (std::size_t i = 0; i < count_; ++i) {
        // Adding `history` before subtracting keeps the unsigned index from wrapping: with `next_`
        // 0 and i 0 it is 63.
        const Sample& s = samples_[(next_ + history - 1 - i) % history];  // newest first
        base = s;
        if (s.at_ns <= second_ago) break;
    }
    // The difference isn't scaled by elapsed time. Read every 250 ms, the base is the fourth
    // sample back; the very first reading has none and gives 0.
    r.rate = base ? c.envelopes - base->envelopes : 0;
    // Stored after the rate is taken, so a reading is never its own base. Once full, the ring
    // overwrites its oldest sample.
    samples_[next_] = Sample{now_ns, c.envelopes};
    next_ = (next_ + 1) % history;
    if (count_ < history) ++count_;
    return r;
}

}  // namespace quandrel
