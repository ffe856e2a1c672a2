// The WebSocket client of the relay's Level II feed: one long-running task per session that
// keeps a connection for one symbol, subscribes, decodes every binary frame, checks sequence
// numbers, hands each message to dispatch, answers the relay's keep-alives and reconnects after
// a fixed pause whenever the connection is lost or cannot be made.
//
// Log lines use the target `quandrel::ws_client`; the `api_key` query value never appears in
// them.
#pragma once

#include "async/watch.hpp"
#include "dispatch.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>

namespace quandrel::ws_client {

// The pause between a lost (or failed) connection and the next attempt: always 5 seconds.
inline constexpr std::chrono::seconds reconnect_pause{5};

// The largest message accepted from the relay (one frame, or all frames of a fragmented
// message): 16 MiB. A larger one is a read error (logged, then reconnect), so a broken or
// hostile peer cannot make the client allocate without bound.
inline constexpr std::size_t max_message_size = std::size_t{16} * 1024 * 1024;

// Runs until `shutdown` turns true (or its writer is gone) or a consumer of the depth, trades or
// real-time-volume channel is gone; then sends a Close frame, returns, and so releases the four
// senders (closing the channels for their consumers).
//
// `relay_url` is a complete ws:// or wss:// URL, used unchanged (an API key is already in its
// query). wss:// verifies the certificate against the system's trust store (OpenSSL's
// SSL_CERT_FILE / SSL_CERT_DIR are honoured) and the host name, and sends SNI.
//
// Run it as its own task on a strand (async::spawn does that): it starts helper operations on
// the same executor that share state with it.
[[nodiscard]] boost::asio::awaitable<void> subscribe(std::string symbol, std::string relay_url,
                                                     async::WatchReceiver<bool> shutdown,
                                                     FeedSenders senders);

namespace detail {

// `subscribe` with the reconnect pause as a parameter, for tests; the program always uses
// `reconnect_pause`.
[[nodiscard]] boost::asio::awaitable<void> subscribe(std::string symbol, std::string relay_url,
                                                     async::WatchReceiver<bool> shutdown,
                                                     FeedSenders senders,
                                                     std::chrono::steady_clock::duration pause);

}  // namespace detail

}  // namespace quandrel::ws_client
