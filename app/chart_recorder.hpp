// The depth forwarder's part of the chart: at every tick of its 100 ms grid, one column into
// the state's chart history from the book view of that tick, and while the chart is shown the
// column as a "chart-column" event.
#pragma once

#include "app_handle.hpp"
#include "chart.hpp"
#include "state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace quandrel::app {

// One per depth forwarder task, hence one per session: a new session starts with a break.
class ChartRecorder {
public:
    // The book as the ladder was built from it, from the same hold of the book's lock:
    // `bids`/`asks` aggregated to at least chart_levels(display_depth) levels.
    void take_view(std::string_view symbol, std::uint64_t clear_count,
                   const std::vector<AggregatedLevel>& bids, const std::vector<AggregatedLevel>& asks,
                   std::optional<double> best_bid, std::optional<double> best_ask,
                   std::size_t display_depth);

    // Closes the tick's column. The view is the last one taken: the forwarder takes one at
    // every tick after a book change, so an unchanged book repeats it. Before the first view
    // it reads the book itself. The column has no data while the feed is down (or its health is
    // not known yet); a reconnection since the previous column breaks the history.
    boost::asio::awaitable<void> tick(AppHandle& app, AppState& state);

private:
    ChartView view_;
    bool has_view_ = false;
    std::uint64_t clears_ = 0;
    bool pending_break_ = true;  // a new session
    AggregateScratch scratch_;
    std::vector<AggregatedLevel> bids_;
    std::vector<AggregatedLevel> asks_;
};

}  // namespace quandrel::app
