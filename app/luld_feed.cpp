#include "luld_feed.hpp"

#include "async/task.hpp"
#include "feed_bounds.hpp"
#include "feed_loop.hpp"
#include "feed_timing.hpp"
#include "gui_log.hpp"
#include "log.hpp"
#include "url.hpp"
#include "ws_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <cctype>
#include <optional>
#include <utility>

namespace quandrel::app {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using net::experimental::awaitable_operators::operator||;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Bands are small JSON objects; anything near this size is not one.
constexpr std::size_t max_message_size = 1024 * 1024;
// How long our closing handshake may take before the connection is simply dropped.
// Short, so that a relay that has stopped reading cannot hold up a stop.
constexpr std::chrono::milliseconds close_timeout{500};
constexpr auto lost_seconds = feed_timing::lost.count();

// How one connection ended.
enum class End {
    lost,         // closed by either side, or a read error: report it, pause unless stopping
    resubscribe,  // the subscription could not be sent: connect again at once
    ended,        // the stop signal asked to end (or its writer is gone): the task ends now
};

// An open connection, shared by the read loop and the helper that watches the stop signal
// while the loop waits for a message. Both run on the task's strand.
template <typename Ws>
struct Link {
    explicit Link(std::shared_ptr<Ws> s) : ws(std::move(s)) {}

