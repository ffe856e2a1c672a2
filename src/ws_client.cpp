#include "ws_client.hpp"

#include "feed_health.hpp"
#include "feed_loop.hpp"
#include "feed_timing.hpp"
#include "l2_types.hpp"
#include "log.hpp"
#include "read_pacing.hpp"
#include "recording.hpp"
#include "result.hpp"
#include "url.hpp"
#include "ws_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>


#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace quandrel::ws_client {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using net::experimental::awaitable_operators::operator||;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
using Clock = std::chrono::steady_clock;
constexpr auto lost_seconds = feed_timing::lost.count();

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get(log::ws_client_target);
    return l;
}

// ---------------------------------------------------------------------------------------------
// One connection

// An open connection, shared by the task's loop and the helper that watches the shutdown
// signal while the loop waits for a frame. Both run on the task's strand.
template <typename Ws>
struct Link {
    explicit Link(std::shared_ptr<Ws> s) : stream(std::move(s)), ws(*stream) {}

    std::shared_ptr<Ws> stream;
    Ws& ws;
    bool in_read = false;   // the loop is waiting for the next frame
    bool stopping = false;  // the watcher saw the shutdown signal and is closing
    net::cancellation_signal watcher_cancel;
};

template <typename Ws>
void configure(Ws& ws) {
    ws.read_message_max(max_message_size);
    // Beast's own timeouts stay off: the keep-alive watcher (ws_connect.hpp) judges silence.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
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

// Sends the Close frame (no status code, no reason) and waits, within close_timeout, for the
// relay's reply; the outcome is ignored.
template <typename Ws>
net::awaitable<void> send_close(std::shared_ptr<Link<Ws>> link) {
    link->ws.set_option(websocket::stream_base::timeout{close_timeout, websocket::stream_base::none(),
                                                        false});
    const websocket::close_reason reason;
    auto r = co_await link->ws.async_close(reason, use_tuple);
    (void)r;
}

// ---------------------------------------------------------------------------------------------
// The task

// How a round ended: the connection was lost (or never opened), the round already waited its
// pause (failed subscription), or the task must end.
enum class RoundEnd { lost, paused, ended };

struct Task {
    std::string symbol;
    std::string url;
    async::WatchReceiver<bool> shutdown;
    FeedSenders senders;
    std::chrono::steady_clock::duration pause;
    std::shared_ptr<net::ssl::context> tls_context;
};

// Watches the shutdown signal while the loop waits for a frame. A false value keeps the loop
// reading; a true value (or a lost writer) while the loop waits is served here: the line, the
// Close frame, and the loop's read ends. Outside a read the loop serves the signal itself.
template <typename Ws>
net::awaitable<void> watch_shutdown(std::shared_ptr<Link<Ws>> link, async::WatchReceiver<bool> view,
                                    std::string symbol) {
    (void)co_await ws_connect::wait_for_stop(view);
    if (!link->in_read) co_return;
    link->stopping = true;
    logger()->info("L2 WS task: shutdown signal for {}, closing", symbol);
    co_await send_close(link);
}

bool is_connection_lost(const boost::system::error_code& ec) {
    return ec == websocket::error::closed || ec == net::error::eof;
}

// How answering a text frame ended: reading goes on, or the reply could not be written within
// feed_timing::lost (the connection is dropped), or the stop signal came while it was written.
enum class Reply { sent, expired, stopped };

// Answers one text frame as the relay's keep-alive protocol asks. A frame beyond the JSON
// bounds counts as a hit of its bound and is otherwise ignored, as is one that is not JSON.
template <typename Ws>
net::awaitable<Reply> handle_text(Task& task, Link<Ws>& link, std::string_view text, FeedHealth* health) {
    std::optional<Bound> exceeded;
    auto message = parse_json_text(text, &exceeded);
    if (exceeded && health) health->bounds().hit(*exceeded, task.symbol);
    if (!message) co_return Reply::sent;  // not JSON (or beyond a bound): ignored without a line
    const nlohmann::json& parsed = *message;
    // Logged texts end at the text bound.
    text = text.substr(0, utf8_prefix_length(text, bounds::max_text_bytes));
    const nlohmann::json* type = nullptr;
    if (parsed.is_object()) {
        auto it = parsed.find("type");
        if (it != parsed.end() && it->is_string()) type = &*it;
    }
    if (type != nullptr && type->get_ref<const std::string&>() == "Ping") {
        auto& ws = link.ws;
        ws.text(true);
        const auto sent = co_await ws_connect::bounded(
            link.stream, task.shutdown, [&ws]() -> net::awaitable<boost::system::error_code> {
                auto [ec, n] = co_await ws.async_write(net::buffer(ws_connect::keep_alive_reply), use_tuple);
                (void)n;
                co_return ec;
            });
        // A write error otherwise shows on the next read.
        if (sent.end == ws_connect::WaitEnd::expired) co_return Reply::expired;
        if (sent.end == ws_connect::WaitEnd::stopped) co_return Reply::stopped;
    } else if (type != nullptr && type->get_ref<const std::string&>() == "Status") {
        logger()->debug("L2 WS status message: {}", text);
    } else {
        logger()->debug("L2 WS unknown text message: {}", text);
    }
    co_return Reply::sent;
}

// Subscribes on an open connection and reads it until it is lost or the task must end.
template <typename Ws>
net::awaitable<RoundEnd> serve(Task& task, std::shared_ptr<Link<Ws>> link);

template <typename Ws>
net::awaitable<RoundEnd> serve(Task& task, std::shared_ptr<Link<Ws>> link) {
    auto& ws = link->ws;
    configure(ws);
    const std::string subscription = ws_connect::subscription_text(task.symbol);
    ws.text(true);
    const auto sent = co_await ws_connect::bounded(
        link->stream, task.shutdown, [&ws, &subscription]() -> net::awaitable<boost::system::error_code> {
            auto [ec, n] = co_await ws.async_write(net::buffer(subscription), use_tuple);
                (void)n;
            co_return ec;
        });
    if (sent.end == ws_connect::WaitEnd::stopped) {
        logger()->info("L2 WS task: shutdown signal for {}, closing", task.symbol);
        co_return RoundEnd::ended;
    }
    if (sent.end == ws_connect::WaitEnd::expired) {
        logger()->warn("L2 WS subscribe timed out after {}s for {}", lost_seconds, task.symbol);
        co_return RoundEnd::lost;
    }
    if (sent.error) {
        logger()->warn("L2 WS subscribe send failed: {}", sent.error.message());
        if (task.senders.health) task.senders.health->closed(Clock::now() + task.pause);
        const bool stop = co_await feed_loop::pause_or_stop(task.shutdown, task.pause);
        ws_connect::drop(ws);
        co_return stop ? RoundEnd::ended : RoundEnd::paused;
    }
    logger()->info("L2 WS connected, subscribed to {}", task.symbol);
    std::uint64_t last_seq = 0;
    FeedHealth* const health = task.senders.health.get();
    if (health) health->opened(Clock::now());
    // What this connection receives, on its way to the recording (if any) a socket read at once.
    recording::Batch recorded(task.senders.recording);
    recorded.add(recording::RecordKind::connection_opened);
    struct LostRecord {
        recording::Batch& recorded;
        ~LostRecord() { recorded.add(recording::RecordKind::connection_lost); }
    } lost_record{recorded};

    // The previous connection's rows must not outlive it: the depth consumer drops them
    // before this connection's data arrives.
    if (!co_await send_clear_book(task.senders.depth)) {
        logger()->debug("Receiver dropped, closing WS");
        co_await send_close(link);
        co_return RoundEnd::ended;
    }

    auto ex = co_await net::this_coro::executor;
    net::co_spawn(ex, watch_shutdown(link, task.shutdown, task.symbol),
                  net::bind_cancellation_slot(link->watcher_cancel.slot(), net::detached));
    struct StopWatcher {
        Link<Ws>& link;
        ~StopWatcher() { link.watcher_cancel.emit(net::cancellation_type::terminal); }
    } stop_watcher{*link};
    auto liveness = std::make_shared<ws_connect::Liveness>(task.senders.health);
    ws_connect::start_keep_alive(ex, link->stream, liveness);
    struct StopKeepAlive {
        ws_connect::Liveness& liveness;
        ~StopKeepAlive() { ws_connect::stop_keep_alive(liveness); }
    } stop_keep_alive{*liveness};

    beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);
    // When the frame in hand arrived: read once per socket read and shared by the frames that
    // read brought (the ones already buffered are taken without waiting), so a busy feed does
    // not read the clock per envelope.
    auto now = Clock::now();
    ReadPacing pacing;
    net::steady_timer pace_timer(ex);
    bool paced = false;  // the pacing wait before the next read is over
    for (;;) {
        // The shutdown signal first.
        if (feed_loop::stop_asked(task.shutdown)) {
            logger()->info("L2 WS task: shutdown signal for {}, closing", task.symbol);
            co_await send_close(link);
            co_return RoundEnd::ended;
        }

        buffer.clear();
        boost::system::error_code read_error;
        if (ws.next_layer().message_ready(max_message_size)) {
            ws.read(buffer, read_error);  // completes at once: the message is buffered
        } else {
            recorded.flush();  // nothing waits in the batch while the relay is awaited
            const auto pace = paced ? std::nullopt : pacing.next_read(Clock::now());
            if (pace) {
                // A busy feed: what arrives meanwhile is read in one piece, after another look
                // at the shutdown signal.
                pace_timer.expires_at(*pace);
                set_receive_mark(ws, ReadPacing::full);
                co_await pace_timer.async_wait(use_tuple);  // cut short or not, the read comes next
                set_receive_mark(ws, 1);
                paced = true;
                continue;
            }
            paced = false;
            link->in_read = true;
            liveness->reading = true;
            auto read = co_await ws.async_read(buffer, use_tuple);
            link->in_read = false;
            liveness->reading = false;
            if (link->stopping) co_return RoundEnd::ended;  // the watcher logged and closed
            read_error = std::get<0>(read);
            now = Clock::now();
            pacing.read(now, ws.next_layer().last_read_size());
        }
        pacing.message();
        if (liveness->lost) {
            logger()->warn("L2 WS silent for 10s for {}, reconnecting", task.symbol);
            co_return RoundEnd::lost;
        }
        if (liveness->ping_expired) {
            logger()->warn("L2 WS ping timed out after {}s for {}", lost_seconds, task.symbol);
            co_return RoundEnd::lost;
        }
        if (const auto& ec = read_error) {
            if (!is_connection_lost(ec)) logger()->error("L2 WS error: {}", ec.message());
            ws_connect::drop(ws);
            co_return RoundEnd::lost;
        }

        liveness->arrived(now);
        const auto data = buffer.cdata();
        if (ws.got_binary()) {
            const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
            recorded.add(recording::RecordKind::websocket_envelope, bytes, now);
            auto decoded = decode_envelope(bytes);
            if (!decoded) {
                logger()->debug("Failed to decode msgpack L2 message: {}", decoded.error());
                continue;
            }
            if (health) {
                health->envelope(now);
                health->decoded(decoded.value(), task.symbol);
                if (const auto missed = quandrel::track_sequence(decoded->seq, last_seq, Transport::websocket)) health->gap(missed);
            } else {
                quandrel::track_sequence(decoded->seq, last_seq, Transport::websocket);
            }
            if (co_await quandrel::dispatch_l2_message(std::move(decoded->msg), task.senders)) {
                logger()->debug("Receiver dropped, closing WS");
                co_await send_close(link);
                co_return RoundEnd::ended;
            }
        } else {
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            const Reply reply = co_await handle_text(task, *link, text, health);
            if (reply == Reply::stopped) {
                logger()->info("L2 WS task: shutdown signal for {}, closing", task.symbol);
                co_return RoundEnd::ended;
            }
            if (reply == Reply::expired) {
                logger()->warn("L2 WS keep-alive reply timed out after {}s for {}", lost_seconds,
                               task.symbol);
                co_return RoundEnd::lost;
            }
        }
    }
}

}  // namespace

