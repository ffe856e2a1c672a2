#include "book.hpp"

#include "feed_bounds.hpp"
#include "log.hpp"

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


}  // namespace

std::int64_t price_key(double price) noexcept {
    const double x = price * 10000.0;
    if (std::fabs(x) < 4503599627370496.0) [[likely]] {  // 2^52: x may have a fraction
        const auto t = static_cast<std::int64_t>(x);     // truncation toward zero
        // Exact: the fractional part of a double is representable. Selects, not branches:
        // which way a price rounds is anybody's guess.
        const double frac = x - static_cast<double>(t);
        return t + static_cast<std::int64_t>(frac >= 0.5) -
               static_cast<std::int64_t>(frac <= -0.5);
    }
    if (std::isnan(x)) return 0;
    // From here on x is a whole number. 2^63 is exact as a double; -2^63 itself still fits.
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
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
bool SideMap::assign_impl(std::int32_t position, S&& exchange, double price, std::int64_t size) {
    const auto p = static_cast<std::uint32_t>(position);
    if (p >= prices_.size()) [[unlikely]] {
        if (p >= static_cast<std::uint32_t>(kDenseLimit)) {
            // The table holds fewer rows than the bound, so only here can a side outgrow it.
            static_assert(static_cast<std::size_t>(kDenseLimit) < bounds::max_book_rows);
            auto it = sparse_.find(position);
            if (it == sparse_.end()) {
                if (this->size() >= bounds::max_book_rows) return false;
                it = sparse_.try_emplace(position).first;
            }
            SparseRow& row = it->second;
            row.entry.exchange = std::forward<S>(exchange);
            row.entry.price = price;
            row.entry.size = size;
            row.key = price_key(price);
            return true;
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
    return true;
}

template <typename S>
bool SideMap::change(std::int32_t position, S&& exchange, double price, std::int64_t size,
                     bool store) {
    const auto p = static_cast<std::uint32_t>(position);
    if (p >= prices_.size() || exchange.size() >= sizeof(ShortName) ||
        exchange.capacity() < sizeof(ShortName) - 1) [[unlikely]] {
        if (store) return assign_impl(position, std::forward<S>(exchange), price, size);
        erase(position);
        return true;
    }
    // Stores and deletes take one path, with selects: which comes next is anybody's guess, and
    // what a delete writes into its now absent row is never read (its price becomes NaN).
    count_ += store ? 1 : 0;
    count_ -= present_[p];
    present_[p] = store ? 1 : 0;
    // Integer masks: the compiler turns a select of doubles into a branch.
    const std::uint64_t keep = 0 - static_cast<std::uint64_t>(store);
    prices_[p] = std::bit_cast<double>((std::bit_cast<std::uint64_t>(price) & keep) |
                                       (std::bit_cast<std::uint64_t>(kNaN) & ~keep));
    sizes_[p] = size;
    keys_[p] = price_key(price);
    // Reads only memory the string owns: see assign_impl.
    std::memcpy(&names_[p], exchange.data(), sizeof(ShortName));
    names_[p].length = static_cast<std::uint8_t>(exchange.size());
    high_ = std::max(high_, store ? p + 1 : 0U);
    return true;
}

bool SideMap::assign(std::int32_t position, const std::string& exchange, double price,
                     std::int64_t size) {
    return assign_impl(position, exchange, price, size);
}

bool SideMap::assign(std::int32_t position, std::string&& exchange, double price,
                     std::int64_t size) {
    return assign_impl(position, std::move(exchange), price, size);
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
        refusal_warned_ = false;
        ++clear_count_;
        return;
    }
    SideMap& side = sides_[update.side == Side::bid ? 0 : 1];
    const bool store =
        (update.operation == depth_op::insert || update.operation == depth_op::update) &&
        update.size != 0;
    if (!side.change(update.position, std::forward<U>(update).exchange, update.price, update.size,
                     store)) [[unlikely]] {
        refused();
        return;
    }
    ++update_count_;
}

void L2Book::refused() {
    ++refused_rows_;
    if (refusal_warned_) return;
    refusal_warned_ = true;
    log::get(log::book_target)
        ->warn("Order book of {}: a side is full ({} rows), new rows are dropped until the book is "
               "cleared",
               symbol_, bounds::max_book_rows);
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
// Prices arrive in no particular order, so grouping avoids branches that depend on them (a
// mispredicted branch costs more than the work of a row): rows are grouped by a stable radix sort
// on their price keys in ladder order, skipped when the rows already are in that order, as a
// relay's rows usually are. Only the levels that will be shown are then looked at row by row.

namespace {

// Bytes 0 .. n-1 of a little-endian word (n <= 8).
std::uint64_t low_bytes(std::size_t n) noexcept {
    return n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (n * 8)) - 1;
}

// Makes `dst` equal to `src`. Between two emissions most of a ladder is unchanged, and
// comparing is cheaper than copying. `src_padded`: 16 bytes can be read from src.data().
inline void set_text(std::string& dst, std::string_view src, bool src_padded) {
    const std::size_t n = src.size();
    if (n != dst.size()) {
        dst.assign(src);
        return;
    }
    if constexpr (std::endian::native == std::endian::little) {
        // A string's storage holds capacity() + 1 characters: 16 readable bytes here.
        if (src_padded && n < 16 && dst.capacity() >= 15) {
            std::uint64_t a[2];
            std::uint64_t b[2];
            std::memcpy(a, dst.data(), 16);
            std::memcpy(b, src.data(), 16);
            const std::uint64_t differ = ((a[0] ^ b[0]) & low_bytes(std::min<std::size_t>(n, 8))) |
                                         ((a[1] ^ b[1]) & low_bytes(n > 8 ? n - 8 : 0));
            if (differ != 0) dst.assign(src);
            return;
        }
    }
    if (std::string_view(dst) != src) dst.assign(src);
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
    row_keys_.resize(side.high_ + side.sparse_.size());
    std::uint32_t m = 0;
    {
        const std::uint64_t flip = descending ? ~std::uint64_t{0} : 0;
        const std::int64_t* keys = side.keys_.data();
        const std::uint8_t* present = side.present_.data();
        std::uint32_t* rows = rows_.data();
        std::uint64_t* row_keys = row_keys_.data();
        for (std::uint32_t p = 0; p < side.high_; ++p) {
            // Written for every position, kept only for a present row: a select, not a branch.
            rows[m] = p;
            row_keys[m] = (static_cast<std::uint64_t>(keys[p]) ^ kSignBit) ^ flip;
            m += present[p];
        }
    }
    sparse_rows_.clear();
    for (const auto& [position, row] : side.sparse_) {
        rows_[m] = kSparse | static_cast<std::uint32_t>(sparse_rows_.size());
        row_keys_[m] = order_value(row.key, descending);
        sparse_rows_.push_back(&row);
        ++m;
    }
    rows_.resize(n);
    row_keys_.resize(n);
    const auto price_of = [&](std::uint32_t id) {
        return (id & kSparse) == 0 ? side.prices_[id] : sparse_rows_[id & ~kSparse]->entry.price;
    };
    const auto size_of = [&](std::uint32_t id) {
        return (id & kSparse) == 0 ? side.sizes_[id] : sparse_rows_[id & ~kSparse]->entry.size;
    };

    // 2. Levels: runs of equal keys once the rows are in ladder order. The sort is stable, so
    //    each level starts with its first row met, which gives the level its price. Scanning
    //    stops once depth + 1 levels are complete: enough even if one of them is skipped.
    radix_sort(row_keys_, rows_);
    level_start_.resize(n + 1);
    level_start_[0] = 0;
    std::uint32_t levels = 1;
    std::size_t t = 1;
    while (t < n) {
        const std::size_t block_end = std::min(n, t + 16);
        for (; t < block_end; ++t) {
            // Written for every row: for a row that continues its level this lands on the next
            // level's entry, which that level's first row overwrites later.
            level_start_[levels] = static_cast<std::uint32_t>(t);
            levels += row_keys_[t] != row_keys_[t - 1] ? 1 : 0;
        }
        if (levels >= 2 && levels - 2 >= depth) break;  // (depth may be near SIZE_MAX)
    }
    std::uint32_t complete = levels;
    if (t < n) {
        --complete;  // the last level may go on past the rows scanned
    } else {
        level_start_[levels] = static_cast<std::uint32_t>(n);
    }

    // 3. The ladder. Only the level of key 0 can carry a NaN price (its first row's); it goes
    //    last, whatever the direction.
    std::uint32_t nan_level = kNone;
    const std::uint64_t zero = order_value(0, descending);
    for (std::uint32_t l = 0; l < complete; ++l) {
        const std::uint32_t first = level_start_[l];
        if (row_keys_[first] == zero && std::isnan(price_of(rows_[first]))) [[unlikely]] {
            nan_level = l;
        }
    }
    ladder_.clear();
    for (std::uint32_t l = 0; l < complete && ladder_.size() < depth; ++l) {
        if (l != nan_level) ladder_.push_back(l);
    }
    if (nan_level != kNone && ladder_.size() < depth) ladder_.push_back(nan_level);

    // 4. Each shown level: its price, total and venues, largest first. A level's rows are in
    //    the order met, and the insertion sort is stable.
    out.resize(ladder_.size());
    venues_.resize(n);
    for (std::size_t j = 0; j < ladder_.size(); ++j) {
        const std::uint32_t l = ladder_[j];
        const std::uint32_t begin = level_start_[l];
        const std::uint32_t end = level_start_[l + 1];
        // venues_ has room for every row (sized once per call): no growth inside the loop.
        const std::size_t count = end - begin;
        std::pair<std::int64_t, std::uint32_t>* venues = venues_.data();
        std::int64_t total = 0;
        for (std::uint32_t r = begin; r < end; ++r) {
            const std::int64_t size = size_of(rows_[r]);
            total = saturating_add(total, size);
            venues[r - begin] = {size, rows_[r]};
        }
        const auto larger = [](const auto& a, const auto& b) { return a.first > b.first; };
        if (count <= 16) {
            for (std::size_t a = 1; a < count; ++a) {
                const auto x = venues[a];
                std::size_t b = a;
                for (; b > 0 && larger(x, venues[b - 1]); --b) venues[b] = venues[b - 1];
                venues[b] = x;
            }
        } else {
            std::stable_sort(venues, venues + count, larger);
        }
        AggregatedLevel& dst = out[j];
        dst.price = price_of(rows_[begin]);
        dst.total_size = total;
        dst.exchanges.resize(count);
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint32_t id = venues[k].second;
            auto& venue = dst.exchanges[k];
            if ((id & kSparse) == 0) {
                set_text(venue.first, side.name_at(id), side.names_[id].length != SideMap::kLongName);
            } else {
                const std::string& text = sparse_rows_[id & ~kSparse]->entry.exchange;
                set_text(venue.first, text, text.capacity() >= 15);
            }
            venue.second = venues[k].first;
        }
    }
}

}  // namespace quandrel
