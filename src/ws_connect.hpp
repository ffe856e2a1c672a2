// Opening a client WebSocket connection to a ws:// or wss:// URL: the URL's parts, the TLS
// rules, and a connection attempt that runs on its own so that its owner can stop waiting for
// it at any moment (name resolution cannot be cancelled). The one way both relay feeds (Level II
// and LULD) connect.
//
// TLS rules for wss://: the peer's certificate is verified against the system's trust store
// (OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR override it), the host name (or IP address) is
// verified against the certificate, and SNI carries the host name (never an address literal).
#pragma once

#include "async/watch.hpp"
#include "feed_health.hpp"
#include "feed_timing.hpp"
#include "framed_reader.hpp"
#include "result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quandrel::ws_connect {

struct WsUrl {
    bool secure = false;
    std::string host;         // without brackets for IPv6 literals
    std::string port;         // explicit or the scheme's default (80, 443)
    std::string host_header;  // value of the Host header
    std::string target;       // path and query, "/" at least; the fragment is dropped
};

// Splits a ws:// or wss:// URL (scheme case-insensitive). User information is not supported.
[[nodiscard]] Result<WsUrl> parse_url(std::string_view url);

// The streams of an open connection, over the reading layer of framed_reader.hpp.
using PlainStream = boost::beast::websocket::stream<FramedReader<boost::asio::ip::tcp::socket>>;
using TlsStream = boost::beast::websocket::stream<
    FramedReader<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>>;

// A TLS client context that trusts the system's store (SSL_CERT_FILE / SSL_CERT_DIR honoured).
[[nodiscard]] std::shared_ptr<boost::asio::ssl::context> make_tls_context();

// Closes the TCP connection under a stream at once, without a closing handshake.
void drop(PlainStream& ws);
void drop(TlsStream& ws);

// The text messages both relay endpoints (Level II and LULD) take from a client: the
// subscription, {"action":"subscribe","symbol":<symbol>} written compactly with standard JSON
// string escaping, and the reply to the relay's {"type":"Ping"}.
[[nodiscard]] std::string subscription_text(std::string_view symbol);
inline constexpr std::string_view keep_alive_reply = R"({"action":"pong"})";

// Waits until `stop` asks a connection to end: a true value, or its writer gone (a false value
// is consumed and waited past). Returns the value then: false means the writer went without
// sending true. Throws system_error(operation_aborted) when cancelled.
[[nodiscard]] boost::asio::awaitable<bool> wait_for_stop(async::WatchReceiver<bool>& stop);

// What `connect` came to: `stopped`, or exactly one of `plain`, `tls`, a non-empty `timed_out`
// or a non-empty `error`.
struct Connection {
    bool stopped = false;  // the stop signal changed first; nothing is left open
    // The step that got no answer within feed_timing::lost ("name lookup", "TCP connect",
    // "TLS handshake", "upgrade"); nothing is left open.
    std::string_view timed_out;
    std::shared_ptr<PlainStream> plain;
    std::shared_ptr<TlsStream> tls;
    std::string error;  // a malformed URL, or the failed step's error text
};

// Opens `url`: resolve, TCP connect, TLS handshake (wss://), WebSocket upgrade, while watching
// `stop`, the signal served first whenever both are ready; its value is not inspected. Each
// step has feed_timing::lost to complete (the upgrade's whole reply included), or the attempt
// is abandoned and `timed_out` names the step. The
// attempt runs as its own coroutine on the caller's executor (its strand), so that the caller
// stops waiting at once whatever step the attempt is in (name resolution cannot be
// cancelled); an abandoned attempt ends at its next step and keeps nothing open.
// `tls_context` is made on the first wss:// URL and kept by the caller for its later attempts.
// The open stream carries Beast's defaults: the caller sets its limits and timeouts.
[[nodiscard]] boost::asio::awaitable<Connection> connect(
    std::string_view url, std::shared_ptr<boost::asio::ssl::context>& tls_context,
    async::WatchReceiver<bool>& stop);

