// The simulated market of one symbol: a mid price walking in ticks, a book of 10–20 rows per
// side addressed by position, trades at or near the best prices, the session's cumulative
// volume and VWAP, and the reference price that LULD bands are derived from.
//
// Everything is a pure function of (seed, symbol, start price): two markets built alike produce
// the same events. No I/O and no clock: the caller decides how fast to pull events, so every
// transport (WebSocket, QUIC) can serve the same market.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quandrel::sim {

// Prices are integer units of 1/10000 dollar: two decimals from $1 up (ticks of 100 units),
// four below $1 (ticks of 1 unit).
using Price = std::int64_t;
inline constexpr Price price_scale = 10000;
[[nodiscard]] constexpr Price tick_at(Price p) noexcept { return p >= price_scale ? 100 : 1; }
[[nodiscard]] constexpr double to_dollars(Price p) noexcept {
    return static_cast<double>(p) / static_cast<double>(price_scale);
}
// Nearest multiple of the tick that applies at `p`.
[[nodiscard]] Price round_to_tick(Price p) noexcept;

// A trade's time text, "HH:MM:SS.mmm", of a time of day in milliseconds (taken modulo a day).
void format_time_of_day(std::uint64_t ms, std::array<char, 12>& out) noexcept;

enum class BookSide : std::uint8_t {
    bid = 0,
    ask = 1
};

inline constexpr int min_rows = 10;
inline constexpr int max_rows = 20;

// Venue codes by index. Index 0 is the empty code (a quote without a named venue); then the
// exchanges (which also print trades), then market makers.
[[nodiscard]] std::span<const std::string_view> venue_codes() noexcept;
[[nodiscard]] bool is_exchange(std::uint8_t venue) noexcept;

struct Row {
    Price price = 0;
    std::int64_t size = 0;
    std::uint8_t venue = 0;
    bool used = false;
};
using SideRows = std::array<Row, max_rows>;  // indexed by position

enum class EventKind : std::uint8_t {
    depth,
    trade,
    rt_volume
};

namespace op {
inline constexpr std::uint8_t insert = 0;
inline constexpr std::uint8_t update = 1;
inline constexpr std::uint8_t remove = 2;
}  // namespace op

// One stream message's content. Fields a kind does not use are left as they were.
struct MarketEvent {
    EventKind kind = EventKind::depth;
    BookSide side = BookSide::bid;  // depth
    std::uint8_t operation = 0;     // depth: op::insert, op::update or op::remove
    std::int32_t position = 0;      // depth
    Price price = 0;                // depth, trade
    std::int64_t size = 0;          // depth, trade (0 on a depth event removes the row)
    std::uint8_t venue = 0;         // depth, trade
    std::array<char, 12> time{};    // trade: "HH:MM:SS.mmm"
    double total_volume = 0.0;      // rt_volume
    double vwap = 0.0;              // rt_volume
};

struct CompanyDetails {
    std::string long_name;
    std::string industry;
    std::string category;
};

// The start price derived from a symbol: $3.00–$7.00, a small cap like most that trade on
// Level II screens.
[[nodiscard]] Price derive_start_price(std::string_view symbol) noexcept;

class Market {
public:
    // `start` 0 derives the start price from the symbol.
    Market(std::string_view symbol, std::uint64_t seed, Price start = 0);

    [[nodiscard]] const std::string& symbol() const noexcept { return symbol_; }
    [[nodiscard]] const CompanyDetails& company() const noexcept { return company_; }

    // The next stream event.
    void next(MarketEvent& e);

    // The book as the events taken so far have built it: what a client holds after applying
    // them. (The market itself may be a few events ahead, inside a burst such as a price move.)
    [[nodiscard]] const SideRows& rows(BookSide s) const noexcept { return published_[index(s)]; }
    [[nodiscard]] int row_count(BookSide s) const noexcept;
    // Best price among the rows above: highest bid, lowest ask; 0 when the side is empty.
    [[nodiscard]] Price best(BookSide s) const noexcept;

    [[nodiscard]] std::int64_t total_volume() const noexcept { return volume_; }
    [[nodiscard]] double vwap() const noexcept;

    // The LULD reference: the mean of recent trade prices, moved when that mean drifts 1 % or
    // more away; the version grows at each move. Bands are 5 % either side, on the tick grid.
    [[nodiscard]] Price reference() const noexcept { return reference_; }
    [[nodiscard]] std::uint64_t reference_version() const noexcept { return reference_version_; }
    [[nodiscard]] Price limit_up() const noexcept;
    [[nodiscard]] Price limit_down() const noexcept;

private:
    static constexpr std::size_t index(BookSide s) noexcept { return static_cast<std::size_t>(s); }
    std::uint64_t rand() noexcept;
    std::uint32_t uniform(std::uint32_t n) noexcept;  // [0, n)
    bool chance(std::uint32_t per_mille) noexcept { return uniform(1000) < per_mille; }

    void generate();
    MarketEvent& push();
    void emit_row(BookSide s, int pos, std::uint8_t operation);
    void emit_removal(BookSide s, int pos);

    [[nodiscard]] int random_row(BookSide s, bool used) noexcept;
    [[nodiscard]] Price level_price(BookSide s, int level) const noexcept;
    [[nodiscard]] Price random_level_price(BookSide s) noexcept;
    [[nodiscard]] Price walk_step(Price p) const noexcept;
    [[nodiscard]] std::int64_t draw_size() noexcept;
    [[nodiscard]] std::uint8_t draw_venue() noexcept;

    void insert_row(BookSide s);
    void remove_row(BookSide s);
    void resize_row(BookSide s);
    void reprice_row(BookSide s);
    void trade();
    void walk();
    void change_spread();
    void refit(BookSide s);
    void bring_to_top(BookSide s);
    void record_trade(Price price, std::int64_t size);
    void format_time(std::array<char, 12>& out) const noexcept;

    std::string symbol_;
    CompanyDetails company_;
    std::uint64_t rng_;
    Price start_;
    Price bid_top_;  // highest price a bid row may have
    int spread_ticks_ = 1;
    std::array<SideRows, 2> sides_{};  // the market's own book, ahead by the queued events
    std::array<int, 2> counts_{};
    std::array<SideRows, 2> published_{};  // as of the last event taken

    std::int64_t volume_ = 0;
    double turnover_ = 0.0;  // dollars: the sum of price × size over the session's trades

    static constexpr std::size_t window = 32;
    std::array<Price, window> recent_{};
    std::size_t recent_count_ = 0;
    std::size_t recent_next_ = 0;
    Price recent_sum_ = 0;
    Price reference_ = 0;
    std::uint64_t reference_version_ = 0;

    std::uint32_t clock_ms_ = 0;  // simulated time of day

    static constexpr std::size_t queue_size = 64;  // holds the longest burst (a walk refits both sides)
    std::array<MarketEvent, queue_size> queue_{};
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
};

}  // namespace quandrel::sim
