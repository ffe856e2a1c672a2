/*
 * Keeps the latest book view between ticks and turns it into one history column per call of tick.
 * take_view stores a trimmed copy of the ladder and notes whether the book was cleared. tick picks
 * the flags, stamps the wall clock time and closes the column.
 */
#include "chart_recorder.hpp"

#include <chrono>

namespace quandrel::app {

void ChartRecorder::take_view(std::string_view symbol, std::uint64_t clear_count,
                              const std::vector<AggregatedLevel>& bids,
                              const std::vector<AggregatedLevel>& asks, std::optional<double> best_bid,
                              std::optional<double> best_ask, std::size_t display_depth) {
    if (view_.symbol != symbol) view_.symbol.assign(symbol);
    fill_chart_view(bids, asks, chart_levels(display_depth), view_);
    view_.best_bid = best_bid;
    view_.best_ask = best_ask;
    // The first view only records the count, as pending_break_ starts out true. Later a count of 3
    // after 2 asks for a break.
    if (has_view_ && clear_count != clears_) pending_break_ = true;
    clears_ = clear_count;
    has_view_ = true;
}

boost::asio::awaitable<void> ChartRecorder::tick(AppHandle& app, AppState& state) {
    if (!has_view_) {
        std::size_t depth = 0;
        {
            // Released before the book's lock is taken, so the two are not held together here.
            auto d = co_await state.depth.lock();
            depth = *d;
        }
        const std::size_t levels = chart_levels(depth);
        std::string symbol;
        std::uint64_t clears = 0;
        std::optional<double> best_bid;
        std::optional<double> best_ask;
        {
            auto book = co_await state.book.lock();
            L2Book::aggregate_into(book->bids(), levels, true, scratch_, bids_);
            L2Book::aggregate_into(book->asks(), levels, false, scratch_, asks_);
            best_bid = book->best_bid();
            best_ask = book->best_ask();
            symbol = book->symbol();
            clears = book->clear_count();
        }
        take_view(symbol, clears, bids_, asks_, best_bid, best_ask, depth);
    }
    bool down = true;
    {
        auto health = co_await state.feed_health.lock();
        down = !*health || (*health)->state == FeedState::down;
    }
    std::uint8_t flags = 0;
    if (down) {
        // A down tick leaves pending_break_ set, so the break lands on the first column with data
        // afterwards: down, down, up gives no_data, no_data, break_before.
        flags |= chart_flag::no_data;
    } else if (pending_break_) {
        flags |= chart_flag::break_before;
        pending_break_ = false;
    }
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const ChartSnapshot column = state.chart.close_column(view_, now, flags);
    if (state.chart_shown.load(std::memory_order_relaxed)) app.emit(events::chart_column, chart_json(column));
}

}  // namespace quandrel::app
