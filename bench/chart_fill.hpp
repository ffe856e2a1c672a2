// A chart history filled with 30 minutes of columns shaped like a busy symbol's, for the
// benchmarks of get_chart_history (the back end's part, and the window's with a full ring):
// the touch walks at random a tick at a time, every column has chart_min_levels levels a side
// (the default depth's full column) with sizes from round lots to a few large resting orders,
// and up to six trade prints at or next to the touch. Deterministic: the same history each run.
#pragma once

#include "chart.hpp"

#include <cstdint>
#include <random>

namespace quandrel::bench {

// Fills `history` with `columns` columns of symbol `symbol`, 100 ms apart, the newest at
// `newest_ms` (Unix ms).
inline void fill_chart_history(app::ChartHistory& history, const std::string& symbol, std::size_t columns,
                               std::int64_t newest_ms) {
    using namespace quandrel::app;
    std::mt19937 rng(27);
    std::uniform_int_distribution<int> step(0, 99);
    std::uniform_int_distribution<std::int64_t> lot(1, 40);
    std::uniform_int_distribution<int> prints(0, 6);
    ChartView v;
    v.symbol = symbol;
    std::int64_t bid_cents = 500;  // $5.00
    std::vector<std::int64_t> sizes(2 * chart_min_levels);
    for (auto& s : sizes) s = 100 * lot(rng);
    for (std::size_t i = 0; i < columns; ++i) {
        const int r = step(rng);
        if (r < 4) bid_cents = std::max<std::int64_t>(100, bid_cents - 1);
        if (r >= 96) ++bid_cents;
        // A few sizes change each tick; now and then a large order rests.
        for (int k = 0; k < 8; ++k) {
            auto& s = sizes[static_cast<std::size_t>(step(rng)) % sizes.size()];
            s = step(rng) == 0 ? 100 * lot(rng) * 100 : 100 * lot(rng);
        }
        v.bids.clear();
        v.asks.clear();
        for (std::size_t k = 0; k < chart_min_levels; ++k) {
            v.bids.push_back(ChartLevel{static_cast<double>(bid_cents - static_cast<std::int64_t>(k)) / 100.0, sizes[k]});
            v.asks.push_back(ChartLevel{static_cast<double>(bid_cents + 1 + static_cast<std::int64_t>(k)) / 100.0,
                                        sizes[chart_min_levels + k]});
        }
        v.best_bid = static_cast<double>(bid_cents) / 100.0;
        v.best_ask = static_cast<double>(bid_cents + 1) / 100.0;
        const int n = prints(rng);
        for (int t = 0; t < n; ++t) {
            const bool buy = step(rng) < 50;
            history.add_print(static_cast<double>(bid_cents + (buy ? 1 : 0)) / 100.0, 100 * lot(rng),
                              buy ? PrintSide::buy : PrintSide::sell);
        }
        const auto time_ms = newest_ms - static_cast<std::int64_t>(columns - 1 - i) * 100;
        (void)history.close_column(v, time_ms, 0);
    }
}

}  // namespace quandrel::bench
