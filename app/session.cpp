#include "session.hpp"

#include "async/task.hpp"
#include "dispatch.hpp"
#include "feed_health.hpp"
#include "forwarders.hpp"
#include "gui_log.hpp"
#include "log.hpp"
#include "luld_feed.hpp"
#include "quic_client.hpp"
#include "recorder.hpp"
#include "url.hpp"
#include "ws_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

// g++ 12 reports a false -Wmismatched-new-delete on Asio's awaitable frames (their operator
// delete is paired with their own operator new); remove once the compiler no longer does.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Arguments of awaited calls are named locals: g++ 12 may relocate a prvalue argument of a
// coroutine bytewise, breaking the strings in it.

namespace quandrel::app {
namespace {

using boost::asio::awaitable;

// Takes the handle out of `member`, cancels its task and waits for it to end, holding the
// member's lock meanwhile.
awaitable<void> cancel_and_join(async::Mutex<std::optional<async::TaskHandle>>& member) {
    auto slot = co_await member.lock();
    // The slot is emptied first, so a second call finds nothing and returns.
    std::optional<async::TaskHandle> handle = std::exchange(*slot, std::nullopt);
    if (!handle) co_return;
    handle->cancel();
    // The caller may count on the task being gone afterwards. Because the slot stays locked during
    // the wait, the task must never lock its own slot, or both would wait forever.
    co_await handle->join();
}

// Waits for the feed client, which has been asked to stop, for at most feed_stop_limit, then
// cancels it and waits for its end, holding the member's lock meanwhile.
awaitable<void> join_feed(async::Mutex<std::optional<async::TaskHandle>>& member) {
    using boost::asio::experimental::awaitable_operators::operator||;
    auto slot = co_await member.lock();
    std::optional<async::TaskHandle> handle = std::exchange(*slot, std::nullopt);
    if (!handle) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, feed_stop_limit);
    auto ended = handle->join();
    auto elapsed = timer.async_wait(boost::asio::use_awaitable);
    const auto first = co_await (std::move(ended) || std::move(elapsed));
    if (first.index() == 0) co_return;
    logger()->warn("L2 feed client still running {} ms after the stop signal; cancelled",
                   feed_stop_limit.count());
    handle->cancel();
    co_await handle->join();
}

awaitable<void> store_handle(async::Mutex<std::optional<async::TaskHandle>>& member,
                             async::TaskHandle handle) {
    // connect_inner meets the need for an empty slot by running disconnect_inner before it starts
    // any task.
    auto slot = co_await member.lock();
    *slot = std::move(handle);  // a handle already there is released, its task left running
}

// Reads the feed's health every health_poll: stores the reading for get_state, and emits
// "feed-health" at once when the state changed, otherwise once every health_report. Runs until
// cancelled.
awaitable<void> feed_health_background(AppHandle& app, std::shared_ptr<AppState> state,
                                       std::shared_ptr<FeedHealth> health,
                                       std::unique_ptr<FeedHealthMeter> meter,
                                       FeedHealthPayload first) {
    using Clock = std::chrono::steady_clock;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // connect_inner has already stored this first reading for get_state, so it is only emitted
    // here.
    emit(app, events::feed_health, first);
    FeedState shown = first.state;
    Clock::time_point reported = Clock::now();
    for (;;) {
        timer.expires_after(health_poll);
        // A cancelled wait throws out of the endless loop, which has no other exit of its own.
        co_await timer.async_wait(boost::asio::use_awaitable);
        const auto now = Clock::now();
        const FeedHealthPayload reading = meter->read(now);
        {
            auto slot = co_await state->feed_health.lock();
            *slot = reading;
        }
        // Both cases restart the report interval, so a reading sent for a change of state also
        // delays the next regular one.
        if (reading.state != shown || now - reported >= health_report) {
            emit(app, events::feed_health, reading);
            shown = reading.state;
            reported = now;
        }
    }
    (void)health;  // kept alive for the meter
}

}  // namespace

// The result may carry the key, so it does not belong in a log line. Without a key the address is
// used unchanged.
std::string l2_ws_url(const AppSettings& settings) {
    if (!settings.api_key) return settings.remote;
    return append_api_key(settings.remote, *settings.api_key);
}

// The escape is an em dash, so the symbol ABC gives ABC, a spaced dash and the default title.
std::string connected_title(const std::string& symbol) {
    return symbol + " \u2014 " + std::string(default_title);
}

