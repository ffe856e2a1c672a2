// Size flow: how each price level's total size changed over the last five seconds.
//
// The depth forwarder records one snapshot of per-price totals per emission (at most ten a
// second) and asks, for the levels it shows, for the change against the snapshot of five
// seconds ago. Only the totals are kept (price key → total), never the rows.
//
// "Five seconds ago" is the newest snapshot taken at least `flow_window` before now. While
// less history than that exists (the first five seconds after Flow is switched on or the
// session starts), it is the oldest snapshot, so changes count from the moment recording
// began; a level absent from that snapshot is new.
//
// Snapshots hold every level the forwarder aggregated, which can be more than it shows: the
// forwarder aggregates `flow_history_depth` levels while Flow is on, so a level that moves into
// the shown depth (the book moves, or the depth is raised) still has its history.
#pragma once

#include "book.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quandrel::app {

inline constexpr std::chrono::seconds flow_window{5};
// Levels per side whose totals are kept while Flow is on (the page's largest depth).
inline constexpr std::size_t flow_history_depth = 50;
// Snapshots kept at most: five seconds at ten a second, and one older for the reference.
inline constexpr std::size_t flow_max_snapshots = 52;

// One side's change per level, parallel to the levels shown: total now minus total five
// seconds ago, or nullopt for a level that had no total then.
using FlowColumn = std::vector<std::optional<std::int64_t>>;

class FlowTracker {
public:
    using Clock = std::chrono::steady_clock;

    // Records the totals of `bids` and `asks` (every aggregated level) taken at `now`, then
    // fills `bid_flow` / `ask_flow` for the first `shown` levels of each side. `now` must not go
    // back in time. Not thread-safe: one tracker per depth forwarder.
    void record(Clock::time_point now, const std::vector<AggregatedLevel>& bids,
                const std::vector<AggregatedLevel>& asks, std::size_t shown, FlowColumn& bid_flow,
                FlowColumn& ask_flow);

    // Forgets every snapshot (Flow switched off, or a new session).
    void reset();

    [[nodiscard]] std::size_t snapshots() const { return count_; }

private:
    struct Snapshot {
        Clock::time_point at;
        // Sorted by price key; one entry per level.
        std::vector<std::pair<std::int64_t, std::int64_t>> sides[2];
    };

    [[nodiscard]] const Snapshot& reference() const;
    void drop_expired(Clock::time_point now);
    Snapshot& slot(std::size_t i) { return ring_[(first_ + i) % ring_.size()]; }
    [[nodiscard]] const Snapshot& slot(std::size_t i) const { return ring_[(first_ + i) % ring_.size()]; }

    // A ring whose slots (and their vectors' memory) are reused from one snapshot to the next.
    std::vector<Snapshot> ring_ = std::vector<Snapshot>(flow_max_snapshots);
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

}  // namespace quandrel::app
