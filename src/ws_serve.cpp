#include "ws_serve.hpp"

#include "feed_bounds.hpp"
#include "feed_timing.hpp"
#include "json_writer.hpp"
#include "read_pacing.hpp"
#include "utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

#include <algorithm>
#include <optional>
#include <utility>

namespace quandrel::ws_serve {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using net::experimental::awaitable_operators::operator||;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr auto lost_seconds = feed_timing::lost.count();
constexpr std::string_view keep_alive_reply = R"({"action":"pong"})";

// Waits until `stop` asks a connection to end: a true value, or its writer gone (a false value
// is consumed and waited past). Throws system_error(operation_aborted) when cancelled.
net::awaitable<void> wait_for_stop(async::WatchReceiver<bool>& stop) {
    for (;;) {
        co_await stop.wait_changed();
        if (feed_loop::stop_asked(stop)) co_return;
    }
}

// ---------------------------------------------------------------------------------------------
// Bounded writes

// How a bounded wait on an open connection ended: it completed (with or without an error), or
// it was cut short because it took feed_timing::lost, or because the stop signal asked the
// connection to end. A cut-short wait leaves the connection dropped.
enum class WaitEnd {
    done,
    expired,
    stopped
};

struct Bounded {
    WaitEnd end = WaitEnd::done;
    boost::system::error_code error;  // the operation's own outcome
};

struct Deadline {
    WaitEnd fired = WaitEnd::done;
    net::cancellation_signal cancel;
};

// Drops `ws` after feed_timing::lost, or once `stop` (when given) asks the connection to end,
// unless cancelled first.
template <typename Ws>
net::awaitable<void> guard(std::shared_ptr<Ws> ws, std::shared_ptr<Deadline> bound,
                           std::optional<async::WatchReceiver<bool>> stop) {
    net::steady_timer timer(co_await net::this_coro::executor, feed_timing::lost);
    if (stop) {
        auto elapsed = timer.async_wait(net::use_awaitable);
        auto stopping = wait_for_stop(*stop);
        auto first = co_await (std::move(stopping) || std::move(elapsed));
        bound->fired = first.index() == 0 ? WaitEnd::stopped : WaitEnd::expired;
    } else {
        co_await timer.async_wait(net::use_awaitable);
        bound->fired = WaitEnd::expired;
    }
    ws_connect::drop(*ws);
}

// Awaits `operation()` (a write or a ping on `ws`, completing with an error code) while watching
// `stop` (when given) and a deadline of feed_timing::lost: whichever of those comes first drops
// the connection, so that the operation ends at once.
template <typename Ws, typename Operation>
net::awaitable<Bounded> bounded(const std::shared_ptr<Ws>& ws, std::optional<async::WatchReceiver<bool>> stop,
                                Operation operation) {
    auto bound = std::make_shared<Deadline>();
    net::co_spawn(co_await net::this_coro::executor, guard(ws, bound, std::move(stop)),
                  net::bind_cancellation_slot(bound->cancel.slot(), net::detached));
    Bounded out;
    out.error = co_await operation();
    bound->cancel.emit(net::cancellation_type::terminal);
    out.end = bound->fired;
    co_return out;
}

// One text message, bounded by `stop` and feed_timing::lost.
template <typename Ws>
net::awaitable<Bounded> write_text(const std::shared_ptr<Ws>& ws, async::WatchReceiver<bool>& stop,
                                   std::string_view text) {
    ws->text(true);
    return bounded(ws, stop, [&ws, text]() -> net::awaitable<boost::system::error_code> {
        auto [ec, n] = co_await ws->async_write(net::buffer(text), use_tuple);
        (void)n;
        co_return ec;
    });
}

// ---------------------------------------------------------------------------------------------
// Keep-alive

// The keep-alive of an open connection (feed_timing.hpp). Every frame that arrives is a sign
// of life: the reader calls `arrived` after each frame it reads; control frames (the relay's
// pings and pongs, its close) count through the stream's control callback. After
// feed_timing::keep_alive without a sign of life the watcher sends a ping frame (and again
// after each further keep_alive); after feed_timing::lost it drops the connection, so the
// pending read ends, and sets `lost`. Silence counts only while the reader waits in a read
// (`reading`): a reader held up by a full channel is not reading the connection, so the
// connection's silence is unknown then. Everything here runs on the reader's strand.
struct Liveness {
    explicit Liveness(std::shared_ptr<FeedHealth> h) : health(std::move(h)) {}

