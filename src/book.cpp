#include "book.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace quandrel {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}

// Ascending order of the result is ladder order: unsigned order of the biased key, flipped for
// descending ladders.
std::uint64_t order_value(std::int64_t key, bool descending) noexcept {
    const std::uint64_t u = static_cast<std::uint64_t>(key) ^ kSignBit;
    return descending ? ~u : u;
}

// Ascending order of the result is descending order of the size.
std::uint64_t larger_first(std::int64_t size) noexcept {
    return ~(static_cast<std::uint64_t>(size) ^ kSignBit);
}

}  // namespace

std::int64_t price_key(double price) noexcept {
    const double x = price * 10000.0;
    if (std::isnan(x)) return 0;
    // 2^63 is exact as a double; -2^63 itself still fits.
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    const auto t = static_cast<std::int64_t>(x);  // truncation toward zero, in range here
    // Exact: the fractional part of a double is representable (and 0 once |x| >= 2^52).
    // Selects, not branches: which way a price rounds is anybody's guess.
    const double frac = x - static_cast<double>(t);
    return t + static_cast<std::int64_t>(frac >= 0.5) - static_cast<std::int64_t>(frac <= -0.5);
}

// ---------------------------------------------------------------------------------------------
// SideMap

std::optional<L2Entry> SideMap::find(std::int32_t position) const {
    const auto p = static_cast<std::uint32_t>(position);
    if (p < high_) {
        if (present_[p] == 0) return std::nullopt;
        return L2Entry{std::string(name_at(p)), prices_[p], sizes_[p]};
    }
    // Table positions are never kept in the hash map.
    if (p < static_cast<std::uint32_t>(kDenseLimit)) return std::nullopt;
    const auto it = sparse_.find(position);
    if (it == sparse_.end()) return std::nullopt;
    return it->second.entry;
}

void SideMap::grow(std::uint32_t p) {
    std::size_t n = std::max<std::size_t>(64, prices_.size());
    while (n <= p) n *= 2;
    n = std::min<std::size_t>(n, kDenseLimit);
    prices_.resize(n, kNaN);
    sizes_.resize(n, 0);
    keys_.resize(n, 0);
    names_.resize(n, ShortName{});
    present_.resize(n, 0);
    if (!long_names_.empty()) long_names_.resize(n);
}

template <typename S>
void SideMap::assign_impl(std::int32_t position, S&& exchange, double price, std::int64_t size) {
    const auto p = static_cast<std::uint32_t>(position);
    if (p >= prices_.size()) [[unlikely]] {
        if (p >= static_cast<std::uint32_t>(kDenseLimit)) {
            SparseRow& row = sparse_[position];
            row.entry.exchange = std::forward<S>(exchange);
            row.entry.price = price;
            row.entry.size = size;
            row.key = price_key(price);
            return;
        }
        grow(p);
    }
    count_ += present_[p] != 0 ? 0 : 1;
    present_[p] = 1;
    prices_[p] = price;
    sizes_[p] = size;
    keys_[p] = price_key(price);
    const std::size_t n = exchange.size();
    ShortName& name = names_[p];
    if (n < sizeof(name)) [[likely]] {
        if (exchange.capacity() >= sizeof(name) - 1) [[likely]] {
            // A string's storage holds capacity() + 1 characters, so this fixed-size copy reads
            // only memory the string owns; the bytes past its length are never used.
            std::memcpy(&name, exchange.data(), sizeof(name));
        } else {
            std::memcpy(name.bytes, exchange.data(), n);
        }
        name.length = static_cast<std::uint8_t>(n);
    } else {
        if (long_names_.empty()) long_names_.resize(prices_.size());
        long_names_[p] = std::forward<S>(exchange);
        name.length = kLongName;
    }
    high_ = std::max(high_, p + 1);
}

void SideMap::assign(std::int32_t position, const std::string& exchange, double price,
                     std::int64_t size) {
    assign_impl(position, exchange, price, size);
}