awaitable<Status> connect_inner(AppHandle& app, std::shared_ptr<AppState> state,
                                std::string symbol) {
    auto connecting = co_await state->connect_lock.lock();

    co_await disconnect_inner(state);

    state->refresh_requested.store(false);
    {
        auto book = co_await state->book.lock();
        *book = L2Book(symbol);
    }
    {
        auto metrics = co_await state->metrics.lock();
        *metrics = MetricsTracker();
    }
    {
        auto current = co_await state->symbol.lock();
        *current = symbol;
    }
    state->alerts->set_symbol(symbol);
    {
        auto info = co_await state->company_info.lock();
        info->reset();
    }
    AppSettings settings;
    {
        auto in_use = co_await state->settings.lock();
        settings.remote = in_use->remote;
        settings.protocol = in_use->protocol;
        settings.quic_url = in_use->quic_url;
        settings.api_key = in_use->api_key;
    }

    auto signal = async::make_watch(false);
    const async::WatchReceiver<bool> stop = signal.second;
    {
        auto shutdown = co_await state->session_shutdown.lock();
        *shutdown = std::move(signal.first);
    }

    FeedChannels channels = make_feed_channels();
    // The session's own hook: records of an earlier session's client can never reach this
    // session's file.
    auto hook = std::make_shared<recording::Hook>();
    channels.senders.recording = hook;
    const Transport transport = settings.protocol == "quic" ? Transport::quic : Transport::websocket;
    auto health = std::make_shared<FeedHealth>(transport);
    channels.senders.health = health;
    // The first reading is taken before the client starts, so that every session's readings begin
    // with the connecting state, however fast the relay answers.
    auto meter = std::make_unique<FeedHealthMeter>(*health);
    const FeedHealthPayload first = meter->read(std::chrono::steady_clock::now());
    {
        auto slot = co_await state->feed_health.lock();
        *slot = first;
    }
    {
        std::string recorded = symbol;
        co_await start_session_recording(app, state, std::move(recorded), transport, std::move(hook));
    }
    const auto ex = app.executor();
    async::TaskHandle feed_task;
    if (settings.protocol == "quic") {
        logger()->info("L2 GUI: connecting via QUIC to {} for {}", settings.quic_url, symbol);
        feed_task = async::spawn(ex, quic_client::subscribe(symbol, settings.quic_url, settings.api_key, stop,
                                                            std::move(channels.senders)));
    } else {
        if (settings.api_key) (void)warn_if_key_in_clear(settings.remote, log::gui_target, "L2 WS");
        feed_task = async::spawn(ex, ws_client::subscribe(symbol, l2_ws_url(settings), stop,
                                                          std::move(channels.senders)));
    }
    co_await store_handle(state->feed_task, std::move(feed_task));

    {
        auto connected = co_await state->connected.lock();
        *connected = true;
    }
    ConnectionStatusPayload status{true, symbol, 0};
    {
        auto rows = co_await state->ibkr_rows.lock();
        status.ibkr_rows = *rows;
    }
    emit(app, events::connection_status, status);
    {
        std::string label(main_window);
        std::string title = connected_title(symbol);
        const Status titled = co_await app.set_title(std::move(label), std::move(title));
        (void)titled;  // a missing window or a refusal changes nothing here
    }

    auto& rx = channels.receivers;
    async::TaskHandle depth_task = async::spawn(ex, ws_depth_background(app, state, std::move(rx.depth), stop, health));
    co_await store_handle(state->depth_task, std::move(depth_task));
    async::TaskHandle trades_task = async::spawn(ex, ws_trades_background(app, state, std::move(rx.trades), stop));
    co_await store_handle(state->trades_task, std::move(trades_task));
    async::TaskHandle rtvolume_task =
        async::spawn(ex, ws_rtvolume_background(state, std::move(rx.rt_volume), stop));
    co_await store_handle(state->rtvolume_task, std::move(rtvolume_task));
    async::TaskHandle info_task =
        async::spawn(ex, ws_info_background(app, state, std::move(rx.company), stop));
    co_await store_handle(state->info_task, std::move(info_task));
    {
        async::TaskHandle health_task =
            async::spawn(ex, feed_health_background(app, state, health, std::move(meter), first));
        co_await store_handle(state->health_task, std::move(health_task));
    }

    bool luld_enabled = false;
    {
        auto enabled = co_await state->luld_enabled.lock();
        luld_enabled = *enabled;
    }
    if (luld_enabled) {
        std::string luld_symbol = symbol;
        co_await start_luld_task(app, state, std::move(luld_symbol));
    }
    co_return Status{};
}

awaitable<void> disconnect_inner(std::shared_ptr<AppState> state) {
    {
        auto shutdown = co_await state->session_shutdown.lock();
        std::optional<async::WatchSender<bool>> sender = std::exchange(*shutdown, std::nullopt);
        shutdown.unlock();
        if (sender) sender->send(true);
    }
    co_await cancel_and_join(state->depth_task);
    co_await cancel_and_join(state->trades_task);
    co_await cancel_and_join(state->rtvolume_task);
    co_await cancel_and_join(state->info_task);
    co_await cancel_and_join(state->health_task);
    // The client ends by itself once it has seen the stop signal (its closing record goes into
    // this session's recording); one that has not within feed_stop_limit is cancelled.
    co_await join_feed(state->feed_task);
    {
        auto slot = co_await state->feed_health.lock();
        slot->reset();
    }
    co_await stop_luld_task(state);
    co_await stop_session_recording(state);
    {
        auto connected = co_await state->connected.lock();
        *connected = false;
    }
    {
        auto total_volume = co_await state->total_volume.lock();
        *total_volume = 0.0;
    }
    {
        auto vwap = co_await state->vwap.lock();
        *vwap = 0.0;
    }
}

awaitable<void> auto_connect(AppHandle& app, std::shared_ptr<AppState> state, std::string symbol) {
    // A symbol from the command line is the last one used, as one typed into the page is.
    state->display->update_or_warn([&symbol](DisplayOptions& o) { o.last_symbol = symbol; });
    // The symbol is moved away only here, after the display options have taken their copy.
    const Status connected = co_await connect_inner(app, std::move(state), std::move(symbol));
    if (!connected) logger()->error("Auto-connect failed: {}", connected.error());
}

}  // namespace quandrel::app
