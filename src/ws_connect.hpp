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
#include "framed_reader.hpp"
#include "result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <string>
#include <string_view>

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
template <typename Ws>
void drop(Ws& ws) {
    boost::system::error_code ignored;
    auto& socket = boost::beast::get_lowest_layer(ws);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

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

}  // namespace quandrel::ws_connect
