// The health of one session's feed: what its client knows about the current connection and
// the session so far, written by the client's task and read from any thread.
//
// The client's writes per received frame or envelope are relaxed atomic stores by the one
// writing task (no lock, no allocation); the reader (`FeedHealthMeter`) turns them into a
// reading once in a while: the state, the rate over the last second, the age of the newest
// data, the gaps of the current connection, the reconnections of the session.
#pragma once

#include "dispatch.hpp"
#include "feed_bounds.hpp"
#include "l2_types.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quandrel {

// "live": a connection is open and the relay answers; "stale": a connection is open but
// nothing has arrived for feed_timing::unresponsive; "down": between connections.
enum class FeedState {
    live,
    stale,
    down
};

[[nodiscard]] std::string_view feed_state_name(FeedState s) noexcept;

class FeedHealth {
public:
    using Clock = std::chrono::steady_clock;

    explicit FeedHealth(Transport transport) noexcept;
    FeedHealth(const FeedHealth&) = delete;
    FeedHealth& operator=(const FeedHealth&) = delete;

    // ---- the client's side (one task writes)

    // A connection attempt starts: down, no retry pending.
    void connecting() noexcept;
    // A connection is open and subscribed: gaps start again from zero, and every connection
    // after the session's first counts as a reconnection.
    void opened(Clock::time_point now) noexcept;
    // The connection ended (or could not be made); the next attempt is due at `retry_at`.
    void closed(Clock::time_point retry_at) noexcept;
    // Something arrived from the relay.
    void alive(Clock::time_point now) noexcept { last_life_ns_.store(ticks(now), std::memory_order_relaxed); }
    // A data envelope arrived (decoded). The frame or packet that carried it is reported as a
    // sign of life on its own.
    void envelope(Clock::time_point now) noexcept {
        envelopes_.store(envelopes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        last_data_ns_.store(ticks(now), std::memory_order_relaxed);
    }
    // A decoded envelope: counts what the decoder left out to keep within its bounds (and
    // warns, once per connection and bound), naming the feed's `symbol`.
    void decoded(const L2Envelope& env, std::string_view symbol) {
        if ((env.texts_cut | env.rows_dropped) != 0) [[unlikely]] {
            if (env.texts_cut != 0) bounds_.hit(Bound::text, symbol, env.texts_cut);
            if (env.rows_dropped != 0) bounds_.hit(Bound::book_rows, symbol, env.rows_dropped);
        }
    }
    // The sequence check found `missed` messages missing.
    void gap(std::uint64_t missed) noexcept {
        gaps_.store(gaps_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        missed_.store(missed_.load(std::memory_order_relaxed) + missed, std::memory_order_relaxed);
    }
    // Where a transport that notices arrivals by itself (QUIC) stores the time of the latest
    // one, in Clock ticks of nanoseconds.
    [[nodiscard]] std::atomic<std::int64_t>& life_mark() noexcept { return last_life_ns_; }

    // The feed's bounds (feed_bounds.hpp); every connection attempt lets each warn again.
    [[nodiscard]] BoundHits& bounds() noexcept { return bounds_; }
    [[nodiscard]] const BoundHits& bounds() const noexcept { return bounds_; }

    // ---- the reader's side

    struct Counters {
        bool open = false;
        std::uint64_t envelopes = 0;
        std::int64_t last_life_ns = 0;  // 0: nothing yet
        std::int64_t last_data_ns = 0;  // 0: no data envelope yet in this session
        std::uint64_t gaps = 0;
        std::uint64_t missed = 0;
        std::uint64_t connections = 0;   // opened in this session
        std::int64_t since_unix_ms = 0;  // when the current connection opened
        std::int64_t retry_at_ns = 0;    // 0: no attempt pending (connecting, or open)
    };
    [[nodiscard]] Counters read() const noexcept;
    [[nodiscard]] Transport transport() const noexcept { return transport_; }

    [[nodiscard]] static std::int64_t ticks(Clock::time_point t) noexcept {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }

private:
    const Transport transport_;
    BoundHits bounds_;
    std::atomic<bool> open_{false};
    std::atomic<std::uint64_t> envelopes_{0};
    std::atomic<std::int64_t> last_life_ns_{0};
    std::atomic<std::int64_t> last_data_ns_{0};
    std::atomic<std::uint64_t> gaps_{0};
    std::atomic<std::uint64_t> missed_{0};
    std::atomic<std::uint64_t> connections_{0};
    std::atomic<std::int64_t> since_unix_ms_{0};
    std::atomic<std::int64_t> retry_at_ns_{0};
};

struct FeedHealthReading {
    FeedState state = FeedState::down;
    std::uint64_t rate = 0;              // data envelopes over the last second
    std::optional<std::int64_t> age_ms;  // since the session's newest data envelope
    std::uint64_t gaps = 0;              // of the current connection
    std::uint64_t missed = 0;
    std::uint64_t reconnects = 0;  // connections opened after the session's first
    Transport transport = Transport::websocket;
    std::optional<std::int64_t> since;     // unix ms when the current connection opened
    std::optional<std::int64_t> retry_ms;  // until the next attempt, while waiting for it

    friend bool operator==(const FeedHealthReading&, const FeedHealthReading&) = default;
};

// Reads one FeedHealth. Keeps the envelope counts of recent readings for the rate: read it
// regularly (a few times a second) for a rate over the last second. One reader per meter.
class FeedHealthMeter {
public:
    explicit FeedHealthMeter(const FeedHealth& health) noexcept : health_(health) {}

    [[nodiscard]] FeedHealthReading read(FeedHealth::Clock::time_point now);

private:
    struct Sample {
        std::int64_t at_ns = 0;
        std::uint64_t envelopes = 0;
    };
    static constexpr std::size_t history = 64;

    const FeedHealth& health_;
    Sample samples_[history]{};
    std::size_t next_ = 0;   // where the next sample goes
    std::size_t count_ = 0;  // samples held
};

}  // namespace quandrel
