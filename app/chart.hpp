// The chart's history: one column per 100 ms tick of a session, holding the resting size by
// price of the book (the same view the ladder is built from) and the trades of that tick summed
// by price and side, in a ring of the last 30 minutes.
//
// Prices are integer ticks of one history: 0.01 when the first priced book of the symbol is at
// $1 or above, 0.0001 below (the quoting increments of US equities). A price is first keyed like
// the book's levels (price_key), then rounded to the nearest tick, halves away from zero; levels
// that round to one tick share its cell. Non-finite prices, prices whose tick falls outside 32
// bits, and sizes of 0 or less make no cell; sizes saturate at 2^32 - 1.
//
// Writers: the depth forwarder (one per session) closes a column at every tick; the trades
// forwarder adds prints into the open column. Readers: the commands (history) and the depth
// forwarder (the event of a new column). All of it is thread-safe; no call waits for anything
// but the object's own short-held mutexes.
#pragma once

#include "book.hpp"
#include "payloads.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel::app {

// 30 minutes of 100 ms columns.
inline constexpr std::size_t chart_capacity = 18'000;
// Levels per side in a column: the display depth, at least chart_min_levels and at most
// chart_max_levels (the bound of a column's memory whatever depth a command asks for).
inline constexpr std::size_t chart_min_levels = 50;
inline constexpr std::size_t chart_max_levels = 100;
// Distinct (price, side) print sums in one column; a trade at a further price in the same
// tick is left out of the chart (the tape still shows it).
inline constexpr std::size_t chart_max_prints = 64;

[[nodiscard]] std::size_t chart_levels(std::size_t display_depth);

// Which side a trade took: sell at or below the best bid, buy at or above the best ask, mid
// inside the spread or when the book cannot tell (quote_of).
enum class PrintSide : std::uint8_t {
    sell = 0,
    buy = 1,
    mid = 2
};
[[nodiscard]] PrintSide print_side(Quote q);

// A column's flags.
namespace chart_flag {
// The history is interrupted just before this column: a reconnection of the feed, or a new
// session of the symbol. Only set on a column with data, and never on the oldest one kept.
inline constexpr std::uint8_t break_before = 1;
// The feed was down at this tick: the column has no cells (the book then is not the market).
inline constexpr std::uint8_t no_data = 2;
}  // namespace chart_flag

// The missing price of a column (an empty side).
inline constexpr std::int32_t no_tick = std::numeric_limits<std::int32_t>::min();

struct ChartCell {
    std::int32_t tick = 0;
    std::uint32_t size = 0;
    friend bool operator==(const ChartCell&, const ChartCell&) = default;
};

// One level of the book as the chart reads it: its price and total size.
struct ChartLevel {
    double price = 0.0;
    std::int64_t size = 0;
};

// The book at one tick, as the depth forwarder hands it to the history.
struct ChartView {
    std::string symbol;
    std::vector<ChartLevel> bids;  // best first, at most chart_levels(depth)
    std::vector<ChartLevel> asks;
    std::optional<double> best_bid;
    std::optional<double> best_ask;
};

// Copies the first `levels` levels of each ladder into `view` (reusing its memory).
void fill_chart_view(const std::vector<AggregatedLevel>& bids, const std::vector<AggregatedLevel>& asks,
                     std::size_t levels, ChartView& view);

// The price grid of one history: `keys_per_tick` units of price_key per tick.
struct ChartScale {
    std::int64_t keys_per_tick = 0;  // 0: not known yet (no priced book seen)

    // The scale for a symbol trading at `price`.
    [[nodiscard]] static ChartScale for_price(double price);
    [[nodiscard]] bool known() const { return keys_per_tick > 0; }
    // The tick of `price`; nullopt when it has none (see the top of this file).
    [[nodiscard]] std::optional<std::int32_t> tick_of(double price) const;
    [[nodiscard]] std::optional<std::int32_t> tick_of_key(std::int64_t key) const;
    // The price of one tick, in dollars.
    [[nodiscard]] double tick_size() const { return static_cast<double>(keys_per_tick) / 10000.0; }
};

// One column read back from the history.
struct ChartColumn {
    std::int64_t time_ms = 0;  // Unix time of the tick
    std::uint8_t flags = 0;
    std::int32_t best_bid = no_tick;
    std::int32_t best_ask = no_tick;
    std::vector<ChartCell> bids;       // best first
    std::vector<ChartCell> asks;       // best first
    std::vector<ChartCell> prints[3];  // by PrintSide, in the order the prices first traded
};

