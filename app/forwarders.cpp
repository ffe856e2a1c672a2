#include "forwarders.hpp"

#include "gui_log.hpp"
#include "log.hpp"
#include "payloads.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quandrel::app {
namespace {

namespace net = boost::asio;
using net::experimental::awaitable_operators::operator||;
using Clock = std::chrono::steady_clock;

// Book changes applied under one hold of the book's lock before it is released for others.
constexpr int max_changes_per_hold = 1024;

// Serves a pending change of the stop signal: true when the task must end (the value is true or
// the writer is gone); a false value is consumed and the task goes on.
bool stop_requested(async::WatchReceiver<bool>& stop) {
    if (!stop.has_changed()) return false;
    const bool writer_gone = !stop.writer_alive();
    return stop.mark_seen() || writer_gone;
}

enum class Next {
    item,
    stopped,
    closed
};

// The next element of `rx` in `out`, unless the stop signal comes first (it is checked before
// every element, so a stop wins over queued elements) or the channel is closed and drained.
template <typename T>
net::awaitable<Next> next_item(async::WatchReceiver<bool>& stop, async::Receiver<T>& rx,
                               std::optional<T>& out) {
    for (;;) {
        if (stop_requested(stop)) co_return Next::stopped;
        switch (rx.try_recv(out)) {
            case async::TryRecv::value: co_return Next::item;
            case async::TryRecv::closed: co_return Next::closed;
            case async::TryRecv::empty: break;
        }
        // Neither wait consumes anything, so the one that loses the race loses nothing. Both
        // report cancellation as an error code: the loser of every race would otherwise throw.
        auto signal = stop.wait_changed(net::as_tuple(net::use_awaitable));
        auto ready = rx.wait_ready(net::as_tuple(net::use_awaitable));
        auto race = std::move(signal) || std::move(ready);
        co_await std::move(race);
    }
}

std::int64_t side_total(const std::vector<AggregatedLevel>& levels) {
    std::int64_t total = 0;
    for (const auto& level : levels) {
        // Saturating, like the level totals themselves: absurd sizes must not overflow.
        if (__builtin_add_overflow(total, level.total_size, &total)) {
            total = level.total_size > 0 ? std::numeric_limits<std::int64_t>::max()
                                         : std::numeric_limits<std::int64_t>::min();
        }
    }
    return total;
}

// The first point of the grid `start + k * period` that lies after `now`.
Clock::time_point next_grid_point(Clock::time_point previous, Clock::time_point now) {
    auto next = previous + depth_emit_period;
    if (next <= now) next += ((now - next) / depth_emit_period + 1) * depth_emit_period;
    return next;
}

net::awaitable<void> report_end_of_stream(AppHandle& app, AppState& state) {
    logger()->info("WS depth stream ended");
    {
        auto connected = co_await state.connected.lock();
        *connected = false;
    }
    ConnectionStatusPayload status;
    {
        auto symbol = co_await state.symbol.lock();
        status.symbol = *symbol;
    }
    {
        auto rows = co_await state.ibkr_rows.lock();
        status.ibkr_rows = *rows;
    }
    emit(app, events::connection_status, status);
}

}  // namespace

