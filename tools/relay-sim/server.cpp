/*
 * Accepts TCP connections, checks each HTTP upgrade request and hands the raw socket to a
 * WsSession once the WebSocket handshake is done. Each connection runs in its own coroutine, from
 * the accept loop through the checks to the session's start. Sessions are tracked in a shared
 * registry that the server, the end callbacks and the shutdown timer hold together. Shutdown stops
 * accepting, asks live sessions to stop and aborts those still there when the grace period ends.
 * listen() has to succeed before start().
 */
#include "server.hpp"

#include "defaults.hpp"
#include "session.hpp"
#include "sim_log.hpp"
#include "use_tuple.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <charconv>

// g++ 12 reports a false -Wmismatched-new-delete on coroutine frames (Asio's awaitable frames
// have their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quandrel::sim {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto handshake_timeout = std::chrono::seconds(10);
constexpr auto shutdown_grace = std::chrono::seconds(3);
constexpr std::string_view server_name = "quandrel-relay-sim";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Gives nothing for a malformed escape instead of passing it through. "%2F" becomes 2 * 16 + 15 =
// 47, a slash. A plus sign stays a plus sign, not a space.
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both hex digits must be there: "%4" at the end of the text is refused, while "%41" just
        // fits.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex_value(s[i + 1]);
        const int lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
    // A length difference is noted here and the loop still runs, over the longer text with zeros
    // as padding. Without it, a text and the same text with a zero byte added would compare equal.
    unsigned diff = a.size() == b.size() ? 0U : 1U;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

// An IPv6 address gets brackets, since its own colons would otherwise run into the port:
// [::1]:9000.
std::string endpoint_text(const tcp::endpoint& ep) {
    const auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

}  // namespace

// The registry holds weak references. The strong ones returned here keep each session alive while
// the caller works through the list, even if its end callback erases the map entry meanwhile.
std::vector<std::shared_ptr<WsSession>> Server::live_sessions(const Registry& r) {
    std::vector<std::shared_ptr<WsSession>> out;
    for (const auto& [id, weak] : r.sessions) {
        if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
}

// The first parameter with the name wins and later duplicates are ignored. From "/x?a=1&k=b%2Fc",
// k gives "b/c". A name without "=" gives an empty text, which differs from nothing: nothing means
// the name is absent or its value is malformed.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(q + 1);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const auto eq = pair.find('=');
        const auto key = percent_decode(pair.substr(0, eq));
        // A key that cannot be decoded is skipped, so it does not hide a good parameter after it.
        if (!key || *key != name) continue;
        return percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
    return std::nullopt;
}

// An IPv6 address needs brackets to be told from its port: "[::1]:9000" gives "::1" and 9000.
// Without brackets the last colon separates the two. Port 0 passes and leaves the choice of a port
// to the system.
Result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return Result<std::pair<std::string, std::uint16_t>>::failure("expected [ADDRESS]:PORT");
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return Result<std::pair<std::string, std::uint16_t>>::failure("expected HOST:PORT");
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "80x". An empty port already fails with an error code.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535 || host.empty()) {
        return Result<std::pair<std::string, std::uint16_t>>::failure("invalid HOST:PORT: " + std::string(text));
    }
    return std::pair<std::string, std::uint16_t>{std::string(host), static_cast<std::uint16_t>(value)};
}

Server::Server(asio::io_context& ioc, std::shared_ptr<const Options> options)
    : ioc_(ioc), options_(std::move(options)), acceptor_(ioc), registry_(std::make_shared<Registry>()) {}

// Each step runs only if the one before succeeded, so the message carries the first error.
Result<tcp::endpoint> Server::listen() {
    const auto hp = split_host_port(options_->listen);
    if (!hp) return Result<tcp::endpoint>::failure(hp.error());
    boost::system::error_code ec;
    tcp::resolver resolver(ioc_);
    const auto results = resolver.resolve(hp->first, std::to_string(hp->second),
                                          tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
        return Result<tcp::endpoint>::failure("cannot resolve " + hp->first + ": " + ec.message());
    }
    // Only the first resolved address is bound, even when a name resolves to several.
    const tcp::endpoint ep = results.begin()->endpoint();
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Result<tcp::endpoint>::failure("cannot listen on " + options_->listen + ": " + ec.message());
    // Asked of the socket, not copied from the options, so that port 0 comes back as the port
    // really bound.
    return acceptor_.local_endpoint();
}

void Server::start() { asio::co_spawn(ioc_, accept_loop(), asio::detached); }

// Repeated calls do nothing. Closing the acceptor makes the pending accept fail, which ends
// accept_loop(); connections still in their handshake are turned away later by the flag set here.
void Server::shutdown() {
    if (registry_->shutting_down) return;
    registry_->shutting_down = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Collected first: a session that ends while being told leaves the registry.
    for (const auto& s : live_sessions(*registry_)) s->stop();
    if (registry_->sessions.empty()) return;
    registry_->deadline = std::make_unique<asio::steady_timer>(ioc_, shutdown_grace);
    // The callback holds the registry, not the server. When the last session leaves in time, its
    // end callback cancels the timer and the wait returns with an error, so nothing is aborted.
    registry_->deadline->async_wait([registry = registry_](const boost::system::error_code& e) {
        if (e) return;
        for (const auto& s : live_sessions(*registry)) s->abort();
    });
}