// How a bounded wait on an open connection ended: it completed (with or without an error), or
// it was cut short because it took feed_timing::lost, or because the stop signal asked the
// connection to end. A cut-short wait leaves the connection dropped.
enum class WaitEnd { done, expired, stopped };

struct Bounded {
    WaitEnd end = WaitEnd::done;
    boost::system::error_code error;  // the operation's own outcome
};

namespace detail {

struct Bound {
    WaitEnd fired = WaitEnd::done;
    boost::asio::cancellation_signal cancel;
};

// Drops `ws` after `limit`, or once `stop` (when given) asks the connection to end (true, or
// its writer gone; a false value is waited past), unless cancelled first.
template <typename Ws>
boost::asio::awaitable<void> guard(std::shared_ptr<Ws> ws, std::shared_ptr<Bound> bound,
                                   std::optional<async::WatchReceiver<bool>> stop,
                                   std::chrono::steady_clock::duration limit) {
    using boost::asio::experimental::awaitable_operators::operator||;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    if (stop) {
        auto elapsed = timer.async_wait(boost::asio::use_awaitable);
        auto stopping = wait_for_stop(*stop);
        auto first = co_await (std::move(stopping) || std::move(elapsed));
        bound->fired = first.index() == 0 ? WaitEnd::stopped : WaitEnd::expired;
    } else {
        co_await timer.async_wait(boost::asio::use_awaitable);
        bound->fired = WaitEnd::expired;
    }
    drop(*ws);
}

}  // namespace detail

// Awaits `operation()` (a write, a ping or a close on `ws`, completing with an error code) while
// watching `stop` (when given) and a deadline of `limit`: whichever of those comes first drops
// the connection, so that the operation ends at once. Run on the connection's strand.
template <typename Ws, typename Operation>
boost::asio::awaitable<Bounded> bounded(const std::shared_ptr<Ws>& ws,
                                        std::optional<async::WatchReceiver<bool>> stop, Operation operation,
                                        std::chrono::steady_clock::duration limit = feed_timing::lost) {
    auto bound = std::make_shared<detail::Bound>();
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, detail::guard(ws, bound, std::move(stop), limit),
                          boost::asio::bind_cancellation_slot(bound->cancel.slot(), boost::asio::detached));
    Bounded out;
    out.error = co_await operation();
    bound->cancel.emit(boost::asio::cancellation_type::terminal);
    out.end = bound->fired;
    co_return out;
}

// The keep-alive of an open connection (feed_timing.hpp). Every frame that arrives is a sign
// of life: the reader calls `arrived` after each frame it reads; control frames (the relay's
// pings and pongs, its close) count through the stream's control callback, which
// `start_keep_alive` installs. After feed_timing::keep_alive without a sign of life the
// watcher sends a ping frame (and again after each further keep_alive); after
// feed_timing::lost it drops the connection, so the pending read ends, and sets `lost`.
// Silence counts only while the reader waits in a read (`reading`): a reader held up by a
// full channel is not reading the connection, so the connection's silence is unknown then.
// Everything here runs on the reader's strand.
struct Liveness {
    using Clock = std::chrono::steady_clock;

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
    bool reading = false;   // the reader waits for the next frame
    bool pinging = false;   // a ping frame is being sent
    bool lost = false;      // the watcher dropped the connection: silent for feed_timing::lost
    bool ping_expired = false;  // a ping frame could not be written within feed_timing::lost
    bool ended = false;     // the connection's reader is done; the watcher stops
    boost::asio::cancellation_signal cancel;
};

// Installs the control callback on `ws` and starts the watcher on the caller's executor (its
// strand). Call `stop_keep_alive` when the connection's reader is done with it.
void start_keep_alive(const boost::asio::any_io_executor& ex, const std::shared_ptr<PlainStream>& ws,
                      const std::shared_ptr<Liveness>& liveness);
void start_keep_alive(const boost::asio::any_io_executor& ex, const std::shared_ptr<TlsStream>& ws,
                      const std::shared_ptr<Liveness>& liveness);
void stop_keep_alive(Liveness& liveness);

}  // namespace quandrel::ws_connect
