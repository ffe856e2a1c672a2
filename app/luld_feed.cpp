/*
 * Follows one symbol's price bands over a WebSocket and hands them to the page and the alerts.
 * start_luld_task puts a stop sender in the state, builds the URL from the settings and spawns the
 * task, whose handle it stores as well. The task runs feed_loop::run over a Client, which opens a
 * connection and serves it with a fresh Bands object. Each message goes from Bands::text through
 * luld_update_from, and bands_of decides whether the alerts hear of it. stop_luld_task takes the
 * sender and the handle back out of the state.
 */
#include "luld_feed.hpp"

#include "async/task.hpp"
#include "feed_loop.hpp"
#include "gui_log.hpp"
#include "log.hpp"
#include "url.hpp"
#include "ws_connect.hpp"
#include "ws_serve.hpp"

#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include <cctype>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace quandrel::app {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// Bands are small JSON objects; anything near this size is not one.
constexpr std::size_t max_message_size = 1024 * 1024;

// What a connection does with the relay's messages: every "Luld" text message becomes an event
// (and goes to the alerts when it is the session's symbol's); the connection's state is an
// event of its own. Binary messages are not the LULD endpoint's and are ignored.
class Bands final : public ws_serve::Feed {
public:
    // `symbol` is kept as a reference and `alerts` as a bare pointer, so both must outlive this
    // object; Client::serve passes its own members. A null `alerts` means the bands go to the page
    // only.
    Bands(AppHandle& app, AlertBook* alerts, const std::string& symbol)
        : app_(app), alerts_(alerts), symbol_(symbol) {}

    net::awaitable<bool> subscribed() override {
        emit(app_, events::luld_connection_status, LuldConnectionStatusPayload{true});
        co_return true;
    }

    net::awaitable<bool> binary(std::span<const std::uint8_t>, Clock::time_point) override { co_return false; }

    // Drops a message without an event unless it is an object whose "type" is the string "Luld"
    // and which has "data". The is_string test has to come before get_ref, which throws on a value
    // of another type.
    void text(const nlohmann::json& message, std::string_view) override {
        if (!message.is_object()) return;
        const auto type = message.find("type");
        if (type == message.end() || !type->is_string() || type->get_ref<const std::string&>() != "Luld") return;
        const auto data = message.find("data");
        if (data == message.end()) return;
        const LuldUpdatePayload bands = luld_update_from(*data);
        // Only the alerts are filtered by symbol; the event below goes out for a band of any
        // symbol.
        if (alerts_ && bands_of(bands, symbol_)) alerts_->on_bands(bands.limit_up, bands.limit_down);
        emit(app_, events::luld_update, bands);
    }

    void ended() override { emit(app_, events::luld_connection_status, LuldConnectionStatusPayload{false}); }

private:
    AppHandle& app_;
    AlertBook* alerts_;
    const std::string& symbol_;
};

// The task: its connection attempts and their lines, for feed_loop::run.
class Client {
public:
    // `shown_url_` is masked from the member `url_`, because the parameter has been moved from by
    // then. This relies on `url_` being declared before `shown_url_`, as members are initialised
    // in declaration order.
    Client(AppHandle& app, std::string symbol, std::string url, async::WatchReceiver<bool> stop,
           Clock::duration pause, std::shared_ptr<AlertBook> alerts)
        : app_(app), symbol_(std::move(symbol)), url_(std::move(url)), shown_url_(mask_api_key(url_)),
          stop_(std::move(stop)), pause_(pause), alerts_(std::move(alerts)) {}

    async::WatchReceiver<bool>& stop() { return stop_; }
    Clock::duration pause() const { return pause_; }
    FeedHealth* health() { return nullptr; }

    net::awaitable<ws_connect::Connection> open() { return ws_connect::connect(url_, tls_context_, stop_); }