    // A frame arrived at `at` (the time of the socket read that brought it). The watcher moves
    // `last` on while the reader is busy elsewhere, so a frame read earlier and taken only now
    // never moves it back.
    void arrived(Clock::time_point at) {
        if (at > last) last = at;
        if (health) health->alive(last);
    }

    std::shared_ptr<FeedHealth> health;  // also told of every arrival; may be null
    Clock::time_point last = Clock::now();
    bool reading = false;       // the reader waits for the next frame
    bool pinging = false;       // a ping frame is being sent
    bool lost = false;          // the watcher dropped the connection: silent for feed_timing::lost
    bool ping_expired = false;  // a ping frame could not be written within feed_timing::lost
    bool ended = false;         // the connection's reader is done; the watcher stops
    net::cancellation_signal cancel;
};

// One ping frame; at most one is under way at a time. One that cannot be written within
// feed_timing::lost drops the connection (`ping_expired`), so the reader's read ends.
template <typename Ws>
net::awaitable<void> send_ping(std::shared_ptr<Ws> ws, std::shared_ptr<Liveness> liveness) {
    liveness->pinging = true;
    const auto sent = co_await bounded(ws, std::nullopt, [&ws]() -> net::awaitable<boost::system::error_code> {
        auto [ec] = co_await ws->async_ping({}, use_tuple);
        co_return ec;
    });
    if (sent.end == WaitEnd::expired) liveness->ping_expired = true;
    liveness->pinging = false;  // a broken connection shows on the reader's side
}

template <typename Ws>
net::awaitable<void> watch_silence(std::shared_ptr<Ws> ws, std::shared_ptr<Liveness> liveness) {
    auto ex = co_await net::this_coro::executor;
    net::steady_timer timer(ex);
    Clock::time_point last_ping{};
    for (;;) {
        timer.expires_at(std::max(liveness->last, last_ping) + feed_timing::keep_alive);
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec || liveness->ended) co_return;
        const auto now = Clock::now();
        if (!liveness->reading) {
            liveness->last = now;  // busy elsewhere: no judgement of the connection
            continue;
        }
        if (now - liveness->last >= feed_timing::lost) {
            liveness->lost = true;
            ws_connect::drop(*ws);
            co_return;
        }
        if (now - std::max(liveness->last, last_ping) >= feed_timing::keep_alive) {
            last_ping = now;
            if (!liveness->pinging) net::co_spawn(ex, send_ping(ws, liveness), net::detached);
        }
    }
}

// Installs the control callback on `ws` and starts the watcher on the caller's strand; it
// stops when the returned guard goes.
template <typename Ws>
struct KeepAlive {
    KeepAlive(const net::any_io_executor& ex, const std::shared_ptr<Ws>& ws, std::shared_ptr<FeedHealth> health)
        : liveness(std::make_shared<Liveness>(std::move(health))) {
        std::weak_ptr<Liveness> weak = liveness;
        ws->control_callback([weak](websocket::frame_type, beast::string_view) {
            if (auto l = weak.lock()) l->arrived(Clock::now());
        });
        net::co_spawn(ex, watch_silence(ws, liveness),
                      net::bind_cancellation_slot(liveness->cancel.slot(), net::detached));
    }
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;
    ~KeepAlive() {
        liveness->ended = true;
        liveness->cancel.emit(net::cancellation_type::terminal);
    }

    std::shared_ptr<Liveness> liveness;
};

// ---------------------------------------------------------------------------------------------
// The connection

// An open connection, shared by the serve loop and the helper that watches the stop signal
// while the loop waits for a message (a Beast read cannot be raced against another wait
// without being cancelled, which would lose the connection). Both run on the task's strand.
template <typename Ws>
struct Link {
    explicit Link(std::shared_ptr<Ws> s) : ws(std::move(s)) {}

    std::shared_ptr<Ws> ws;
    bool in_read = false;          // the loop waits for the next message
    bool stopping = false;         // the Close frame is sent or under way
    bool watcher_closing = false;  // ... by the watcher, which finishes the close on its own
    net::cancellation_signal watcher_cancel;
};