asio::awaitable<void> Server::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
        if (ec) {
            // A closed acceptor ends the loop. Any other failure concerns one accept, so the loop
            // goes on.
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
            logger().warn("accept failed: {}", ec.message());
            continue;
        }
        // Spawned, not awaited: a client slow with its request does not hold up the next accept.
        asio::co_spawn(ioc_, handle(std::move(socket)), asio::detached);
    }
}

// The checks run in a fixed order: injected refusal, path, upgrade, API key. The first that fails
// sends its HTTP status and ends the coroutine, so an unknown path gets 404 whatever its key.
asio::awaitable<void> Server::handle(tcp::socket socket) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string("unknown peer") : endpoint_text(remote);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    // The deadline stays in force until expires_never() below, so the request, a refusal or the
    // WebSocket handshake must all fit into the same ten seconds.
    stream.expires_after(handshake_timeout);
    auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (read_ec) {
        logger().info("{}: no upgrade request: {}", peer, read_ec.message());
        co_return;
    }
    const auto& req = parser.get();
    // target and path are views into the request held by parser, which therefore has to stay in
    // place until the last log line.
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));

    // Answers with an HTTP error instead of the upgrade. The target is never logged: its query
    // may carry the API key.
    auto reject = [&](http::status status, std::string_view why) -> asio::awaitable<void> {
        http::response<http::string_body> res{status, req.version()};
        res.set(http::field::server, server_name);
        res.set(http::field::content_type, "text/plain");
        res.keep_alive(false);
        res.body() = std::string(why) + "\n";
        res.prepare_payload();
        co_await http::async_write(stream, res, use_tuple);
        boost::system::error_code e;
        stream.socket().shutdown(tcp::socket::shutdown_send, e);
    };

    if (options_->refuse) {
        logger().info("{}: fault injected: upgrade to {} refused", peer, path);
        co_await reject(http::status::service_unavailable, "upgrade refused");
        co_return;
    }
    Endpoint endpoint;
    if (path == l2_ws_path) {
        endpoint = Endpoint::l2;
    } else if (path == luld_ws_path) {
        endpoint = Endpoint::luld;
    } else {
        logger().info("{}: no endpoint at {}", peer, path);
        co_await reject(http::status::not_found, "no such endpoint");
        co_return;
    }
    if (!beast::websocket::is_upgrade(req)) {
        logger().info("{}: plain HTTP request for {} refused", peer, path);
        co_await reject(http::status::upgrade_required, "WebSocket upgrade required");
        co_return;
    }
    if (options_->api_key) {
        const auto key = query_value(target, "api_key");
        if (!key || !same_secret(*key, *options_->api_key)) {
            logger().warn("{}: upgrade to {} rejected: {} API key", peer, path, key ? "wrong" : "missing");
            co_await reject(http::status::unauthorized, "invalid API key");
            co_return;
        }
    }

    // The stream moves away here, so reject, which writes to it, must not be used from this point
    // on.
    beast::websocket::stream<beast::tcp_stream> ws(std::move(stream));
    ws.set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::response_type& res) { res.set(http::field::server, server_name); }));
    auto [accept_ec] = co_await ws.async_accept(req, use_tuple);
    if (accept_ec) {
        logger().info("{}: WebSocket handshake failed: {}", peer, accept_ec.message());
        co_return;
    }
    // The handshake deadline must not carry over to a connection that is meant to stay open.
    ws.next_layer().expires_never();
    // From here on the session frames by itself: take the socket and the bytes already read.
    std::string early(static_cast<const char*>(buffer.data().data()), buffer.size());
    tcp::socket raw = ws.next_layer().release_socket();

    // Shutdown may have begun while this coroutine was waiting in the handshake. From here to
    // start() nothing suspends, so on the one thread shutdown cannot slip in before the session is
    // registered.
    if (registry_->shutting_down) co_return;
    const std::uint64_t id = registry_->next_id++;
    // Captures the registry and the id but not the session, which owns this callback and would
    // otherwise keep itself alive.
    auto on_end = [registry = registry_, id]() {
        registry->sessions.erase(id);
        if (registry->shutting_down && registry->sessions.empty() && registry->deadline) {
            registry->deadline->cancel();
        }
    };
    auto session = std::make_shared<WsSession>(std::move(raw), std::move(early), endpoint, options_, peer,
                                               std::move(on_end));
    // Registered before start(), so that an end callback finds its entry to erase.
    registry_->sessions.emplace(id, session);
    logger().info("{}: connected to {}", peer, path);
    session->start();
}

}  // namespace quandrel::sim