void SideMap::assign(std::int32_t position, std::string&& exchange, double price,
                     std::int64_t size) {
    assign_impl(position, std::move(exchange), price, size);
}

bool SideMap::erase(std::int32_t position) {
    const auto p = static_cast<std::uint32_t>(position);
    if (p < prices_.size()) {
        const bool was = present_[p] != 0;
        count_ -= was ? 1 : 0;
        present_[p] = 0;
        prices_[p] = kNaN;
        return was;
    }
    if (p < static_cast<std::uint32_t>(kDenseLimit)) return false;
    return sparse_.erase(position) != 0;
}

void SideMap::clear() noexcept {
    std::fill_n(present_.begin(), high_, std::uint8_t{0});
    std::fill_n(prices_.begin(), high_, kNaN);
    high_ = 0;
    count_ = 0;
    sparse_.clear();
}

template <bool Highest>
std::optional<double> SideMap::best_price() const noexcept {
    if (empty()) return std::nullopt;
    // Four independent running bests, so the scan is not one long chain of dependent compares.
    // A comparison with NaN is false, so NaN prices (and absent rows) never become the best.
    constexpr double start = Highest ? -std::numeric_limits<double>::infinity()
                                     : std::numeric_limits<double>::infinity();
    double best[4] = {start, start, start, start};
    std::size_t numbers = 0;
    const auto consider = [&](double& b, double v) {
        b = (Highest ? v > b : v < b) ? v : b;
        numbers += v == v ? 1 : 0;
    };
    const double* prices = prices_.data();
    std::uint32_t p = 0;
    for (; p + 4 <= high_; p += 4) {
        consider(best[0], prices[p]);
        consider(best[1], prices[p + 1]);
        consider(best[2], prices[p + 2]);
        consider(best[3], prices[p + 3]);
    }
    for (; p < high_; ++p) consider(best[0], prices[p]);
    for (const auto& [position, row] : sparse_) consider(best[0], row.entry.price);
    if (numbers == 0) return kNaN;  // every row has a NaN price
    const double a = Highest ? std::max(best[0], best[1]) : std::min(best[0], best[1]);
    const double b = Highest ? std::max(best[2], best[3]) : std::min(best[2], best[3]);
    return Highest ? std::max(a, b) : std::min(a, b);
}

std::optional<double> SideMap::highest_price() const noexcept { return best_price<true>(); }

std::optional<double> SideMap::lowest_price() const noexcept { return best_price<false>(); }

// ---------------------------------------------------------------------------------------------
// L2Book

template <typename U>
void L2Book::apply_impl(U&& update) {
    if (update.operation == depth_op::clear_book) {
        sides_[0].clear();
        sides_[1].clear();
        return;
    }
    SideMap& side = sides_[update.side == Side::bid ? 0 : 1];
    if ((update.operation == depth_op::insert || update.operation == depth_op::update) &&
        update.size != 0) {
        side.assign(update.position, std::forward<U>(update).exchange, update.price, update.size);
    } else {
        side.erase(update.position);
    }
    ++update_count_;
}

void L2Book::apply(const DepthUpdate& update) { apply_impl(update); }

void L2Book::apply(DepthUpdate&& update) { apply_impl(std::move(update)); }

std::optional<double> L2Book::best_bid() const noexcept { return bids().highest_price(); }

std::optional<double> L2Book::best_ask() const noexcept { return asks().lowest_price(); }

std::vector<AggregatedLevel> L2Book::aggregate(const SideMap& side, std::size_t depth,
                                               bool descending) {
    AggregateScratch scratch;
    std::vector<AggregatedLevel> out;
    scratch.run(side, depth, descending, out);
    return out;
}

void L2Book::aggregate_into(const SideMap& side, std::size_t depth, bool descending,
                            AggregateScratch& scratch, std::vector<AggregatedLevel>& out) {
    scratch.run(side, depth, descending, out);
}