namespace detail {

net::awaitable<void> subscribe(std::string symbol, std::string relay_url,
                               async::WatchReceiver<bool> shutdown, FeedSenders senders,
                               std::chrono::steady_clock::duration pause) {
    Task task{std::move(symbol), std::move(relay_url), std::move(shutdown), std::move(senders),
              pause, nullptr};

    for (;;) {
        if (task.shutdown.mark_seen()) {
            logger()->info("L2 WS task: shutdown before connect for {}", task.symbol);
            co_return;
        }

        std::optional<std::string> failure;
        if (task.senders.health) task.senders.health->connecting();
        auto connection = co_await ws_connect::connect(task.url, task.tls_context, task.shutdown);
        if (connection.stopped) {
            logger()->info("L2 WS task: shutdown during connect for {}", task.symbol);
            co_return;
        }
        RoundEnd end = RoundEnd::lost;
        if (connection.plain) {
            auto link =
                std::make_shared<Link<ws_connect::PlainStream>>(std::move(connection.plain));
            end = co_await serve(task, std::move(link));
        } else if (connection.tls) {
            auto link = std::make_shared<Link<ws_connect::TlsStream>>(std::move(connection.tls));
            end = co_await serve(task, std::move(link));
        } else {
            failure = std::move(connection.error);
        }
        if (end == RoundEnd::ended) co_return;
        if (end == RoundEnd::paused) continue;
        if (!connection.timed_out.empty()) {
            logger()->warn("L2 WS {} timed out after {}s for {}", connection.timed_out, lost_seconds,
                           task.symbol);
        } else if (failure) {
            logger()->warn("L2 WS connect failed ({}): {}", mask_api_key(task.url), *failure);
        }
        logger()->info("L2 WS disconnected for {}, reconnecting in 5s...", task.symbol);
        if (task.senders.health) task.senders.health->closed(Clock::now() + task.pause);
        if (co_await feed_loop::pause_or_stop(task.shutdown, task.pause)) co_return;
    }
}

}  // namespace detail

net::awaitable<void> subscribe(std::string symbol, std::string relay_url,
                               async::WatchReceiver<bool> shutdown, FeedSenders senders) {
    return detail::subscribe(std::move(symbol), std::move(relay_url), std::move(shutdown),
                             std::move(senders), reconnect_pause);
}

}  // namespace quandrel::ws_client