// Sends the Close frame and waits, within close_timeout, for the relay's reply; the outcome is
// ignored (the read sees the end either way).
template <typename Ws>
net::awaitable<void> send_close(std::shared_ptr<Link<Ws>> link, std::optional<websocket::close_code> code) {
    link->stopping = true;
    link->ws->set_option(websocket::stream_base::timeout{close_timeout, websocket::stream_base::none(), false});
    const websocket::close_reason reason = code ? websocket::close_reason(*code) : websocket::close_reason();
    auto r = co_await link->ws->async_close(reason, use_tuple);
    (void)r;
}

// Serves the stop signal while the loop waits in a read; outside a read the loop serves it
// itself, so the watcher then simply ends.
template <typename Ws>
net::awaitable<void> watch_stop(std::shared_ptr<Link<Ws>> link, async::WatchReceiver<bool> view, Feed& feed,
                                std::optional<websocket::close_code> code) {
    co_await wait_for_stop(view);
    if (!link->in_read) co_return;
    link->watcher_closing = true;
    feed.stopping();
    co_await send_close(link, code);
}

// The connection's receive low-water mark. The socket stays registered with the event loop
// between reads, and without a raised mark every message that arrives while a busy feed's read
// is held back would still wake the loop, only to find no read to complete. Failure only
// costs those wake-ups.
template <typename Ws>
void set_receive_mark(Ws& ws, int bytes) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).set_option(net::socket_base::receive_low_watermark(bytes), ignored);
}

template <typename Ws>
net::awaitable<void> close_for_lost_consumer(std::shared_ptr<Link<Ws>> link, const Options& o) {
    o.logger->debug("Receiver dropped, closing WS");
    co_await send_close(std::move(link), o.close_code);
}

// How the round ends when the bounded write of `what` was cut short; none when it completed.
std::optional<feed_loop::RoundEnd> cut_short(const Bounded& write, std::string_view what, Feed& feed,
                                             const Options& o) {
    if (write.end == WaitEnd::stopped) {
        feed.stopping();
        return feed_loop::RoundEnd::ended;
    }
    if (write.end == WaitEnd::expired) {
        o.logger->warn("{} {} timed out after {}s for {}", o.name, what, lost_seconds, o.symbol);
        return feed_loop::RoundEnd::lost;
    }
    return std::nullopt;
}

bool is_ping(const nlohmann::json& message) {
    if (!message.is_object()) return false;
    const auto type = message.find("type");
    return type != message.end() && type->is_string() && type->get_ref<const std::string&>() == "Ping";
}