// A copy of the history (or of its newest column), ready to encode. Cells of all columns lie
// in one array: per column its bids, asks, then sell, buy and mid prints, `counts` giving the
// five lengths.
struct ChartSnapshot {
    struct Header {
        std::int64_t time_ms = 0;
        std::uint64_t first = 0;  // index of the column's first cell
        std::int32_t best_bid = no_tick;
        std::int32_t best_ask = no_tick;
        std::uint16_t counts[5] = {};
        std::uint8_t flags = 0;
    };
    std::optional<std::string> symbol;
    ChartScale scale;
    std::vector<Header> headers;  // oldest first
    std::vector<ChartCell> cells;

    [[nodiscard]] std::size_t size() const { return headers.size(); }
    [[nodiscard]] ChartColumn column(std::size_t i) const;
};

// The JSON form of a snapshot: "chart-column" carries one column, get_chart_history all of
// them, in the same shape so that the page reads both alike. The columns' numbers travel packed,
// so that a full history is a few megabytes of text in a handful of strings rather than millions
// of JSON numbers (which the web view's reply path converts one value at a time):
//   {"symbol": text|null, "tick": price of one tick|null, "base": tick, "t0": Unix ms,
//    "columns": n, "cell_count": m,
//    "time": n values, ms after the previous column (the first: after t0), signed;
//    "flags": n values;
//    "best_bid", "best_ask": n values each, 0 for none, else 1 + the signed difference from
//        the previous column's that had one (the first from base);
//    "counts": 5 n values: bids, asks, sell prints, buy prints, mid prints of each column;
//    "ticks": m values, each cell's tick minus the previous cell's (the first's minus base),
//        signed, the cells of all columns in the order of counts;
//    "sizes": m values, the cells' sizes}
// Each list is a base64 text (standard alphabet, padded) of LEB128 varints, 7 bits a byte, low
// first; a signed value v is written zigzagged ((v << 1) ^ (v >> 63)). `base` is the newest
// column's best bid, else its best ask, else 0.
[[nodiscard]] std::string chart_json(const ChartSnapshot& s);

class ChartHistory {
public:
    ChartHistory() = default;
    ChartHistory(const ChartHistory&) = delete;
    ChartHistory& operator=(const ChartHistory&) = delete;

    // ---- the trades forwarder

    // Adds a trade into the open column's sums for its price and side. Trades with a
    // non-finite price or a size of 0 or less are left out.
    void add_print(double price, std::int64_t size, PrintSide side);

    // ---- the depth forwarder, once per tick

    // Closes the open column: the book of `view` (no cells with chart_flag::no_data) and the
    // prints added since the previous column, at `time_ms`. A view of another symbol than the
    // history's first empties the history (its prints included). Returns the stored column as
    // a one-column snapshot.
    ChartSnapshot close_column(const ChartView& view, std::int64_t time_ms, std::uint8_t flags);

    // ---- readers

    [[nodiscard]] ChartSnapshot snapshot() const;
    [[nodiscard]] std::size_t size() const;
    // Bytes held by the ring: its column headers and cells as allocated.
    [[nodiscard]] std::size_t memory_bytes() const;

private:
    struct PendingPrint {
        std::int64_t key = 0;  // price_key of the price
        std::uint64_t size = 0;
        PrintSide side = PrintSide::mid;
    };

    void reset_locked(std::string symbol);
    void append_cells_locked(const std::vector<ChartCell>& cells);
    void reserve_cells_locked(std::size_t more);

    // The open column's prints, apart from the ring so that a trade never waits for a copy
    // of the history.
    mutable std::mutex prints_mutex_;
    std::vector<PendingPrint> pending_;

    mutable std::mutex ring_mutex_;
    std::optional<std::string> symbol_;
    ChartScale scale_;
    std::vector<ChartSnapshot::Header> headers_;  // ring of chart_capacity, allocated on first use
    std::size_t oldest_ = 0;                      // index of the oldest header
    std::size_t count_ = 0;
    // The cells of the kept columns, first in, first out: cell i lies at i % cells_.size().
    std::vector<ChartCell> cells_;
    std::uint64_t cells_begin_ = 0;
    std::uint64_t cells_end_ = 0;
    // Working memory of close_column.
    std::vector<ChartCell> scratch_;
    std::vector<PendingPrint> taken_;
};

}  // namespace quandrel::app