    // `feed` and `options` live in this coroutine's frame, so the inner serve is awaited here;
    // handing its awaitable back unawaited would leave it with dangling references.
    net::awaitable<feed_loop::RoundEnd> serve(ws_connect::Connection& connection) {
        Bands feed(app_, alerts_.get(), symbol_);
        const ws_serve::Options options{.name = "LULD WS",
                                        .logger = logger(),
                                        .symbol = symbol_,
                                        .shown_url = shown_url_,
                                        .max_message_size = max_message_size,
                                        .close_code = boost::beast::websocket::close_code::normal,
                                        .health = nullptr};
        co_return co_await ws_serve::serve(connection, feed, options, stop_);
    }

    void stopped_before_connect() {}
    void stopped_while_connecting() {}
    void reconnecting(feed_loop::RoundEnd end) {
        // A failed attempt or subscription is reported by its own line.
        if (end == feed_loop::RoundEnd::lost) logger()->info("LULD WS disconnected, reconnecting in 5s...");
    }

private:
    AppHandle& app_;
    std::string symbol_;
    std::string url_;
    std::string shown_url_;
    async::WatchReceiver<bool> stop_;
    Clock::duration pause_;
    std::shared_ptr<AlertBook> alerts_;
    std::shared_ptr<net::ssl::context> tls_context_;  // made on the first wss:// attempt
};

// Integers and floating-point numbers both count, so 11 gives 11.0, while the string "11" gives 0.
double number_or_zero(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

// For example, {"symbol":"ABC","limit_up":11,"limit_down":"9"} gives ABC, 11.0 and 0.0 with no
// indicator. Data that is not an object gives the default payload.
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

// The length test comes first and keeps the loop's index inside both strings: "abc" matches "ABC",
// while "ABC" against "ABCD" ends there. The casts to unsigned char are needed because toupper is
// undefined for negative values.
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

// Not a coroutine itself: the arguments are moved into the Client before this returns, so the
// awaitable does not refer to these parameters. Only `app` stays a reference.
net::awaitable<void> luld_background(AppHandle& app, std::string symbol, std::string url,
                                     async::WatchReceiver<bool> stop,
                                     std::chrono::steady_clock::duration pause,
                                     std::shared_ptr<AlertBook> alerts) {
    return feed_loop::run(std::make_unique<Client>(app, std::move(symbol), std::move(url), std::move(stop), pause,
                                                   std::move(alerts)));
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
        // The sender is stored before the task is spawned, so a running task always has had its
        // stop signal placed in the state.
        auto shutdown = co_await state->luld_shutdown.lock();
        *shutdown = std::move(signal.first);  // an earlier sender is released without a value
    }
    std::string base;
    std::optional<std::string> api_key;
    {
        // Copies what the URL needs and lets go of the lock, so the warning and the URL building
        // run without it.
        auto settings = co_await state->settings.lock();
        base = settings->luld_ws_url;
        api_key = settings->api_key;
    }
    // Checked only when there is a key to send, and given the base URL before the key is appended
    // to it. It must stay ahead of the next statement, which may move `base` away.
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
        // std::exchange empties the slot, where a plain move would leave the optional engaged with
        // a moved-from sender. A second stop therefore finds nothing to signal.
        std::optional<async::WatchSender<bool>> sender = std::exchange(*shutdown, std::nullopt);
        // Released early so that send runs without the lock.
        shutdown.unlock();
        if (sender) sender->send(true);
    }
    {
        auto task = co_await state->luld_task.lock();
        std::optional<async::TaskHandle> handle = std::exchange(*task, std::nullopt);
        if (handle) {
            // Cancelled before the join, which would otherwise last as long as the task takes to
            // act on the signal. The slot's lock is still held, so a start running at the same
            // time cannot store its handle until the old task has ended.
            handle->cancel();
            co_await handle->join();
        }
    }
    // Logged on every call, even when both slots were empty.
    logger()->info("LULD WS disconnected");
}

}  // namespace quandrel::app
