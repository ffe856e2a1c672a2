// The Level II order book of one symbol: rows at numbered positions on each side, fed by
// DepthUpdate change notices, condensed at display time into a ladder of price levels.
//
// Nothing here locks: the application keeps one L2Book behind its own mutex, and the depth
// forwarder is the only writer during a session.
//
// Prices are expected to be finite. Rows with other prices never stop the program and give
// deterministic results:
//   - A NaN price has the price key 0 (see price_key), so it shares a level with prices that
//     round to 0.0000. A level whose price (the first row met) is NaN sorts after every other
//     level in both ladders, so it is the first level cut by the depth.
//   - +inf / -inf (and prices beyond the key range) saturate their key and sort as the
//     highest / lowest prices.
//   - best_bid / best_ask ignore NaN rows; they answer NaN only when every row of the side is NaN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "book_types.hpp"

namespace quandrel {

// One row of one side, as a value.
struct L2Entry {
    std::string exchange;  // venue or market-maker code as the relay sent it, possibly empty
    double price = 0.0;
    std::int64_t size = 0;

    friend bool operator==(const L2Entry&, const L2Entry&) = default;
};

// One row of one side as the book stores it; the text is valid until the next change of the side.
struct L2EntryView {
    std::string_view exchange;
    double price = 0.0;
    std::int64_t size = 0;
};

// One price level of the display ladder. JSON form: {"price","total_size","exchanges"} with
// exchanges as [[name, size], ...].
struct AggregatedLevel {
    double price = 0.0;
    std::int64_t total_size = 0;  // sum of the rows' sizes, saturating at the int64 limits
    // One pair per contributing row, largest size first; equal sizes keep the order met.
    std::vector<std::pair<std::string, std::int64_t>> exchanges;

    friend bool operator==(const AggregatedLevel&, const AggregatedLevel&) = default;
};

// The level key of a price: price × 10000 rounded to the nearest integer, halves away from zero,
// converted with saturation (above the int64 range gives the largest value, below the smallest,
// NaN gives 0). Rows whose keys are equal share a level.
[[nodiscard]] std::int64_t price_key(double price) noexcept;

// One side of the book: a map from row position (any 32-bit value) to a row. A position outside
// the table is stored only while the side holds fewer than bounds::max_book_rows rows, so a
// side never holds more than that plus the table's kDenseLimit positions.
// Positions 0 .. kDenseLimit-1 live in directly indexed arrays (one per field, so that scans
// read only what they need) that grow on demand up to the highest such position seen; any other
// position lives in a hash map. Iteration visits the arrays' rows in position order, then the
// hash map's rows. Each row keeps its price key, computed when the row is stored.
// Venue texts of up to 15 bytes are kept inside the row: storing one never allocates and costs
// a fixed 16-byte copy.
class SideMap {
public:
    static constexpr std::int32_t kDenseLimit = 1024;

    [[nodiscard]] std::size_t size() const noexcept { return count_ + sparse_.size(); }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }
    [[nodiscard]] std::optional<L2Entry> find(std::int32_t position) const;

    // Calls f(position, L2EntryView) for every row, in the iteration order described above.
    template <typename F>
    void for_each(F&& f) const {
        for (std::uint32_t p = 0; p < high_; ++p) {
            if (present_[p] != 0) {
                f(static_cast<std::int32_t>(p), L2EntryView{name_at(p), prices_[p], sizes_[p]});
            }
        }
        for (const auto& [position, row] : sparse_) {
            f(position, L2EntryView{row.entry.exchange, row.entry.price, row.entry.size});
        }
    }

    // Stores the row under `position`, replacing any row there. False (and nothing stored) when
    // the position is new, outside the table, and the side already holds bounds::max_book_rows
    // rows.
    bool assign(std::int32_t position, const std::string& exchange, double price, std::int64_t size);
    bool assign(std::int32_t position, std::string&& exchange, double price, std::int64_t size);
    // Removes the row at `position`; false when there was none.
    bool erase(std::int32_t position);
    // Removes every row, keeping the allocated room.
    void clear() noexcept;

    // Highest (or lowest) price of the side, ignoring NaN prices unless every row has one;
    // nullopt for an empty side.
    [[nodiscard]] std::optional<double> highest_price() const noexcept;
    [[nodiscard]] std::optional<double> lowest_price() const noexcept;

private:
    friend class AggregateScratch;
    friend class L2Book;

    static constexpr std::uint8_t kLongName = 0xFF;
    struct ShortName {
        char bytes[15];
        std::uint8_t length;  // kLongName: the text is in long_names_
    };
    struct SparseRow {
        L2Entry entry;
        std::int64_t key = 0;
    };