    std::shared_ptr<Ws> ws;
    bool in_read = false;      // the loop waits for the next message
    bool stopping = false;     // a close message was sent because the stop signal turned true
    bool writer_gone = false;  // the watcher saw the stop signal's writer go and dropped the link
    net::cancellation_signal watcher_cancel;
};

template <typename Ws>
net::awaitable<void> send_close(std::shared_ptr<Link<Ws>> link) {
    link->stopping = true;
    link->ws->set_option(websocket::stream_base::timeout{
        close_timeout, websocket::stream_base::none(), false});
    const websocket::close_reason reason(websocket::close_code::normal);
    auto r = co_await link->ws->async_close(reason, use_tuple);
    (void)r;  // a failure is ignored: the read sees the end either way
}

// Serves the stop signal while the loop waits in a read (a Beast read cannot be raced against
// another wait without being cancelled, which would lose the connection). Outside a read the
// loop serves the signal itself, so the watcher then simply ends.
template <typename Ws>
net::awaitable<void> watch_stop(std::shared_ptr<Link<Ws>> link, async::WatchReceiver<bool> view) {
    const bool value = co_await ws_connect::wait_for_stop(view);
    if (!link->in_read) co_return;
    if (value) {
        co_await send_close(link);
    } else {
        link->writer_gone = true;
        ws_connect::drop(*link->ws);
    }
}

// How answering a text message ended: reading goes on, or the reply could not be written
// within feed_timing::lost, or the stop signal came while it was written (the connection is
// dropped in both).
enum class Reply { sent, expired, stopped };

// A text message of the relay: bands become events, the relay's Ping gets its pong. The alerts
// see only the bands of the session's symbol (or bands that name none); the event carries all.
template <typename Ws>
net::awaitable<Reply> handle_text(AppHandle& app, AlertBook* alerts, const std::string& symbol,
                                  const std::shared_ptr<Ws>& ws, const async::WatchReceiver<bool>& stop,
                                  std::string_view text) {
    const auto message = parse_json_text(text);
    if (!message || !message->is_object()) co_return Reply::sent;
    const nlohmann::json& parsed = *message;
    const auto type = parsed.find("type");
    if (type == parsed.end() || !type->is_string()) co_return Reply::sent;
    const auto& name = type->get_ref<const std::string&>();
    if (name == "Luld") {
        const auto data = parsed.find("data");
        if (data == parsed.end()) co_return Reply::sent;
        const LuldUpdatePayload bands = luld_update_from(*data);
        if (alerts && bands_of(bands, symbol)) alerts->on_bands(bands.limit_up, bands.limit_down);
        emit(app, events::luld_update, bands);
    } else if (name == "Ping") {
        ws->text(true);
        const auto sent =
            co_await ws_connect::bounded(ws, stop, [&ws]() -> net::awaitable<boost::system::error_code> {
                auto [ec, n] = co_await ws->async_write(net::buffer(ws_connect::keep_alive_reply), use_tuple);
                (void)n;
                co_return ec;
            });
        // A write error otherwise shows on the next read.
        if (sent.end == ws_connect::WaitEnd::expired) co_return Reply::expired;
        if (sent.end == ws_connect::WaitEnd::stopped) co_return Reply::stopped;
    }
    co_return Reply::sent;
}

// Subscribes on an open connection, then reads it until it ends.
template <typename Ws>
net::awaitable<End> serve(AppHandle& app, AlertBook* alerts, const std::string& symbol,
                          async::WatchReceiver<bool>& stop, std::shared_ptr<Ws> ws) {
    ws->read_message_max(max_message_size);
    // Beast's own timeouts stay off: the keep-alive watcher (ws_connect.hpp) judges silence.
    ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    const std::string subscription = ws_connect::subscription_text(symbol);
    ws->text(true);
    const auto sent = co_await ws_connect::bounded(
        ws, stop, [&ws, &subscription]() -> net::awaitable<boost::system::error_code> {
            auto [ec, n] = co_await ws->async_write(net::buffer(subscription), use_tuple);
                (void)n;
            co_return ec;
        });
    if (sent.end == ws_connect::WaitEnd::stopped) co_return End::ended;
    if (sent.end == ws_connect::WaitEnd::expired) {
        logger()->warn("LULD WS subscribe timed out after {}s for {}", lost_seconds, symbol);
        co_return End::lost;
    }
    if (const auto& ec = sent.error) {
        logger()->warn("LULD WS subscribe send failed: {}", ec.message());
        ws_connect::drop(*ws);
        co_return End::resubscribe;
    }
    emit(app, events::luld_connection_status, LuldConnectionStatusPayload{true});
    logger()->info("LULD WS connected, subscribed to {}", symbol);

    auto link = std::make_shared<Link<Ws>>(ws);
    auto ex = co_await net::this_coro::executor;
    net::co_spawn(ex, watch_stop(link, stop),
                  net::bind_cancellation_slot(link->watcher_cancel.slot(), net::detached));
    struct WatcherStop {
        Link<Ws>& link;
        // A watcher that is closing the connection finishes its close on its own.
        ~WatcherStop() {
            if (!link.stopping) link.watcher_cancel.emit(net::cancellation_type::terminal);
        }
    } watcher_stop{*link};
    auto liveness = std::make_shared<ws_connect::Liveness>(nullptr);
    ws_connect::start_keep_alive(ex, ws, liveness);
    struct StopKeepAlive {
        ws_connect::Liveness& liveness;
        ~StopKeepAlive() { ws_connect::stop_keep_alive(liveness); }
    } stop_keep_alive{*liveness};

    boost::beast::flat_buffer buffer;
    for (;;) {
        if (!link->stopping && stop.has_changed()) {
            const bool writer_gone = !stop.writer_alive();
            if (stop.mark_seen()) {
                co_await send_close(link);
            } else if (writer_gone) {
                ws_connect::drop(*ws);
                co_return End::ended;
            }
        }

        buffer.clear();
        link->in_read = true;
        liveness->reading = true;
        auto read = co_await ws->async_read(buffer, use_tuple);
        link->in_read = false;
        liveness->reading = false;
        if (link->writer_gone) co_return End::ended;
        if (liveness->lost) {
            logger()->warn("LULD WS silent for 10s for {}, reconnecting", symbol);
            co_return End::lost;
        }
        if (liveness->ping_expired) {
            logger()->warn("LULD WS ping timed out after {}s for {}", lost_seconds, symbol);
            co_return End::lost;
        }
        if (const auto& ec = std::get<0>(read)) {
            // The end of the stream, our own close, or the abort of a stopping task are no
            // errors of the connection.
            const bool expected = ec == websocket::error::closed || ec == net::error::eof ||
                                  ec == net::error::operation_aborted || link->stopping;
            if (!expected) logger()->error("LULD WS error: {}", ec.message());
            ws_connect::drop(*ws);
            co_return End::lost;
        }
        liveness->arrived(std::chrono::steady_clock::now());
        if (ws->got_text()) {
            const auto data = buffer.cdata();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            const Reply reply = co_await handle_text(app, alerts, symbol, ws, stop, text);
            if (reply == Reply::stopped) co_return End::lost;  // the loop sees the signal
            if (reply == Reply::expired) {
                logger()->warn("LULD WS keep-alive reply timed out after {}s for {}", lost_seconds, symbol);
                co_return End::lost;
            }
        }
    }
}

double number_or_zero(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

LuldUpdatePayload luld_update_from(const nlohmann::json& data) {
    LuldUpdatePayload p;
    if (!data.is_object()) return p;
    if (const auto it = data.find("symbol"); it != data.end() && it->is_string()) {
        p.symbol = it->get<std::string>();
    }
    p.limit_up = number_or_zero(data, "limit_up");
    p.limit_down = number_or_zero(data, "limit_down");
    if (const auto it = data.find("indicator"); it != data.end() && it->is_string()) {
        p.indicator = it->get<std::string>();
    }
    return p;
}

bool bands_of(const LuldUpdatePayload& bands, std::string_view symbol) {
    if (bands.symbol.empty()) return true;
    if (bands.symbol.size() != symbol.size()) return false;
    for (std::size_t i = 0; i < symbol.size(); ++i) {
        const auto a = static_cast<unsigned char>(bands.symbol[i]);
        const auto b = static_cast<unsigned char>(symbol[i]);
        if (std::toupper(a) != std::toupper(b)) return false;
    }
    return true;
}

namespace detail {

net::awaitable<void> luld_background(AppHandle& app, std::string symbol, std::string url,
                                     async::WatchReceiver<bool> stop,
                                     std::chrono::steady_clock::duration pause,
                                     std::shared_ptr<AlertBook> alerts) {
    const std::string shown_url = mask_api_key(url);
    std::shared_ptr<net::ssl::context> tls_context;

    for (;;) {
        std::optional<End> end;
        std::string failure;
        auto connection = co_await ws_connect::connect(url, tls_context, stop);
        if (connection.stopped) co_return;
        if (connection.plain) {
            auto ws = std::move(connection.plain);
            end = co_await serve(app, alerts.get(), symbol, stop, std::move(ws));
        } else if (connection.tls) {
            auto ws = std::move(connection.tls);
            end = co_await serve(app, alerts.get(), symbol, stop, std::move(ws));
        } else {
            failure = std::move(connection.error);
        }

        if (!end) {
            if (!connection.timed_out.empty()) {
                logger()->warn("LULD WS {} timed out after {}s for {}", connection.timed_out, lost_seconds,
                               symbol);
            } else {
                logger()->warn("LULD WS connect failed ({}): {}", shown_url, failure);
            }
            if (co_await feed_loop::pause_or_stop(stop, pause)) co_return;
            continue;
        }
        if (*end == End::ended) co_return;
        if (*end == End::resubscribe) continue;

        emit(app, events::luld_connection_status, LuldConnectionStatusPayload{false});
        if (stop.value()) co_return;
        logger()->info("LULD WS disconnected, reconnecting in 5s...");
        if (co_await feed_loop::pause_or_stop(stop, pause)) co_return;
    }
}

}  // namespace detail

net::awaitable<void> luld_background(AppHandle& app, std::string symbol, std::string url,
                                     async::WatchReceiver<bool> stop,
                                     std::shared_ptr<AlertBook> alerts) {
    return detail::luld_background(app, std::move(symbol), std::move(url), std::move(stop),
                                   luld_reconnect_pause, std::move(alerts));
}

net::awaitable<void> start_luld_task(AppHandle& app, std::shared_ptr<AppState> state,
                                     std::string symbol) {
    auto signal = async::make_watch(false);
    {
        auto shutdown = co_await state->luld_shutdown.lock();
        *shutdown = std::move(signal.first);  // an earlier sender is released without a value
    }
    std::string base;
    std::optional<std::string> api_key;
    {
        auto settings = co_await state->settings.lock();
        base = settings->luld_ws_url;
        api_key = settings->api_key;
    }
    if (api_key) (void)warn_if_key_in_clear(base, log::gui_target, "LULD WS");
    std::string url = api_key ? append_api_key(base, *api_key) : std::move(base);
    auto handle = async::spawn(
        app.executor(), luld_background(app, std::move(symbol), std::move(url), std::move(signal.second),
                                       state->alerts));
    {
        auto task = co_await state->luld_task.lock();
        *task = std::move(handle);  // an earlier handle is released without stopping its task
    }
}

net::awaitable<void> stop_luld_task(std::shared_ptr<AppState> state) {
    {
        auto shutdown = co_await state->luld_shutdown.lock();
        std::optional<async::WatchSender<bool>> sender = std::exchange(*shutdown, std::nullopt);
        shutdown.unlock();
        if (sender) sender->send(true);
    }
    {
        auto task = co_await state->luld_task.lock();
        std::optional<async::TaskHandle> handle = std::exchange(*task, std::nullopt);
        if (handle) {
            handle->cancel();
            co_await handle->join();
        }
    }
    logger()->info("LULD WS disconnected");
}

}  // namespace quandrel::app