// ---------------------------------------------------------------------------------------------
// Aggregation
//
// Prices, sizes and venues arrive in no particular order, so the steps avoid branches that
// depend on them (a mispredicted branch costs more than the work of a row): rows are grouped by
// a stable radix sort on their price keys in ladder order (skipped when the rows already are in
// that order, as a relay's rows usually are), and the venues of the shown levels are ordered by
// a second stable radix sort on their sizes.

namespace {

void set_text(std::string& dst, std::string_view src) {
    // Between two emissions most of a ladder is unchanged; comparing is cheaper than copying.
    // Venue codes are a few bytes: a plain loop beats a call to memcmp.
    bool same = dst.size() == src.size();
    for (std::size_t k = 0; same && k < src.size(); ++k) same = dst[k] == src[k];
    if (!same) dst.assign(src);
}

}  // namespace

void AggregateScratch::radix_sort(std::vector<std::uint64_t>& keys,
                                  std::vector<std::uint32_t>& values) {
    const std::size_t n = keys.size();
    if (n < 2) return;
    const std::uint64_t* k = keys.data();
    std::uint64_t varying = 0;
    bool sorted = true;
    for (std::size_t i = 1; i < n; ++i) {
        varying |= k[i] ^ k[0];
        sorted &= k[i] >= k[i - 1];
    }
    if (sorted) return;
    // Sort only the span of bits that differ, in as few passes of at most 8 bits as it takes.
    const int low = std::countr_zero(varying);
    const int span = 64 - std::countl_zero(varying) - low;
    const int passes = (span + 7) / 8;
    const int bits = (span + passes - 1) / passes;
    const std::uint64_t digit_mask = (std::uint64_t{1} << bits) - 1;
    const std::size_t buckets = std::size_t{1} << bits;
    spare_keys_.resize(n);
    spare_values_.resize(n);
    for (int pass = 0; pass < passes; ++pass) {
        const int shift = low + pass * bits;
        std::uint32_t start[256];
        std::fill_n(start, buckets, 0U);
        const std::uint64_t* from_keys = keys.data();
        const std::uint32_t* from_values = values.data();
        std::uint64_t* to_keys = spare_keys_.data();
        std::uint32_t* to_values = spare_values_.data();
        for (std::size_t i = 0; i < n; ++i) ++start[(from_keys[i] >> shift) & digit_mask];
        std::uint32_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::uint32_t count = start[b];
            start[b] = sum;
            sum += count;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t at = start[(from_keys[i] >> shift) & digit_mask]++;
            to_keys[at] = from_keys[i];
            to_values[at] = from_values[i];
        }
        keys.swap(spare_keys_);
        values.swap(spare_values_);
    }
}