net::awaitable<void> DepthEmitter::emit(AppHandle& app, AppState& state) {
    std::size_t display_depth = 0;
    {
        auto depth = co_await state.depth.lock();
        display_depth = *depth;
    }
    const bool flow = state.flow.load();
    auto& p = payload_;
    // Levels beyond the shown depth are aggregated too: for the chart, and for Flow's history.
    const std::size_t aggregated =
        std::max({display_depth, chart_levels(display_depth), flow ? flow_history_depth : std::size_t{0}});
    {
        // One view of the book for the ladders, best prices, spread and count, and the chart.
        auto book = co_await state.book.lock();
        L2Book::aggregate_into(book->bids(), aggregated, true, scratch_, p.bids);
        L2Book::aggregate_into(book->asks(), aggregated, false, scratch_, p.asks);
        p.best_bid = book->best_bid();
        p.best_ask = book->best_ask();
        p.update_count = book->update_count();
        if (bounds_ != nullptr && symbol_ != book->symbol()) symbol_ = book->symbol();
        chart_.take_view(book->symbol(), book->clear_count(), p.bids, p.asks, p.best_bid, p.best_ask,
                         display_depth);
    }
    flow_pending_ = false;
    if (flow) {
        auto& bid_flow = p.bid_flow.value ? *p.bid_flow.value : p.bid_flow.value.emplace();
        auto& ask_flow = p.ask_flow.value ? *p.ask_flow.value : p.ask_flow.value.emplace();
        flow_.record(Clock::now(), p.bids, p.asks, display_depth, bid_flow, ask_flow);
        if (p.bids.size() > display_depth) p.bids.resize(display_depth);
        if (p.asks.size() > display_depth) p.asks.resize(display_depth);
        const auto moving = [](const std::optional<std::int64_t>& c) { return !c || *c != 0; };
        flow_pending_ = std::any_of(bid_flow.begin(), bid_flow.end(), moving) ||
                        std::any_of(ask_flow.begin(), ask_flow.end(), moving);
    } else {
        flow_.reset();
        p.bid_flow.value.reset();
        p.ask_flow.value.reset();
        if (p.bids.size() > display_depth) p.bids.resize(display_depth);
        if (p.asks.size() > display_depth) p.asks.resize(display_depth);
    }
    if (bounds_ != nullptr) {
        const auto cut = [](const std::vector<AggregatedLevel>& side) {
            return static_cast<std::uint64_t>(std::count_if(side.begin(), side.end(), [](const AggregatedLevel& l) {
                return l.exchanges.size() > bounds::max_level_venues;
            }));
        };
        if (const std::uint64_t levels = cut(p.bids) + cut(p.asks); levels > 0) {
            bounds_->hit(Bound::venues, symbol_, levels);
        }
    }
    p.spread = p.best_bid && p.best_ask ? std::optional<double>(*p.best_ask - *p.best_bid)
                                        : std::nullopt;
    const std::int64_t bid_total = side_total(p.bids);
    const std::int64_t ask_total = side_total(p.asks);
    {
        auto metrics = co_await state.metrics.lock();
        const MetricsSnapshot m = metrics->update(bid_total, ask_total, p.best_bid);
        p.pressure = m.pressure;
        p.pressure_z = m.pressure_z;
        p.cumulative_delta = m.cumulative_delta;
        p.upticks = m.upticks;
        p.downticks = m.downticks;
    }
    {
        auto total_volume = co_await state.total_volume.lock();
        p.total_volume = *total_volume;
    }
    {
        auto vwap = co_await state.vwap.lock();
        p.vwap = *vwap;
    }
    app::emit(app, events::depth_update, p);
}

net::awaitable<void> ws_depth_background(AppHandle& app, std::shared_ptr<AppState> state,
                                         async::Receiver<DepthUpdate> depth,
                                         async::WatchReceiver<bool> stop,
                                         std::shared_ptr<FeedHealth> health) {
    auto ex = co_await net::this_coro::executor;
    net::steady_timer timer(ex);
    DepthEmitter emitter(health ? &health->bounds() : nullptr);
    bool changed = false;
    auto next_tick = Clock::now();  // the first tick comes at once
    std::optional<DepthUpdate> update;

    for (;;) {
        // 1. The stop signal.
        if (stop_requested(stop)) {
            logger()->info("WS depth background task shutting down");
            co_return;
        }

        // 2. The channel.
        const auto got = depth.try_recv(update);
        if (got == async::TryRecv::value) {
            auto book = state->book.try_lock();
            if (!book) {
                auto waited = co_await state->book.lock();
                book.emplace(std::move(waited));
            }
            (*book)->apply(std::move(*update));
            // Whatever else is queued goes in under the same hold; the stop signal is still
            // served before each change.
            for (int n = 1; n < max_changes_per_hold && !stop.has_changed() &&
                            depth.try_recv(update) == async::TryRecv::value;
                 ++n) {
                (*book)->apply(std::move(*update));
            }
            // The alerts see the book as each hold leaves it, which is the book anyone sees.
            const bool quotes = state->alerts->wants_quotes();
            const auto bid = quotes ? (*book)->best_bid() : std::nullopt;
            const auto ask = quotes ? (*book)->best_ask() : std::nullopt;
            book.reset();
            if (quotes) state->alerts->on_quote(app, bid, ask);
            changed = true;
            // A producer that keeps the channel full must not starve the ladder: once a tick is
            // due, it is served between two holds.
            if (Clock::now() < next_tick) continue;
        } else if (got == async::TryRecv::closed) {
            co_await report_end_of_stream(app, *state);
            co_return;
        }

        // 3. The timer.
        if (Clock::now() >= next_tick) {
            // Taken even when the book changed too, so one request never yields two emissions.
            const bool refresh = state->refresh_requested.exchange(false);
            if (refresh || changed || emitter.flow_pending()) {
                co_await emitter.emit(app, *state);
                changed = false;
            }
            co_await emitter.chart_tick(app, *state);
            next_tick = next_grid_point(next_tick, Clock::now());
            continue;
        }

        timer.expires_at(next_tick);
        auto signal = stop.wait_changed(net::as_tuple(net::use_awaitable));
        auto ready = depth.wait_ready(net::as_tuple(net::use_awaitable));
        auto elapsed = timer.async_wait(net::as_tuple(net::use_awaitable));
        auto race = std::move(signal) || std::move(ready) || std::move(elapsed);
        co_await std::move(race);
    }
}

