/*
 * Keeps a bounded history of book depth and prints as columns of price-tick cells, and encodes it
 * as compact JSON. add_print() gathers prints in pending_ until close_column() takes them, joins
 * them with a ChartView and appends one header and its cells to two rings. A header's five counts
 * cut its cells into runs of bids, asks and the three print sides, in that order, which column()
 * relies on and chart_json() passes on. prints_mutex_ guards the pending prints and ring_mutex_
 * the rings, so adding a print does not wait for a snapshot being copied.
 */
#include "chart.hpp"

#include "json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quandrel::app {
namespace {

constexpr std::uint32_t max_cell_size = std::numeric_limits<std::uint32_t>::max();
// The most cells one column can hold.
constexpr std::size_t max_column_cells = 2 * chart_max_levels + chart_max_prints;

// Caps at 4294967295 instead of wrapping, so a huge size does not turn into a small one.
std::uint32_t cell_size(std::uint64_t size) {
    return size > max_cell_size ? max_cell_size : static_cast<std::uint32_t>(size);
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Adds `size` at `tick` to the run that starts at `run_begin` in `cells`: into the cell of that
// tick if the run has one, else as a new cell at the end.
void add_to_run(std::vector<ChartCell>& cells, std::size_t run_begin, std::int32_t tick,
                std::uint64_t size) {
    // Prints come in order of arrival, not of price, so the whole run is searched. Starting at
    // run_begin keeps sizes out of the earlier runs in the same vector.
    for (std::size_t i = run_begin; i < cells.size(); ++i) {
        if (cells[i].tick == tick) {
            cells[i].size = cell_size(add_saturating(cells[i].size, size));
            return;
        }
    }
    cells.push_back(ChartCell{tick, cell_size(size)});
}

// One side of the book: levels come in ladder order, so levels sharing a tick are neighbours.
std::uint16_t append_side(const ChartScale& scale, const std::vector<ChartLevel>& levels,
                          std::vector<ChartCell>& cells) {
    // Marks where this side starts. Without it the first ask could merge into the last bid when
    // both round to one tick.
    const std::size_t begin = cells.size();
    for (const auto& level : levels) {
        if (level.size <= 0) continue;
        const auto tick = scale.tick_of(level.price);
        if (!tick) continue;
        const auto size = static_cast<std::uint64_t>(level.size);
        if (cells.size() > begin && cells.back().tick == *tick) {
            cells.back().size = cell_size(add_saturating(cells.back().size, size));
        } else if (cells.size() - begin < chart_max_levels) {
            // Once the side has chart_max_levels cells, a new tick is dropped, while levels on the
            // last kept tick still add to its size.
            cells.push_back(ChartCell{*tick, cell_size(size)});
        }
    }
    return static_cast<std::uint16_t>(cells.size() - begin);
}

std::int32_t tick_or_none(const ChartScale& scale, const std::optional<double>& price) {
    if (!price) return no_tick;
    return scale.tick_of(*price).value_or(no_tick);
}

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Writes seven bits a byte, lowest first, with the high bit set on every byte but the last: 300
// becomes AC 02.
void put_varint(std::string& bytes, std::uint64_t v) {
    while (v >= 0x80) {
        bytes.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    bytes.push_back(static_cast<char>(v));
}

// Maps small differences of either sign to small numbers, so that they stay short as varints: 0,
// -1, 1, -2 become 0, 1, 2, 3. The left shift is done unsigned to avoid signed overflow.
std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// Appends `bytes` to `out` in standard base64, padded.
void append_base64(std::string& out, const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const std::size_t at = out.size();
    out.resize(at + (n + 2) / 3 * 4);
    // Taken after the resize, which may move the string's buffer.
    char* o = out.data() + at;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t w = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        *o++ = alphabet[w >> 18];
        *o++ = alphabet[(w >> 12) & 63];
        *o++ = alphabet[(w >> 6) & 63];
        *o++ = alphabet[w & 63];
    }
    // One byte left over gives two characters and "==", two give three and "=". The size computed
    // above already includes this group: 4 bytes make 8 characters.
    if (i < n) {
        const std::uint32_t w = (std::uint32_t{in[i]} << 16) | (i + 1 < n ? std::uint32_t{in[i + 1]} << 8 : 0);
        *o++ = alphabet[w >> 18];
        *o++ = alphabet[(w >> 12) & 63];
        *o++ = i + 1 < n ? alphabet[(w >> 6) & 63] : '=';
        *o++ = '=';
    }
}

// ,"name":"<base64 of bytes>"
void append_packed(std::string& out, const char* name, const std::string& bytes) {
    out += ",\"";
    out += name;
    out += "\":\"";
    append_base64(out, bytes);
    out += '"';
}

}  // namespace

std::size_t chart_levels(std::size_t display_depth) {
    return std::clamp(display_depth, chart_min_levels, chart_max_levels);
}

PrintSide print_side(Quote q) {
    switch (q) {
        case Quote::up: return PrintSide::buy;
        case Quote::down: return PrintSide::sell;
        case Quote::flat: return PrintSide::mid;
    }
    // Reached only by a value outside the enumerators, which counts as mid.
    return PrintSide::mid;
}

// Copies at most `levels` entries a side in the order given, which append_side() needs for its
// merging. The view's vectors are cleared rather than replaced, so a reused view keeps their
// storage; its other members are left alone.
void fill_chart_view(const std::vector<AggregatedLevel>& bids, const std::vector<AggregatedLevel>& asks,
                     std::size_t levels, ChartView& view) {
    const auto copy = [levels](const std::vector<AggregatedLevel>& from, std::vector<ChartLevel>& to) {
        to.clear();
        const std::size_t n = std::min(levels, from.size());
        for (std::size_t i = 0; i < n; ++i) to.push_back(ChartLevel{from[i].price, from[i].total_size});
    };
    copy(bids, view.bids);
    copy(asks, view.asks);
}

// From 1.0 up a tick is 100 price keys, below that a single key. With 10000 keys to a price unit,
// that makes ticks of 0.01 and 0.0001. A price that is not finite gives the default scale.
ChartScale ChartScale::for_price(double price) {
    if (!std::isfinite(price)) return {};
    return ChartScale{price >= 1.0 ? 100 : 1};
}

std::optional<std::int32_t> ChartScale::tick_of(double price) const {
    if (!known() || !std::isfinite(price)) return std::nullopt;
    return tick_of_key(price_key(price));
}

std::optional<std::int32_t> ChartScale::tick_of_key(std::int64_t key) const {
    if (!known()) return std::nullopt;
    const std::int64_t k = keys_per_tick;
    std::int64_t q = key / k;
    const std::int64_t r = key % k;  // same sign as key
    // Rounds to the nearest tick, halves away from zero. With 100 keys a tick, key 1012350 leaves
    // 50 and goes from 10123 up to 10124, and key -150 goes to -2. With one key a tick the
    // remainder is 0 and the key is the tick.
    if (2 * (r < 0 ? -r : r) >= k) q += key < 0 ? -1 : 1;
    // no_tick itself is reserved.
    if (q <= std::int64_t{no_tick} || q > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(q);
}

ChartColumn ChartSnapshot::column(std::size_t i) const {
    // at() throws std::out_of_range for an index past the last column.
    const Header& h = headers.at(i);
    ChartColumn c;
    c.time_ms = h.time_ms;
    c.flags = h.flags;
    c.best_bid = h.best_bid;
    c.best_ask = h.best_ask;
    std::size_t at = static_cast<std::size_t>(h.first);
    // Must list the runs in the order in which close_column() appends them, since the counts alone
    // tell where each one ends.
    std::vector<ChartCell>* runs[5] = {&c.bids, &c.asks, &c.prints[0], &c.prints[1], &c.prints[2]};
    for (int r = 0; r < 5; ++r) {
        runs[r]->assign(cells.begin() + static_cast<std::ptrdiff_t>(at),
                        cells.begin() + static_cast<std::ptrdiff_t>(at + h.counts[r]));
        at += h.counts[r];
    }
    return c;
}

std::string chart_json(const ChartSnapshot& s) {
    // The start value for the price differences: the newest column's best bid, else its best ask,
    // else 0. Starting near the current price keeps the first differences short.
    std::int64_t base = 0;
    if (!s.headers.empty()) {
        const auto& newest = s.headers.back();
        if (newest.best_bid != no_tick) {
            base = newest.best_bid;
        } else if (newest.best_ask != no_tick) {
            base = newest.best_ask;
        }
    }
    const std::int64_t t0 = s.headers.empty() ? 0 : s.headers.front().time_ms;

    // The columns' varints, array by array; most are one or two bytes.
    std::string time, flags, best_bid, best_ask, counts, ticks, sizes;
    const std::size_t n = s.headers.size();
    time.reserve(n);
    flags.reserve(n);
    best_bid.reserve(n);
    best_ask.reserve(n);
    counts.reserve(5 * n);
    ticks.reserve(s.cells.size() * 2);
    sizes.reserve(s.cells.size() * 3);
    std::int64_t previous_time = t0;
    std::int64_t previous_bid = base;
    std::int64_t previous_ask = base;
    const auto put_best = [](std::string& bytes, std::int32_t tick, std::int64_t& previous) {
        // 0 stands for no price, so real differences are shifted up by one. `previous` stays put
        // across a gap: with base 10000, the bids 10000, none, 10002 are written as 1, 0, 5.
        if (tick == no_tick) {
            put_varint(bytes, 0);
            return;
        }
        put_varint(bytes, zigzag(std::int64_t{tick} - previous) + 1);
        previous = tick;
    };
    for (const auto& h : s.headers) {
        put_varint(time, zigzag(h.time_ms - previous_time));
        previous_time = h.time_ms;
        put_varint(flags, h.flags);
        put_best(best_bid, h.best_bid, previous_bid);
        put_best(best_ask, h.best_ask, previous_ask);
        for (const auto c : h.counts) put_varint(counts, c);
    }
    // Runs on through all cells without restarting at a column or side, so a reader has to decode
    // the ticks from the first cell onwards.
    std::int64_t previous_tick = base;
    for (const auto& c : s.cells) {
        put_varint(ticks, zigzag(std::int64_t{c.tick} - previous_tick));
        previous_tick = c.tick;
        put_varint(sizes, c.size);
    }

    std::string out;
    const std::size_t packed = time.size() + flags.size() + best_bid.size() + best_ask.size() + counts.size() +
                               ticks.size() + sizes.size();
    // Base64 turns 3 bytes into 4 characters; each of the seven arrays may need one more group of
    // 4 for its remainder. The 256 is room for the names and numbers around them.
    out.reserve(256 + packed / 3 * 4 + 7 * 4);
    out += "{\"symbol\":";
    if (s.symbol) {
        json::append_string(out, *s.symbol);
    } else {
        out += "null";
    }
    out += ",\"tick\":";
    if (s.scale.known()) {
        json::append_double(out, s.scale.tick_size());
    } else {
        out += "null";
    }
    out += ",\"base\":";
    append_int(out, base);
    out += ",\"t0\":";
    append_int(out, t0);
    out += ",\"columns\":";
    append_int(out, static_cast<std::int64_t>(n));
    out += ",\"cell_count\":";
    append_int(out, static_cast<std::int64_t>(s.cells.size()));
    append_packed(out, "time", time);
    append_packed(out, "flags", flags);
    append_packed(out, "best_bid", best_bid);
    append_packed(out, "best_ask", best_ask);
    append_packed(out, "counts", counts);
    append_packed(out, "ticks", ticks);
    append_packed(out, "sizes", sizes);
    out += '}';
    return out;
}

void ChartHistory::add_print(double price, std::int64_t size, PrintSide side) {
    if (!std::isfinite(price) || size <= 0) return;
    const std::int64_t key = price_key(price);
    std::lock_guard l(prints_mutex_);
    for (auto& p : pending_) {
        // One entry for each price and side, so repeated prints at a price take no further room.
        if (p.key == key && p.side == side) {
            p.size = add_saturating(p.size, static_cast<std::uint64_t>(size));
            return;
        }
    }
    // When the list is full, a new price or side is dropped until the next column, while entries
    // already there go on growing.
    if (pending_.size() < chart_max_prints) {
        pending_.push_back(PendingPrint{key, static_cast<std::uint64_t>(size), side});
    }
}

// Calls must not overlap: taken_ is swapped under prints_mutex_ but read under ring_mutex_. The
// returned snapshot holds just the new column.
ChartSnapshot ChartHistory::close_column(const ChartView& view, std::int64_t time_ms, std::uint8_t flags) {
    {
        std::lock_guard l(prints_mutex_);
        taken_.clear();
        // The swap keeps the time under prints_mutex_ short and hands the cleared vector's storage
        // back to pending_ for the next column.
        taken_.swap(pending_);
    }
    std::lock_guard l(ring_mutex_);
    if (symbol_ != view.symbol) {
        // After another symbol's history, whose the prints were cannot be told.
        if (symbol_) taken_.clear();
        reset_locked(view.symbol);
    }
    // Fixed by the first usable price and kept until the symbol changes, so that ticks mean the
    // same in every column. A history that starts at 0.98 keeps its fine ticks even when the price
    // later passes 1.0.
    if (!scale_.known()) {
        for (const auto& price : {view.best_bid, view.best_ask}) {
            if (price && std::isfinite(*price)) {
                scale_ = ChartScale::for_price(*price);
                break;
            }
        }
        if (!scale_.known() && !taken_.empty()) {
            scale_ = ChartScale::for_price(static_cast<double>(taken_.front().key) / 10000.0);
        }
    }

    ChartSnapshot::Header h;
    h.time_ms = time_ms;
    scratch_.clear();
    // A column without data has only its time and flags. Prints taken for it are dropped, not
    // carried over to the next one.
    if ((flags & chart_flag::no_data) == 0) {
        h.best_bid = tick_or_none(scale_, view.best_bid);
        h.best_ask = tick_or_none(scale_, view.best_ask);
        h.counts[0] = append_side(scale_, view.bids, scratch_);
        h.counts[1] = append_side(scale_, view.asks, scratch_);
        for (std::uint8_t side = 0; side < 3; ++side) {
            const std::size_t begin = scratch_.size();
            for (const auto& p : taken_) {
                if (static_cast<std::uint8_t>(p.side) != side) continue;
                const auto tick = scale_.tick_of_key(p.key);
                // Prints with different keys can share a tick, so they are merged again here: with
                // 100 keys a tick, 1012310 and 1012340 both land on 10123.
                if (tick) add_to_run(scratch_, begin, *tick, p.size);
            }
            h.counts[2 + side] = static_cast<std::uint16_t>(scratch_.size() - begin);
        }
    }
    if (count_ == 0) flags = static_cast<std::uint8_t>(flags & ~chart_flag::break_before);
    h.flags = flags;

    if (headers_.empty()) headers_.resize(chart_capacity);
    // A full ring gives up its oldest column. Moving cells_begin_ to the next column's first cell
    // frees the old cells, which is why this comes before room is reserved.
    if (count_ == chart_capacity) {
        oldest_ = (oldest_ + 1) % chart_capacity;
        --count_;
        cells_begin_ = headers_[oldest_].first;
    }
    reserve_cells_locked(scratch_.size());
    // A running cell number since the last reset, not a position in cells_; it is reduced modulo
    // the ring's size only on access, so it stays valid when the ring grows.
    h.first = cells_end_;
    append_cells_locked(scratch_);
    headers_[(oldest_ + count_) % chart_capacity] = h;
    ++count_;

    ChartSnapshot one;
    one.symbol = symbol_;
    one.scale = scale_;
    // The ring already has its copy of the header. This one goes with a snapshot whose cells start
    // at 0.
    h.first = 0;
    one.headers.push_back(h);
    one.cells = scratch_;
    return one;
}

ChartSnapshot ChartHistory::snapshot() const {
    ChartSnapshot s;
    std::lock_guard l(ring_mutex_);
    s.symbol = symbol_;
    s.scale = scale_;
    s.headers.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) {
        auto h = headers_[(oldest_ + i) % chart_capacity];
        // Turns the running number into an index into the snapshot's cells: with cells_begin_ at
        // 5000, a column starting at 5120 gets 120.
        h.first -= cells_begin_;
        s.headers.push_back(h);
    }
    // The oldest column kept has nothing before it to break from.
    if (!s.headers.empty()) {
        s.headers.front().flags = static_cast<std::uint8_t>(s.headers.front().flags & ~chart_flag::break_before);
    }
    const std::size_t used = static_cast<std::size_t>(cells_end_ - cells_begin_);
    s.cells.resize(used);
    // Guards the modulo below, as the ring has size 0 until the first cells are stored.
    if (used > 0) {
        const std::size_t cap = cells_.size();
        const std::size_t start = static_cast<std::size_t>(cells_begin_ % cap);
        // The cells in use may wrap round the end of the ring. With 4096 slots, a start at 4000
        // and 200 cells, 96 are copied from the end and 104 from the front.
        const std::size_t first_part = std::min(used, cap - start);
        std::memcpy(s.cells.data(), cells_.data() + start, first_part * sizeof(ChartCell));
        std::memcpy(s.cells.data() + first_part, cells_.data(), (used - first_part) * sizeof(ChartCell));
    }
    return s;
}

std::size_t ChartHistory::size() const {
    std::lock_guard l(ring_mutex_);
    return count_;
}

// Counts the storage reserved for the two rings, used or not, but not the pending prints or the
// scratch vectors.
std::size_t ChartHistory::memory_bytes() const {
    std::lock_guard l(ring_mutex_);
    return headers_.capacity() * sizeof(ChartSnapshot::Header) + cells_.capacity() * sizeof(ChartCell);
}

// Needs ring_mutex_ held. Only the positions go back to zero; both rings keep their storage for
// the next symbol.
void ChartHistory::reset_locked(std::string symbol) {
    symbol_ = std::move(symbol);
    scale_ = ChartScale{};
    oldest_ = 0;
    count_ = 0;
    cells_begin_ = 0;
    cells_end_ = 0;
}

void ChartHistory::reserve_cells_locked(std::size_t more) {
    const std::size_t used = static_cast<std::size_t>(cells_end_ - cells_begin_);
    const std::size_t cap = cells_.size();
    if (used + more <= cap) return;
    // Doubling, up to what a full ring of the largest columns can need.
    const std::size_t bound = chart_capacity * max_column_cells;
    // Takes the largest of the three, so the result holds the request even where doubling or the
    // bound would fall short.
    const std::size_t grown = std::max({std::size_t{4096}, std::min(cap * 2, bound), used + more});
    std::vector<ChartCell> next(grown);
    // Each cell must be placed anew, since its slot depends on the ring's size: cell 5000 sits in
    // slot 904 of 4096 but in slot 5000 of 8192. An empty ring has no cells in use, so `% cap` is
    // not reached with 0.
    for (std::uint64_t i = cells_begin_; i < cells_end_; ++i) next[i % grown] = cells_[i % cap];
    cells_.swap(next);
}

// reserve_cells_locked() must have made room first; otherwise the oldest cells still in use would
// be overwritten.
void ChartHistory::append_cells_locked(const std::vector<ChartCell>& cells) {
    const std::size_t cap = cells_.size();
    for (const auto& c : cells) {
        cells_[cells_end_ % cap] = c;
        ++cells_end_;
    }
}

}  // namespace quandrel::app