    template <typename S>
    bool assign_impl(std::int32_t position, S&& exchange, double price, std::int64_t size);
    // assign when `store`, else erase; one path for both within the table. False: refused (see
    // assign).
    template <typename S>
    bool change(std::int32_t position, S&& exchange, double price, std::int64_t size, bool store);
    template <bool Highest>
    [[nodiscard]] std::optional<double> best_price() const noexcept;
    void grow(std::uint32_t p);
    [[nodiscard]] std::string_view name_at(std::uint32_t p) const noexcept {
        const ShortName& n = names_[p];
        return n.length != kLongName ? std::string_view(n.bytes, n.length)
                                     : std::string_view(long_names_[p]);
    }

    // The table, one entry per position. An absent row has a NaN price, so that scans for the
    // best price need not look at present_.
    std::vector<double> prices_;
    std::vector<std::int64_t> sizes_;
    std::vector<std::int64_t> keys_;
    std::vector<ShortName> names_;
    std::vector<std::uint8_t> present_;
    std::vector<std::string> long_names_;  // sized like the table once a long text was stored
    std::uint32_t high_ = 0;               // one past the highest table position stored since the last clear
    std::size_t count_ = 0;                // rows present in the table
    std::unordered_map<std::int32_t, SparseRow> sparse_;
};

// Reusable working memory of L2Book::aggregate_into. One per caller; not shared between threads.
class AggregateScratch {
public:
    AggregateScratch() = default;

private:
    friend class L2Book;

    void run(const SideMap& side, std::size_t depth, bool descending,
             std::vector<AggregatedLevel>& out);
    // Stable sort of the pairs (keys[i], values[i]) by key, ascending.
    void radix_sort(std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& values);

    // Rows as ids: a table position, or kSparse | index into sparse_rows_.
    static constexpr std::uint32_t kSparse = 0x80000000U;
    std::vector<const SideMap::SparseRow*> sparse_rows_;
    // Per row, in ladder order once sorted: its id and its sort key.
    std::vector<std::uint32_t> rows_;
    std::vector<std::uint64_t> row_keys_;
    // Per level in ladder order: the position of its first row (plus an end marker).
    std::vector<std::uint32_t> level_start_;
    // The shown levels, in ladder order.
    std::vector<std::uint32_t> ladder_;
    // The venues of one level: (size, row id).
    std::vector<std::pair<std::int64_t, std::uint32_t>> venues_;
    std::vector<std::uint64_t> spare_keys_;
    std::vector<std::uint32_t> spare_values_;
};

class L2Book {
public:
    using SideMap = quandrel::SideMap;

    explicit L2Book(std::string symbol) : symbol_(std::move(symbol)) {}

    [[nodiscard]] const std::string& symbol() const noexcept { return symbol_; }
    // Applied relay changes (insert, update, delete, including deletes that found no row).
    // clear_book does not count: it is not a change from the relay.
    [[nodiscard]] std::uint64_t update_count() const noexcept { return update_count_; }
    // depth_op::clear_book operations applied (one per new connection of a feed client).
    [[nodiscard]] std::uint64_t clear_count() const noexcept { return clear_count_; }
    [[nodiscard]] const SideMap& bids() const noexcept { return sides_[0]; }
    [[nodiscard]] const SideMap& asks() const noexcept { return sides_[1]; }
    // Rows refused because their side was full, since the book was made.
    [[nodiscard]] std::uint64_t refused_rows() const noexcept { return refused_rows_; }

    // Insert and update store the row at its position (replacing any row there); a delete, or a
    // size of 0 with any operation, removes it. Other rows never move. depth_op::clear_book
    // empties both sides. Any other operation code is treated as a delete. A store of a new
    // position that the side has no room for (see SideMap) is refused: counted, and the
    // first refusal since the book was last cleared (each connection starts with a clear) logs
    // a warning.
    void apply(const DepthUpdate& update);
    void apply(DepthUpdate&& update);

    // The ladder of one side: rows grouped by price_key, each level priced by its first row met,
    // venues largest size first, levels highest price first when `descending` (bids) or lowest
    // first otherwise (asks), cut to `depth` levels.
    [[nodiscard]] static std::vector<AggregatedLevel> aggregate(const SideMap& side,
                                                                std::size_t depth,
                                                                bool descending);
    // The same ladder written into `out` (replacing its contents), reusing the memory of `out`
    // and of `scratch` from earlier calls: once they have grown to the book's size, a call
    // allocates only for a venue text longer than 15 bytes or a level of more than 16 venues.
    static void aggregate_into(const SideMap& side, std::size_t depth, bool descending,
                               AggregateScratch& scratch, std::vector<AggregatedLevel>& out);

    // Highest bid price / lowest ask price; nullopt for an empty side.
    [[nodiscard]] std::optional<double> best_bid() const noexcept;
    [[nodiscard]] std::optional<double> best_ask() const noexcept;

private:
    template <typename U>
    void apply_impl(U&& update);
    [[gnu::cold]] void refused();

    std::string symbol_;
    SideMap sides_[2];  // bids, asks: indexed rather than chosen by a branch, as sides alternate
                        // at random
    std::uint64_t update_count_ = 0;
    std::uint64_t refused_rows_ = 0;
    bool refusal_warned_ = false;
    std::uint64_t clear_count_ = 0;
};

}  // namespace quandrel