template <typename Ws>
net::awaitable<feed_loop::RoundEnd> serve_open(std::shared_ptr<Ws> ws, Feed& feed, const Options& o,
                                               async::WatchReceiver<bool>& stop) {
    using feed_loop::RoundEnd;
    const auto& log = o.logger;
    ws->read_message_max(o.max_message_size);
    // Beast's own timeouts stay off: the keep-alive watcher judges silence.
    ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                   false});
    const std::string subscription = subscription_text(o.symbol);
    const auto sent = co_await write_text(ws, stop, subscription);
    if (const auto end = cut_short(sent, "subscribe", feed, o)) co_return *end;
    if (sent.error) {
        log->warn("{} subscribe send failed: {}", o.name, sent.error.message());
        ws_connect::drop(*ws);
        co_return RoundEnd::unsubscribed;
    }
    log->info("{} connected, subscribed to {}", o.name, o.symbol);
    struct Ended {
        Feed& feed;
        ~Ended() { feed.ended(); }
    } ended{feed};

    auto link = std::make_shared<Link<Ws>>(ws);
    if (!co_await feed.subscribed()) {
        co_await close_for_lost_consumer(link, o);
        co_return RoundEnd::ended;
    }

    auto ex = co_await net::this_coro::executor;
    net::co_spawn(ex, watch_stop(link, stop, feed, o.close_code),
                  net::bind_cancellation_slot(link->watcher_cancel.slot(), net::detached));
    struct StopWatcher {
        Link<Ws>& link;
        ~StopWatcher() {
            if (!link.watcher_closing) link.watcher_cancel.emit(net::cancellation_type::terminal);
        }
    } stop_watcher{*link};
    const KeepAlive<Ws> keep_alive(ex, ws, o.health);
    Liveness& liveness = *keep_alive.liveness;

    beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);
    // When the message in hand arrived: read once per socket read and shared by the messages
    // that read brought (the ones already buffered are taken without waiting), so a busy feed
    // does not read the clock per message.
    auto now = Clock::now();
    ReadPacing pacing;
    net::steady_timer pace_timer(ex);
    bool paced = false;  // the pacing wait before the next read is over
    for (;;) {
        if (feed_loop::stop_asked(stop)) {
            feed.stopping();
            co_await send_close(link, o.close_code);
            co_return RoundEnd::ended;
        }

        buffer.clear();
        boost::system::error_code read_error;
        if (ws->next_layer().message_ready(o.max_message_size)) {
            ws->read(buffer, read_error);  // completes at once: the message is buffered
        } else {
            feed.idle();
            const auto pace = paced ? std::nullopt : pacing.next_read(Clock::now());
            if (pace) {
                // A busy feed: what arrives meanwhile is read in one piece, after another look
                // at the stop signal.
                pace_timer.expires_at(*pace);
                set_receive_mark(*ws, ReadPacing::full);
                co_await pace_timer.async_wait(use_tuple);  // cut short or not, the read comes next
                set_receive_mark(*ws, 1);
                paced = true;
                continue;
            }
            paced = false;
            link->in_read = true;
            liveness.reading = true;
            auto read = co_await ws->async_read(buffer, use_tuple);
            link->in_read = false;
            liveness.reading = false;
            if (link->stopping) co_return RoundEnd::ended;  // the watcher closed
            read_error = std::get<0>(read);
            now = Clock::now();
            pacing.read(now, ws->next_layer().last_read_size());
        }
        pacing.message();
        if (liveness.lost) {
            log->warn("{} silent for 10s for {}, reconnecting", o.name, o.symbol);
            co_return RoundEnd::lost;
        }
        if (liveness.ping_expired) {
            log->warn("{} ping timed out after {}s for {}", o.name, lost_seconds, o.symbol);
            co_return RoundEnd::lost;
        }
        if (const auto& ec = read_error) {
            // The end of the stream, or a read ended by a drop already reported, is no error
            // of the connection.
            const bool expected =
                ec == websocket::error::closed || ec == net::error::eof || ec == net::error::operation_aborted;
            if (!expected) log->error("{} error: {}", o.name, ec.message());
            ws_connect::drop(*ws);
            co_return RoundEnd::lost;
        }

        liveness.arrived(now);
        const auto data = buffer.cdata();
        if (ws->got_binary()) {
            const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
            if (co_await feed.binary(bytes, now)) {
                co_await close_for_lost_consumer(link, o);
                co_return RoundEnd::ended;
            }
            continue;
        }
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        std::optional<Bound> exceeded;
        const auto message = parse_json_text(text, &exceeded);
        if (exceeded && o.health) o.health->bounds().hit(*exceeded, o.symbol);
        if (!message) continue;  // not JSON (or beyond a bound): ignored without a line
        if (!is_ping(*message)) {
            feed.text(*message, text.substr(0, utf8_prefix_length(text, bounds::max_text_bytes)));
            continue;
        }
        const auto replied = co_await write_text(ws, stop, keep_alive_reply);
        // A write error otherwise shows on the next read.
        if (const auto end = cut_short(replied, "keep-alive reply", feed, o)) co_return *end;
    }
}

}  // namespace

net::awaitable<feed_loop::RoundEnd> serve(ws_connect::Connection& connection, Feed& feed, const Options& options,
                                          async::WatchReceiver<bool>& stop) {
    if (connection.plain) co_return co_await serve_open(std::move(connection.plain), feed, options, stop);
    if (connection.tls) co_return co_await serve_open(std::move(connection.tls), feed, options, stop);
    if (!connection.timed_out.empty()) {
        options.logger->warn("{} {} timed out after {}s for {}", options.name, connection.timed_out, lost_seconds,
                             options.symbol);
    } else {
        options.logger->warn("{} connect failed ({}): {}", options.name, options.shown_url, connection.error);
    }
    co_return feed_loop::RoundEnd::failed;
}

std::string subscription_text(std::string_view symbol) {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("action", "subscribe").member("symbol", symbol).end_object();
    return out;
}

}  // namespace quandrel::ws_serve
