// Opening a client WebSocket connection to a ws:// or wss:// URL: the URL's parts, the TLS
// rules, and a connection attempt that runs on its own so that its owner can stop waiting for
// it at any moment (name resolution cannot be cancelled).
//
// TLS rules for wss://: the peer's certificate is verified against the system's trust store
// (OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR override it), the host name (or IP address) is
// verified against the certificate, and SNI carries the host name (never an address literal).
#pragma once

#include "async/watch.hpp"
#include "result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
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

using PlainStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
using TlsStream =
    boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

// A TLS client context that trusts the system's store (SSL_CERT_FILE / SSL_CERT_DIR honoured).
[[nodiscard]] std::shared_ptr<boost::asio::ssl::context> make_tls_context();

// Closes the TCP connection under a stream at once, without a closing handshake.
void drop(PlainStream& ws);
void drop(TlsStream& ws);

// One connection attempt: resolve, connect, TLS handshake (wss://), WebSocket upgrade.
//
// It runs as its own coroutine on the executor given to `start` (the owner's strand), and every
// member is touched only on that strand. When it has finished, `done` has changed and exactly
// one of `plain`, `tls` or a non-empty `error` is set. An owner that stops waiting calls
// `abandon`: the attempt then ends at its next step and keeps nothing open.
class Attempt {
public:
    Attempt();

    async::WatchReceiver<bool> done;
    std::shared_ptr<PlainStream> plain;
    std::shared_ptr<TlsStream> tls;
    std::string error;

    void abandon();
    [[nodiscard]] bool abandoned() const noexcept { return abandoned_; }

private:
    friend std::shared_ptr<Attempt> start(const boost::asio::any_io_executor& ex, WsUrl url,
                                          std::shared_ptr<boost::asio::ssl::context> tls_context);
    async::WatchSender<bool> finished_;
    boost::asio::cancellation_signal cancel_;
    bool abandoned_ = false;
};

// Starts an attempt on `ex`; `tls_context` is needed for wss:// only.
[[nodiscard]] std::shared_ptr<Attempt> start(const boost::asio::any_io_executor& ex, WsUrl url,
                                             std::shared_ptr<boost::asio::ssl::context> tls_context);

}  // namespace quandrel::ws_connect