void AggregateScratch::run(const SideMap& side, std::size_t depth, bool descending,
                           std::vector<AggregatedLevel>& out) {
    const std::size_t n = side.size();
    if (depth == 0 || n == 0) {
        out.clear();
        return;
    }

    // 1. The rows in iteration order, with their keys in ladder order.
    rows_.resize(side.high_ + side.sparse_.size());
    std::uint32_t m = 0;
    for (std::uint32_t p = 0; p < side.high_; ++p) {
        rows_[m] = p;  // kept only if present: a select, not a branch
        m += side.present_[p];
    }
    row_keys_.resize(n);
    for (std::uint32_t t = 0; t < m; ++t) {
        row_keys_[t] = order_value(side.keys_[rows_[t]], descending);
    }
    sparse_rows_.clear();
    for (const auto& [position, row] : side.sparse_) {
        rows_[m] = kSparse | static_cast<std::uint32_t>(sparse_rows_.size());
        row_keys_[m] = order_value(row.key, descending);
        sparse_rows_.push_back(&row);
        ++m;
    }
    rows_.resize(n);
    const auto price_of = [&](std::uint32_t id) {
        return (id & kSparse) == 0 ? side.prices_[id] : sparse_rows_[id & ~kSparse]->entry.price;
    };
    const auto size_of = [&](std::uint32_t id) {
        return (id & kSparse) == 0 ? side.sizes_[id] : sparse_rows_[id & ~kSparse]->entry.size;
    };
    const auto name_of = [&](std::uint32_t id) {
        return (id & kSparse) == 0 ? side.name_at(id)
                                   : std::string_view(sparse_rows_[id & ~kSparse]->entry.exchange);
    };

    // 2. Levels: runs of equal keys once the rows are in ladder order. The sort is stable, so
    //    each level starts with its first row met, which gives the level its price.
    radix_sort(row_keys_, rows_);
    level_start_.resize(n + 1);
    level_of_.resize(n);
    level_start_[0] = 0;
    level_of_[0] = 0;
    std::uint32_t levels = 1;
    for (std::uint32_t t = 1; t < n; ++t) {
        // Written for every row: for a row that continues its level this lands on the next
        // level's entry, which that level's first row overwrites later.
        level_start_[levels] = t;
        levels += row_keys_[t] != row_keys_[t - 1] ? 1 : 0;
        level_of_[t] = levels - 1;
    }
    level_start_[levels] = static_cast<std::uint32_t>(n);

    // 3. The ladder. Only the level of key 0 can carry a NaN price (its first row's); it goes
    //    last, whatever the direction.
    std::uint32_t nan_level = kNone;
    const std::uint64_t zero = order_value(0, descending);
    for (std::uint32_t l = 0; l < levels; ++l) {
        const std::uint32_t first = level_start_[l];
        if (row_keys_[first] == zero && std::isnan(price_of(rows_[first]))) nan_level = l;
    }
    const std::size_t shown = std::min<std::size_t>(depth, levels);
    ladder_.clear();
    for (std::uint32_t l = 0; l < levels && ladder_.size() < shown; ++l) {
        if (l != nan_level) ladder_.push_back(l);
    }
    if (ladder_.size() < shown) ladder_.push_back(nan_level);

    rank_.assign(levels, static_cast<std::uint32_t>(shown));
    out.resize(shown);
    fill_.assign(shown, 0);
    for (std::uint32_t j = 0; j < shown; ++j) {
        const std::uint32_t l = ladder_[j];
        rank_[l] = j;
        std::int64_t total = 0;
        for (std::uint32_t t = level_start_[l]; t < level_start_[l + 1]; ++t) {
            total = saturating_add(total, size_of(rows_[t]));
        }
        AggregatedLevel& dst = out[j];
        dst.price = price_of(rows_[level_start_[l]]);
        dst.total_size = total;
        dst.exchanges.resize(level_start_[l + 1] - level_start_[l]);
    }

    // 4. Venues of the shown levels, stably sorted by size (largest first) and dealt to their
    //    levels in that order: each level lists its venues largest first, and equal sizes keep
    //    the order they were met in.
    venue_keys_.resize(n + 1);
    venue_rows_.resize(n + 1);
    std::uint32_t v = 0;
    for (std::uint32_t t = 0; t < n; ++t) {
        // Rows of cut levels are written and then overwritten: a select, not a branch.
        venue_keys_[v] = larger_first(size_of(rows_[t]));
        venue_rows_[v] = t;
        v += rank_[level_of_[t]] < shown ? 1 : 0;
    }
    venue_keys_.resize(v);
    venue_rows_.resize(v);
    radix_sort(venue_keys_, venue_rows_);
    for (std::uint32_t u = 0; u < v; ++u) {
        const std::uint32_t t = venue_rows_[u];
        const std::uint32_t j = rank_[level_of_[t]];
        auto& venue = out[j].exchanges[fill_[j]++];
        set_text(venue.first, name_of(rows_[t]));
        venue.second = size_of(rows_[t]);
    }
}

}  // namespace quandrel
