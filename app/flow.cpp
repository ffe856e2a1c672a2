#include "flow.hpp"

#include <algorithm>
#include <limits>

namespace quandrel::app {
namespace {

// now - then, saturating like the level totals.
std::int64_t change(std::int64_t now, std::int64_t then) {
    std::int64_t d = 0;
    if (__builtin_sub_overflow(now, then, &d)) {
        d = now > then ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return d;
}

void fill(const std::vector<AggregatedLevel>& levels, std::size_t shown,
          const std::vector<std::pair<std::int64_t, std::int64_t>>& then, FlowColumn& out) {
    const std::size_t n = std::min(shown, levels.size());
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t key = price_key(levels[i].price);
        const auto it = std::lower_bound(then.begin(), then.end(), key,
                                         [](const auto& entry, std::int64_t k) { return entry.first < k; });
        if (it != then.end() && it->first == key) {
            out[i] = change(levels[i].total_size, it->second);
        } else {
            out[i] = std::nullopt;
        }
    }
}

}  // namespace

void FlowTracker::reset() {
    first_ = 0;
    count_ = 0;
}

void FlowTracker::drop_expired(Clock::time_point now) {
    // Keep one snapshot at or before the cut (the reference) and every one after it.
    const auto cut = now - flow_window;
    while (count_ >= 2 && slot(1).at <= cut) {
        first_ = (first_ + 1) % ring_.size();
        --count_;
    }
}

const FlowTracker::Snapshot& FlowTracker::reference() const {
    // After drop_expired the oldest snapshot is the newest one at or before the cut, or, with
    // less history than the window, the oldest there is.
    return slot(0);
}

void FlowTracker::record(Clock::time_point now, const std::vector<AggregatedLevel>& bids,
                         const std::vector<AggregatedLevel>& asks, std::size_t shown,
                         FlowColumn& bid_flow, FlowColumn& ask_flow) {
    drop_expired(now);
    if (count_ == ring_.size()) {  // more than ten a second: the oldest goes
        first_ = (first_ + 1) % ring_.size();
        --count_;
    }
    Snapshot& s = slot(count_);
    ++count_;
    s.at = now;
    const std::vector<AggregatedLevel>* sides[2] = {&bids, &asks};
    for (int i = 0; i < 2; ++i) {
        auto& totals = s.sides[i];
        totals.clear();
        for (const auto& level : *sides[i]) totals.emplace_back(price_key(level.price), level.total_size);
        std::sort(totals.begin(), totals.end());
    }
    const Snapshot& then = reference();
    fill(bids, shown, then.sides[0], bid_flow);
    fill(asks, shown, then.sides[1], ask_flow);
}

}  // namespace quandrel::app
