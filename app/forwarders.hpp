// The four tasks of a session that stand between the feed client's channels and the page.
//
// Each serves its sources in a fixed priority order: the stop signal first, then its channel,
// then (depth forwarder only) its timer. A stop is therefore seen before any queued element is
// handled, and queued book changes are all applied before an emission. A stop signal whose
// writer is gone counts as a stop. Each takes at most one lock of the shared state at a time and
// waits for nothing while holding it, so cancellation at any wait leaves no lock held.
//
// `app` must outlive the tasks (the session cancels and joins them before it goes).
#pragma once

#include "app_handle.hpp"
#include "async/channel.hpp"
#include "async/watch.hpp"
#include "book_types.hpp"
#include "chart_recorder.hpp"
#include "feed_bounds.hpp"
#include "feed_health.hpp"
#include "flow.hpp"
#include "ibkr.hpp"
#include "state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace quandrel::app {

// The depth forwarder's emission period.
inline constexpr std::chrono::milliseconds depth_emit_period{100};

// The depth forwarder's emission step and its working memory, reused from one emission to the
// next so that a steady session allocates little: reads the display depth; from one hold of the
// book's lock, the two ladders, best prices and update count; the spread; the statistics of
// that view (from the ladders' totals); the relay's volume and VWAP; then emits one
// "depth-update". While `flow` is on it also aggregates up to `flow_history_depth` levels,
// records their totals and adds each shown level's five-second change to the payload; when it
// finds Flow off it forgets that history. It aggregates chart_levels(depth) levels at least and
// hands them to its chart recorder from the same hold of the book's lock. One emitter per task (a new session starts with no
// history).
class DepthEmitter {
public:
    // `bounds`, when given, counts the levels whose venues were cut to the shown few (and warns
    // once per connection): the bound's hits of the session's feed.
    explicit DepthEmitter(BoundHits* bounds = nullptr) noexcept : bounds_(bounds) {}

    boost::asio::awaitable<void> emit(AppHandle& app, AppState& state);

    // True while the last emission showed a size change or a new level: those change with time
    // alone (they age out of the five seconds), so the forwarder emits again even when the book
    // stays still.
    [[nodiscard]] bool flow_pending() const { return flow_pending_; }

    // The chart's column of this tick, from the view of the last emission (see ChartRecorder).
    boost::asio::awaitable<void> chart_tick(AppHandle& app, AppState& state) { return chart_.tick(app, state); }

private:
    BoundHits* bounds_;
    std::string symbol_;  // the book's, for the bound's warning
    ChartRecorder chart_;
    AggregateScratch scratch_;
    DepthUpdatePayload payload_;
    FlowTracker flow_;
    bool flow_pending_ = false;
};

// Applies every book change to `state->book` and, on a 100 ms grid that starts at once and skips
// missed ticks, closes one chart column (ChartRecorder), and emits one "depth-update" when the
// book changed since the last emission or `refresh_requested` was set: the ladders at the display depth, best prices, spread and update
// count from one hold of the book's lock, the statistics of that view, and the relay's volume
// and VWAP; while Flow is on, also on every tick while a shown size change has yet to age out.
// When the channel closes: logs "WS depth stream ended", sets `connected` false, emits
// "connection-status" false with the current symbol and ends.
// `health`, when given, is the session's feed health, whose bound hits count the levels shown
// with their venues cut (see DepthEmitter).
boost::asio::awaitable<void> ws_depth_background(AppHandle& app, std::shared_ptr<AppState> state,
                                                 async::Receiver<DepthUpdate> depth,
                                                 async::WatchReceiver<bool> stop,
                                                 std::shared_ptr<FeedHealth> health = nullptr);

// One "trade-update" per trade, in arrival order, unthrottled. While `tape_colours` is quote,
// each carries where its price stood against the book's best prices when it was taken from the
// channel (quote_of). Each trade is also added, with that side, into the chart's open column.
boost::asio::awaitable<void> ws_trades_background(AppHandle& app, std::shared_ptr<AppState> state,
                                                  async::Receiver<TradeUpdate> trades,
                                                  async::WatchReceiver<bool> stop);

// Keeps the relay's session volume and VWAP in the state; values that are not above 0 (NaN
// included) leave the stored one unchanged. Emits nothing.
boost::asio::awaitable<void> ws_rtvolume_background(std::shared_ptr<AppState> state,
                                                    async::Receiver<RtVolumeUpdate> rt_volume,
                                                    async::WatchReceiver<bool> stop);

// Stores each company notice in `company_info` and emits "company-info"; an absent notice ends
// the task like a closed channel.
boost::asio::awaitable<void> ws_info_background(AppHandle& app, std::shared_ptr<AppState> state,
                                                async::Receiver<CompanyInfoUpdate> company,
                                                async::WatchReceiver<bool> stop);

}  // namespace quandrel::app