net::awaitable<void> ws_trades_background(AppHandle& app, std::shared_ptr<AppState> state,
                                          async::Receiver<TradeUpdate> trades,
                                          async::WatchReceiver<bool> stop) {
    std::optional<TradeUpdate> trade;
    for (;;) {
        const Next next = co_await next_item(stop, trades, trade);
        if (next != Next::item) break;
        state->alerts->on_trade(app, trade->price, trade->size);
        TradeUpdatePayload p{std::move(trade->time), trade->price, trade->size, std::move(trade->exchange), {}};
        std::optional<double> best_bid;
        std::optional<double> best_ask;
        {
            // The book as the depth forwarder left it: every change it took from its channel
            // so far is applied.
            auto book = state->book.try_lock();
            if (!book) {
                auto waited = co_await state->book.lock();
                book.emplace(std::move(waited));
            }
            best_bid = (*book)->best_bid();
            best_ask = (*book)->best_ask();
        }
        // The chart sums trades by the side they took, the tape colours by it on request.
        const Quote quote = quote_of(p.price, best_bid, best_ask);
        state->chart.add_print(p.price, p.size, print_side(quote));
        if (state->tape_colours.load(std::memory_order_relaxed) == TapeColours::quote) p.quote.value = quote;
        emit(app, events::trade_update, p);
    }
}

net::awaitable<void> ws_rtvolume_background(std::shared_ptr<AppState> state,
                                            async::Receiver<RtVolumeUpdate> rt_volume,
                                            async::WatchReceiver<bool> stop) {
    std::optional<RtVolumeUpdate> v;
    for (;;) {
        const Next next = co_await next_item(stop, rt_volume, v);
        if (next != Next::item) break;
        // `> 0` is false for NaN too: such values keep the stored one.
        if (v->total_volume > 0) {
            auto total_volume = co_await state->total_volume.lock();
            *total_volume = v->total_volume;
        }
        if (v->vwap > 0) {
            auto vwap = co_await state->vwap.lock();
            *vwap = v->vwap;
        }
    }
}

net::awaitable<void> ws_info_background(AppHandle& app, std::shared_ptr<AppState> state,
                                        async::Receiver<CompanyInfoUpdate> company,
                                        async::WatchReceiver<bool> stop) {
    std::optional<CompanyInfoUpdate> notice;
    for (;;) {
        const Next next = co_await next_item(stop, company, notice);
        if (next != Next::item) break;
        if (!*notice) co_return;  // an absent notice ends the task like a closed channel
        CompanyInfoPayload p{std::move((*notice)->long_name), std::move((*notice)->industry),
                             std::move((*notice)->category)};
        {
            auto info = co_await state->company_info.lock();
            *info = p;
        }
        emit(app, events::company_info, p);
    }
}

}  // namespace quandrel::app
