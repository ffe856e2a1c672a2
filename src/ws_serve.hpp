// Serving one open WebSocket connection of a relay feed (the Level II feed and the LULD feed):
// the subscription, then every message read within the silence limits of feed_timing.hpp (a
// ping frame when the relay is quiet, the connection dropped when it stays silent), the relay's
// {"type":"Ping"} answered with {"action":"pong"}, the stop signal served first, every write
// bounded by feed_timing::lost and the closing handshake by close_timeout. What a feed does
// with its messages is the feed's own (`Feed`).
//
// Lines, each opened by the feed's name ("L2 WS", "LULD WS"), the symbol as given:
//   INFO  "{name} connected, subscribed to {symbol}"
//   WARN  "{name} subscribe timed out after 10s for {symbol}", "{name} subscribe send failed: {error}",
//         "{name} silent for 10s for {symbol}, reconnecting", "{name} ping timed out after 10s for
//         {symbol}", "{name} keep-alive reply timed out after 10s for {symbol}",
//         "{name} {step} timed out after 10s for {symbol}", "{name} connect failed ({url}): {error}"
//   ERROR "{name} error: {error}" (a read error other than the connection's end)
//   DEBUG "Receiver dropped, closing WS" (a consumer of the feed is gone)
#pragma once

#include "async/watch.hpp"
#include "feed_health.hpp"
#include "feed_loop.hpp"
#include "ws_connect.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json_fwd.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quandrel::ws_serve {

// How long the closing handshake may take when the client closes on its own initiative, before
// the connection is simply dropped: short, so that a relay that has stopped reading cannot hold
// up a stop.
inline constexpr std::chrono::milliseconds close_timeout{500};

// What a feed does on its connection. Called on the serving task's strand, one call at a time.
class Feed {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~Feed() = default;

    // The subscription went out. False: a consumer is gone (the connection is closed, the task
    // ends).
    [[nodiscard]] virtual boost::asio::awaitable<bool> subscribed() = 0;
    // A binary message that arrived at `at`. True: a consumer is gone.
    [[nodiscard]] virtual boost::asio::awaitable<bool> binary(std::span<const std::uint8_t> bytes,
                                                              Clock::time_point at) = 0;
    // A text message that parsed as JSON and is not the relay's Ping; `text` is the message cut
    // to the text bound, for a log line.
    virtual void text(const nlohmann::json& message, std::string_view text) = 0;
    // The serve is about to wait for the relay: nothing the feed holds should wait with it.
    virtual void idle() {}
    // The stop signal is about to close the connection (for the feed's line, if any).
    virtual void stopping() {}
    // The subscribed connection has ended, however it ended.
    virtual void ended() {}
};

struct Options {
    std::string_view name;                   // opens every line
    std::shared_ptr<spdlog::logger> logger;  // where the lines go
    std::string_view symbol;                 // subscribed to, and named in the lines
    std::string_view shown_url;              // the URL as a line may show it (key masked)
    std::size_t max_message_size = 0;        // a larger message is a read error
    // The closing handshake's status code; none: a Close frame without one.
    std::optional<boost::beast::websocket::close_code> close_code;
    std::shared_ptr<FeedHealth> health;  // told of every sign of life and bound hit; may be null
};

// Serves what ws_connect::connect came to: an open connection until it ends, or the failed
// attempt's line (`failed`). `connection.stopped` must be false. `stop` is served first
// whenever it is ready: a true value or its writer gone closes the connection (`ended`).
// `feed` and `options` must outlive the call; run on the caller's strand.
[[nodiscard]] boost::asio::awaitable<feed_loop::RoundEnd> serve(ws_connect::Connection& connection, Feed& feed,
                                                                const Options& options,
                                                                async::WatchReceiver<bool>& stop);

// The subscription {"action":"subscribe","symbol":<symbol>}, written compactly with standard
// JSON string escaping.
[[nodiscard]] std::string subscription_text(std::string_view symbol);

}  // namespace quandrel::ws_serve
