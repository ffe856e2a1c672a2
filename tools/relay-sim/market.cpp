/*
 * Simulates one symbol's order book and trades from a seeded generator, so the same symbol, seed,
 * start price and sequence of calls give the same events. Two books are kept: sides_ is changed by
 * each random action, while published_ follows only the events already handed out by next. An
 * action changes sides_ and queues the events that describe the change; next runs actions when the
 * queue is empty, hands out one event and applies it to published_. The order and number of random
 * draws are part of the result, so an added or moved draw changes everything after it.
 */
#include "market.hpp"

#include <algorithm>
#include <cstdio>

namespace quandrel::sim {
namespace {

// Rows and events store an index into this table. Index 0 stands for no named venue, 1 to 14 are
// exchanges and 15 to 28 market makers, so an exchange added to the list also moves
// first_market_maker.
constexpr std::array<std::string_view, 29> venues = {
    "",
    // exchanges
    "NSDQ", "ARCA", "BATS", "EDGX", "IEX", "NYSE", "AMEX", "BYX", "EDGEA", "PSX", "MEMX", "PEARL",
    "LTSE", "BEX",
    // market makers
    "CDRG", "VIRT", "GSCO", "UBSS", "JPMS", "MSCO", "SUSQ", "NITE", "ETMM", "CSTI", "GTSM", "HRTF",
    "JANE", "TMBR"};
constexpr std::uint8_t first_exchange = 1;
constexpr std::uint8_t first_market_maker = 15;

// How deep below (bids) or above (asks) the top a new row goes, in ticks: most rows near the
// top, so several venues share each of the first levels.
constexpr std::array<int, 16> level_table = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 4, 4, 5, 6, 7};
// level_table reaches level 7 at most, so a row placed there can fall five more levels behind
// before refit moves it.
constexpr int deepest_level = 12;  // rows further from the top are brought back by refit

// 09:30 as milliseconds since midnight, 34,200,000.
constexpr std::uint32_t open_ms = (9 * 3600 + 30 * 60) * 1000;

// A fixed hash rather than std::hash, whose values may differ between libraries: a symbol must
// give the same market everywhere. Going through unsigned char keeps bytes above 0x7f from being
// sign-extended.
std::uint64_t fnv1a(std::string_view s) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Advances the caller's state by a constant and returns a scrambled copy, so the generator's whole
// state is this one integer.
std::uint64_t splitmix(std::uint64_t& state) noexcept {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Derives stable details from the symbol's hash. The lowest three bits pick the sector and bits 8
// and 9 the suffix, so the two vary independently.
CompanyDetails make_company(std::string_view symbol) {
    struct Sector {
        std::string_view word, industry, category;
    };
    static constexpr std::array<Sector, 8> sectors = {{
        {"Battery Technology", "Industrial", "Electrical Components&Equip"},
        {"Therapeutics", "Consumer, Non-cyclical", "Biotechnology"},
        {"Semiconductor", "Technology", "Semiconductors"},
        {"Energy Resources", "Energy", "Oil Comp-Explor&Prodtn"},
        {"Software", "Technology", "Applications Software"},
        {"Mining", "Basic Materials", "Gold Mining"},
        {"Mobility", "Consumer, Cyclical", "Auto-Cars/Light Trucks"},
        {"Networks", "Communications", "Telecommunication Equip"},
    }};
    static constexpr std::array<std::string_view, 4> suffixes = {"Inc", "Corp", "Holdings Inc", "Co"};
    const std::uint64_t h = fnv1a(symbol);
    const Sector& sector = sectors[h % sectors.size()];
    std::string name;
    for (std::size_t i = 0; i < symbol.size(); ++i) {
        const char c = symbol[i];
        // Keeps the first character and lowers later capitals, so "ABAT" becomes "Abat"; digits
        // and punctuation pass unchanged.
        name += (i == 0 || c < 'A' || c > 'Z') ? c : static_cast<char>(c - 'A' + 'a');
    }
    name += ' ';
    name += sector.word;
    name += ' ';
    name += suffixes[(h >> 8) % suffixes.size()];
    return {std::move(name), std::string(sector.industry), std::string(sector.category)};
}

}  // namespace

// Rounds to the nearest tick, halves upward, for prices that are not negative. With a tick of 100,
// 12349 gives 12300 and 12350 gives 12400.
Price round_to_tick(Price p) noexcept {
    const Price t = tick_at(p);
    return (p + t / 2) / t * t;
}

std::span<const std::string_view> venue_codes() noexcept { return venues; }
// False for index 0 as well as for market makers.
bool is_exchange(std::uint8_t venue) noexcept {
    return venue >= first_exchange && venue < first_market_maker;
}

// The remainder runs from 0 to 400, so the result lies between 30000 and 70000 in steps of 100.
Price derive_start_price(std::string_view symbol) noexcept {
    return static_cast<Price>(300 + fnv1a(symbol) % 401) * 100;
}

// The symbol's hash is mixed into the seed, so two symbols under one seed get different markets. A
// start of 0 or less is replaced by the derived price. bid_top_ and reference_ are initialized
// from start_, which therefore has to be declared before them.
Market::Market(std::string_view symbol, std::uint64_t seed, Price start)
    : symbol_(symbol),
      company_(make_company(symbol)),
      rng_(seed ^ fnv1a(symbol)),
      start_(round_to_tick(start > 0 ? start : derive_start_price(symbol))),
      bid_top_(start_),
      reference_(start_),
      clock_ms_(open_ms) {
    // One or two ticks, drawn before any row because the ask prices are counted from it.
    spread_ticks_ = 1 + static_cast<int>(uniform(2));
    for (BookSide s : {BookSide::bid, BookSide::ask}) {
        const int n = min_rows + static_cast<int>(uniform(max_rows - min_rows + 1));
        // Positions in price order at the start, best first, as a fresh book is laid out.
        std::array<Price, max_rows> prices{};
        for (int i = 0; i < n; ++i) prices[static_cast<std::size_t>(i)] = random_level_price(s);
        if (s == BookSide::bid) {
            // Only the first n entries are sorted; the rest are still 0 and belong to no row.
            std::sort(prices.begin(), prices.begin() + n, std::greater<>());
        } else {
            std::sort(prices.begin(), prices.begin() + n);
        }
        // One row without a named venue, at a position not divisible by 3.
        const int anonymous = 1 + 3 * static_cast<int>(uniform(static_cast<std::uint32_t>(n / 3)));
        for (int i = 0; i < n; ++i) {
            Row& r = sides_[index(s)][static_cast<std::size_t>(i)];
            // Braces evaluate from left to right, so the size is drawn before the venue; swapping
            // them would change the book for a given seed.
            r = Row{prices[static_cast<std::size_t>(i)], draw_size(), draw_venue(), true};
            // draw_venue can return 0 too; replacing it leaves exactly one row per side without a
            // venue at the start.
            if (r.venue == 0) r.venue = first_market_maker;
            if (i == anonymous) r.venue = 0;
        }
        counts_[index(s)] = n;
    }
    // Both books start out equal; from here sides_ can run ahead by the events still in the queue.
    published_ = sides_;
    // Whole hundreds from 20,000 up to just under 1,520,000. The turnover is set within 2 % of
    // volume times start price, so the first vwap lies close to the start.
    volume_ = (20'000 + uniform(1'500'000)) / 100 * 100;
    turnover_ = static_cast<double>(volume_) * to_dollars(start_) * (0.98 + 0.04 * uniform(1000) / 1000.0);
}

std::uint64_t Market::rand() noexcept { return splitmix(rng_); }

// Scales the upper 32 random bits to 0 up to n - 1 without a division: if they are 0x80000000 and
// n is 100, the result is 50. n = 0 gives 0, and one draw is used in either case.
std::uint32_t Market::uniform(std::uint32_t n) noexcept {
    return static_cast<std::uint32_t>(((rand() >> 32) * n) >> 32);
}

int Market::row_count(BookSide s) const noexcept {
    int n = 0;
    for (const Row& r : published_[index(s)]) n += r.used ? 1 : 0;
    return n;
}

// Looks at the published book, not the working one. 0 means that the side has no rows, which works
// because level_price does not go below one tick.
Price Market::best(BookSide s) const noexcept {
    Price best = 0;
    for (const Row& r : published_[index(s)]) {
        if (!r.used) continue;
        if (best == 0 || (s == BookSide::bid ? r.price > best : r.price < best)) best = r.price;
    }
    return best;
}

double Market::vwap() const noexcept {
    return volume_ == 0 ? 0.0 : turnover_ / static_cast<double>(volume_);
}

// Five percent either way of the reference, rounded first to a whole unit and then to a tick:
// 50000 gives 52500 and 47500.
Price Market::limit_up() const noexcept { return round_to_tick((reference_ * 105 + 50) / 100); }
Price Market::limit_down() const noexcept { return round_to_tick((reference_ * 95 + 50) / 100); }

void Market::next(MarketEvent& e) {
    // Some actions change nothing (a spread already at its limit): draw until one emits.
    while (head_ == tail_) generate();
    // head_ and tail_ only count up and are reduced on access. As generate runs on an empty queue,
    // the queue must hold the events of one action; the largest, walk, can emit 2 * max_rows + 1.
    e = queue_[head_ % queue_size];
    ++head_;
    if (e.kind == EventKind::depth) {
        // Applied as a client applies it: a size of 0 removes the row whatever the operation.
        Row& r = published_[index(e.side)][static_cast<std::size_t>(e.position)];
        if (e.operation != op::remove && e.size != 0) {
            r = Row{e.price, e.size, e.venue, true};
        } else {
            r.used = false;
        }
    }
}

// The slot still holds the fields of an older event, so the caller must set each field that its
// kind uses.
MarketEvent& Market::push() {
    MarketEvent& e = queue_[tail_ % queue_size];
    ++tail_;
    return e;
}

// Copies the row as it stands, so the change has to be made in sides_ first.
void Market::emit_row(BookSide s, int pos, std::uint8_t operation) {
    const Row& r = sides_[index(s)][static_cast<std::size_t>(pos)];
    MarketEvent& e = push();
    e.kind = EventKind::depth;
    e.side = s;
    e.operation = operation;
    e.position = pos;
    e.price = r.price;
    e.size = r.size;
    e.venue = r.venue;
}

// The row must still be in use: its price, venue and size are read before it is released. The
// count is lowered here, so callers must not do it again.
void Market::emit_removal(BookSide s, int pos) {
    Row& r = sides_[index(s)][static_cast<std::size_t>(pos)];
    MarketEvent& e = push();
    e.kind = EventKind::depth;
    e.side = s;
    e.position = pos;
    e.price = r.price;
    e.venue = r.venue;
    // Now and then the relay removes a row by giving it size 0 instead of a delete.
    switch (uniform(16)) {
        case 0:
            e.operation = op::update;
            e.size = 0;
            break;
        case 1:
            e.operation = op::insert;
            e.size = 0;
            break;
        default:
            e.operation = op::remove;
            e.size = r.size;
            break;
    }
    r.used = false;
    --counts_[index(s)];
}

// Draws k among the matching slots and walks to the k-th, so each is equally likely: with slots 0,
// 3 and 5 in use, k = 2 gives 5. This relies on counts_ agreeing with the used flags. Returns -1
// when there is no such slot.
int Market::random_row(BookSide s, bool used) noexcept {
    const SideRows& rows = sides_[index(s)];
    const int n = used ? counts_[index(s)] : max_rows - counts_[index(s)];
    if (n <= 0) return -1;
    int k = static_cast<int>(uniform(static_cast<std::uint32_t>(n)));
    for (int i = 0; i < max_rows; ++i) {
        if (rows[static_cast<std::size_t>(i)].used == used && k-- == 0) return i;
    }
    return -1;
}

// Level 0 is the best price. Bids go down from bid_top_ but not below one tick; asks go up from
// bid_top_ plus the spread. With a tick of 100, a bid top of 50000 and a spread of 2, level 3 is
// 49700 for bids and 50500 for asks.
Price Market::level_price(BookSide s, int level) const noexcept {
    const Price t = tick_at(bid_top_);
    if (s == BookSide::bid) return std::max<Price>(t, bid_top_ - level * t);
    return bid_top_ + (spread_ticks_ + level) * t;
}

Price Market::random_level_price(BookSide s) noexcept {
    return level_price(s, level_table[uniform(level_table.size())]);
}

// Out of 100 draws about 8 give 1 to 99, 7 give 1,000 to 25,000 in thousands, and 85 give 100 to
// 2,000 in hundreds. The result is never 0, which would read as a removal.
std::int64_t Market::draw_size() noexcept {
    const std::uint32_t r = uniform(100);
    if (r < 8) return 1 + uniform(99);            // odd lot
    if (r < 15) return 1000 * (1 + uniform(25));  // a large resting order
    return 100 * (1 + uniform(20));               // round lots
}

std::uint8_t Market::draw_venue() noexcept {
    if (chance(30)) return 0;
    // Covers indexes 1 to 28, market makers included.
    return static_cast<std::uint8_t>(first_exchange + uniform(static_cast<std::uint32_t>(venues.size() - 1)));
}

// Performs one action. A side below its minimum is refilled before anything else. Otherwise, out
// of 1000 draws, about 450 resize a row, 130 insert, 130 remove, 90 reprice, 110 trade, 60 move
// the market and 30 change the spread.
void Market::generate() {
    clock_ms_ += uniform(10);
    for (BookSide s : {BookSide::bid, BookSide::ask}) {
        if (counts_[index(s)] < min_rows) {
            insert_row(s);
            return;
        }
    }
    const BookSide s = uniform(2) == 0 ? BookSide::bid : BookSide::ask;
    const std::uint32_t r = uniform(1000);
    if (r < 450) {
        resize_row(s);
    } else if (r < 580) {
        // A full side loses a row instead, and below a side at its minimum gains one, so the
        // counts stay within min_rows and max_rows.
        if (counts_[index(s)] < max_rows) insert_row(s);
        else remove_row(s);
    } else if (r < 710) {
        if (counts_[index(s)] > min_rows) remove_row(s);
        else insert_row(s);
    } else if (r < 800) {
        reprice_row(s);
    } else if (r < 910) {
        trade();
    } else if (r < 970) {
        walk();
    } else {
        change_spread();
    }
}

void Market::insert_row(BookSide s) {
    const int pos = random_row(s, false);
    // insert_row and resize_row fall back on each other, but a side can't be both full and empty,
    // so this ends after one step.
    if (pos < 0) return resize_row(s);
    sides_[index(s)][static_cast<std::size_t>(pos)] = Row{random_level_price(s), draw_size(), draw_venue(), true};
    ++counts_[index(s)];
    emit_row(s, pos, op::insert);
}

void Market::remove_row(BookSide s) {
    const int pos = random_row(s, true);
    if (pos >= 0) emit_removal(s, pos);
}

void Market::resize_row(BookSide s) {
    const int pos = random_row(s, true);
    if (pos < 0) return insert_row(s);
    Row& r = sides_[index(s)][static_cast<std::size_t>(pos)];
    if (chance(600)) {
        r.size += 100 * (1 + uniform(5));
    } else if (r.size > 200) {
        // Shrinks by 100 to 500 but leaves at least 100: a row of 350 with a draw of 500 loses
        // 250.
        r.size -= std::min<std::int64_t>(r.size - 100, 100 * (1 + uniform(5)));
    } else {
        r.size = draw_size();
    }
    emit_row(s, pos, op::update);
}

void Market::reprice_row(BookSide s) {
    const int pos = random_row(s, true);
    if (pos < 0) return insert_row(s);
    Row& r = sides_[index(s)][static_cast<std::size_t>(pos)];
    r.price = random_level_price(s);
    if (chance(500)) r.size = draw_size();
    emit_row(s, pos, op::update);
}

// Keeps the last `window` trade prices in a ring with a running sum, so the mean needs no loop.
// The reference, and with it both price limits, moves only when that mean is at least 1 % away:
// from 50000 at a mean of 50500 or 49500.
void Market::record_trade(Price price, std::int64_t size) {
    volume_ += size;
    turnover_ += to_dollars(price) * static_cast<double>(size);
    // The oldest price has to leave the sum before its slot is overwritten below.
    if (recent_count_ == window) recent_sum_ -= recent_[recent_next_];
    else ++recent_count_;
    recent_[recent_next_] = price;
    recent_sum_ += price;
    recent_next_ = (recent_next_ + 1) % window;
    const Price mean = recent_sum_ / static_cast<Price>(recent_count_);
    const Price drift = mean > reference_ ? mean - reference_ : reference_ - mean;
    if (drift * 100 >= reference_) {
        reference_ = round_to_tick(mean);
        // Raised with each new reference, so comparing versions shows whether the limits may have
        // changed.
        ++reference_version_;
    }
}

// Wraps at 24 hours and fills all 12 characters with no terminator: 34,200,000 becomes
// 09:30:00.000. The envelope encoder depends on that exact length.
void format_time_of_day(std::uint64_t ms_of_day, std::array<char, 12>& out) noexcept {
    const auto ms = static_cast<std::uint32_t>(ms_of_day % (24 * 3600 * 1000));
    const std::uint32_t h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60, f = ms % 1000;
    const char text[12] = {static_cast<char>('0' + h / 10), static_cast<char>('0' + h % 10), ':',
                           static_cast<char>('0' + m / 10), static_cast<char>('0' + m % 10), ':',
                           static_cast<char>('0' + s / 10), static_cast<char>('0' + s % 10), '.',
                           static_cast<char>('0' + f / 100), static_cast<char>('0' + f / 10 % 10),
                           static_cast<char>('0' + f % 10)};
    std::copy(std::begin(text), std::end(text), out.begin());
}

void Market::format_time(std::array<char, 12>& out) const noexcept { format_time_of_day(clock_ms_, out); }

void Market::trade() {
    // A buyer lifts the best ask, a seller hits the best bid; a few prints fall inside the spread.
    const BookSide passive = uniform(2) == 0 ? BookSide::bid : BookSide::ask;
    const Price t = tick_at(bid_top_);
    MarketEvent& e = push();
    e.kind = EventKind::trade;
    format_time(e.time);
    // With at least two ticks of spread, one tick above the bid top lies strictly between the
    // quotes. Such a print takes nothing from any row, so only the trade and the volume events
    // follow.
    if (spread_ticks_ >= 2 && chance(80)) {
        e.price = bid_top_ + t;
        e.size = 100 * (1 + uniform(5));
        e.venue = static_cast<std::uint8_t>(first_exchange + uniform(first_market_maker - first_exchange));
        record_trade(e.price, e.size);
    } else {
        // best reads the published book, which matches sides_ here because generate runs only once
        // all queued events have been applied.
        const Price best_price = best(passive);
        SideRows& rows = sides_[index(passive)];
        int pos = 0;
        int seen = 0;
        for (int i = 0; i < max_rows; ++i) {
            const Row& r = rows[static_cast<std::size_t>(i)];
            // Chooses evenly among the rows at the best price in one pass: the first match is
            // always taken, the second replaces it with chance 1/2, the third with 1/3.
            if (r.used && r.price == best_price && uniform(static_cast<std::uint32_t>(++seen)) == 0) pos = i;
        }
        Row& row = rows[static_cast<std::size_t>(pos)];
        // Capped at the row's size, so the subtraction below can't go negative.
        const std::int64_t size = chance(250) ? row.size : std::min<std::int64_t>(row.size, draw_size());
        e.price = row.price;
        e.size = size;
        // A trade reports an exchange even when the row belongs to a market maker or has no venue.
        e.venue = is_exchange(row.venue)
                      ? row.venue
                      : static_cast<std::uint8_t>(first_exchange + uniform(first_market_maker - first_exchange));
        record_trade(e.price, e.size);
        // Queued after record_trade, so the totals already include this print; the change to the
        // row follows as a third event.
        MarketEvent& v = push();
        v.kind = EventKind::rt_volume;
        v.total_volume = static_cast<double>(volume_);
        v.vwap = vwap();
        row.size -= size;
        if (row.size > 0) {
            emit_row(passive, pos, op::update);
        } else {
            emit_removal(passive, pos);
            // Brings the side back to its minimum within the same action.
            if (counts_[index(passive)] < min_rows) insert_row(passive);
        }
        return;
    }
    MarketEvent& v = push();
    v.kind = EventKind::rt_volume;
    v.total_volume = static_cast<double>(volume_);
    v.vwap = vwap();
}

void Market::walk() {
    // A random walk pulled back toward the start price, so a long session stays believable.
    const double x = static_cast<double>(bid_top_ - start_) / static_cast<double>(start_);
    const double p_up = 0.5 - std::clamp(2.5 * x, -0.35, 0.35);
    // At 200 or less the price always goes up, which keeps it away from zero.
    const bool up = bid_top_ <= 200 || uniform(1'000'000) < static_cast<std::uint32_t>(p_up * 1e6);
    // A step down looks just below the current price, so at a boundary between tick sizes it uses
    // the one that applies underneath.
    bid_top_ += up ? walk_step(bid_top_) : -walk_step(bid_top_ - 1);
    // The side the market moves toward is refitted first, so that no intermediate state of the
    // book a client sees is crossed or locked.
    if (up) {
        refit(BookSide::ask);
        refit(BookSide::bid);
    } else {
        refit(BookSide::bid);
        refit(BookSide::ask);
    }
    // The side the market moved away from has no row at its new best level yet, unless refit
    // happened to put one there.
    bring_to_top(up ? BookSide::bid : BookSide::ask);
}

// One tick, or about 0.1 % of the price where ticks are much finer than that (below $1), so
// that a sub-dollar market moves as much as a dearer one.
Price Market::walk_step(Price p) const noexcept {
    // With a tick of 1, a price of 5000 moves by 5; with a tick of 100, 50000 / 100000 is 0 and
    // the minimum of one tick applies.
    const Price t = tick_at(p);
    return t * std::max<Price>(1, p / (1000 * t));
}

// Only asks move, since bids are placed without regard to the spread. Widening leaves some asks
// too close, which refit moves out; narrowing leaves the new best level open, so a row is brought
// there. At the limits of 1 and 3 the spread may stay as it is.
void Market::change_spread() {
    const int before = spread_ticks_;
    spread_ticks_ = std::clamp(spread_ticks_ + (uniform(2) == 0 ? -1 : 1), 1, 3);
    refit(BookSide::ask);
    if (spread_ticks_ < before) bring_to_top(BookSide::ask);
}

// Moves every row that the top has passed, or that has drifted too deep, back into the side's
// range of levels.
void Market::refit(BookSide s) {
    // Both bounds are allowed prices. For asks inner is the lower one, for bids the higher, hence
    // the two comparisons below.
    const Price inner = level_price(s, 0);
    const Price outer = level_price(s, deepest_level);
    SideRows& rows = sides_[index(s)];
    for (int i = 0; i < max_rows; ++i) {
        Row& r = rows[static_cast<std::size_t>(i)];
        if (!r.used) continue;
        const bool outside = s == BookSide::bid ? (r.price > inner || r.price < outer)
                                                : (r.price < inner || r.price > outer);
        if (!outside) continue;
        // Levels 0 to 7 lie within the bounds, so a row needs moving only once per pass.
        r.price = random_level_price(s);
        emit_row(s, i, op::update);
    }
}

// A new best quote after the market moved: the row furthest from the top joins it.
void Market::bring_to_top(BookSide s) {
    SideRows& rows = sides_[index(s)];
    int far = -1;
    for (int i = 0; i < max_rows; ++i) {
        const Row& r = rows[static_cast<std::size_t>(i)];
        if (!r.used) continue;
        if (far < 0) {
            far = i;
            continue;
        }
        const Price fp = rows[static_cast<std::size_t>(far)].price;
        // The strict comparison keeps the lowest position among equally distant rows.
        if (s == BookSide::bid ? r.price < fp : r.price > fp) far = i;
    }
    if (far < 0) return;
    Row& r = rows[static_cast<std::size_t>(far)];
    // The row is moved rather than added, so the side's count does not change and one update tells
    // the client.
    r.price = level_price(s, 0);
    r.size = draw_size();
    emit_row(s, far, op::update);
}

}  // namespace quandrel::sim
