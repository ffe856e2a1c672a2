/*
 * Turns a URL into an open WebSocket stream, or into a reason why there is none. connect parses
 * the URL, spawns run as a separate coroutine and then sleeps until the stop signal, the attempt's
 * end or the current step's deadline. The two coroutines share one Attempt: run and open write the
 * step, its deadline and the result into it, and connect reads them or abandons the attempt. That
 * sharing has no locks, so both must run on the same strand. Shared ownership lets an abandoned
 * run finish after connect has returned.
 */
#include "ws_connect.hpp"

#include "feed_timing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <type_traits>

namespace quandrel::ws_connect {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using net::experimental::awaitable_operators::operator||;

// Completions arrive as a tuple with the error code first, so a failed network step goes through
// step_done instead of throwing.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// One connection attempt. Every member is touched only on the owner's strand. When it has
// finished, `done` has changed and exactly one of `plain`, `tls` or a non-empty `error` is set
// (none of them once abandoned).
struct Attempt {
    Attempt() {
        auto [tx, rx] = async::make_watch(false);
        finished = std::move(tx);
        done = std::move(rx);
    }

    // A step begins: it has feed_timing::lost to complete.
    void begin(std::string_view name) {
        // Only the view is kept, and connect hands it on in Connection::timed_out after the
        // attempt may be gone, so names must be string literals.
        stage = name;
        step_deadline = std::chrono::steady_clock::now() + feed_timing::lost;
    }

    // The flag is set before anything is cancelled, so a step that completes later is stopped by
    // step_done and leaves no error text. A stream is present here only if the attempt had already
    // succeeded without being collected; it is then closed.
    void abandon() {
        abandoned = true;
        cancel.emit(net::cancellation_type::terminal);
        if (plain) drop(*plain);
        if (tls) drop(*tls);
        plain.reset();
        tls.reset();
    }

    async::WatchReceiver<bool> done;
    async::WatchSender<bool> finished;
    std::shared_ptr<PlainStream> plain;
    std::shared_ptr<TlsStream> tls;
    std::string error;
    net::cancellation_signal cancel;
    bool abandoned = false;
    // The first step starts with construction, which is why run calls no begin before resolving.
    std::string_view stage = "name lookup";
    std::chrono::steady_clock::time_point step_deadline = std::chrono::steady_clock::now() + feed_timing::lost;
};

// True when the step that just completed with `ec` lets the attempt go on. An abandoned
// attempt ends without a word; a failed step leaves its error text.
bool step_done(Attempt& attempt, const boost::system::error_code& ec) {
    // Checked before the error code: a step may complete successfully after the attempt was
    // abandoned, and it must not go on to the next one.
    if (attempt.abandoned) return false;
    if (ec) attempt.error = ec.message();
    return !ec;
}

// TCP connect, the TLS handshake for wss://, then the WebSocket upgrade. A stream that got
// past its TCP connect is dropped when a later step fails.
template <typename Ws>
net::awaitable<std::shared_ptr<Ws>> open(Attempt& attempt, std::shared_ptr<Ws> ws, const WsUrl& url,
                                         const tcp::resolver::results_type& endpoints) {
    // The references this coroutine takes stay valid because run awaits it directly and holds the
    // URL and the endpoints in its own frame.
    auto& socket = beast::get_lowest_layer(*ws);
    attempt.begin("TCP connect");
    auto connected = co_await net::async_connect(socket, endpoints, use_tuple);
    if (!step_done(attempt, std::get<0>(connected))) co_return nullptr;
    // Decided at compile time, since a plain stream has no TLS layer and this branch would not
    // compile for it. The websocket stream's next layer is the FramedReader, and the one below
    // that is the TLS stream.
    if constexpr (std::is_same_v<Ws, TlsStream>) {
        auto& tls = ws->next_layer().next_layer();
        attempt.begin("TLS handshake");
        auto secured = co_await tls.async_handshake(net::ssl::stream_base::client, use_tuple);
        if (!step_done(attempt, std::get<0>(secured))) {
            drop(*ws);
            co_return nullptr;
        }
    }
    attempt.begin("upgrade");
    auto upgraded = co_await ws->async_handshake(url.host_header, url.target, use_tuple);
    if (!step_done(attempt, std::get<0>(upgraded))) {
        drop(*ws);
        co_return nullptr;
    }
    co_return ws;
}

// The TLS stream for `url`: SNI with the host name (never an address literal), and the peer's
// certificate verified against the trust store and the host.
Result<std::shared_ptr<TlsStream>> make_tls_stream(const net::any_io_executor& ex, const WsUrl& url,
                                                   net::ssl::context& context) {
    auto ws = std::make_shared<TlsStream>(ex, context);
    auto& tls = ws->next_layer().next_layer();
    boost::system::error_code ec;
    const bool is_address = (net::ip::make_address(url.host, ec), !ec);
    if (!is_address && SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()) != 1) {
        return Result<std::shared_ptr<TlsStream>>::failure("cannot set the TLS server name");
    }
    tls.set_verify_mode(net::ssl::verify_peer);
    tls.set_verify_callback(net::ssl::host_name_verification(url.host));
    return ws;
}

// The parameters are taken by value so that the coroutine frame owns them; connect may have
// returned while the lookup is still pending.
net::awaitable<void> run(std::shared_ptr<Attempt> attempt, WsUrl url,
                         std::shared_ptr<net::ssl::context> tls_context) {
    auto ex = co_await net::this_coro::executor;
    tcp::resolver resolver(ex);
    auto resolved = co_await resolver.async_resolve(url.host, url.port, use_tuple);
    if (!step_done(*attempt, std::get<0>(resolved))) co_return;
    // Refers into `resolved`, which must therefore stay in this frame until open has finished.
    const auto& endpoints = std::get<1>(resolved);

    if (!url.secure) {
        auto ws = std::make_shared<PlainStream>(ex);
        attempt->plain = co_await open(*attempt, std::move(ws), url, endpoints);
        co_return;
    }
    if (!tls_context) {
        attempt->error = "no TLS context for a wss:// URL";
        co_return;
    }
    auto ws = make_tls_stream(ex, url, *tls_context);
    if (!ws) {
        attempt->error = ws.error();
        co_return;
    }
    attempt->tls = co_await open(*attempt, std::move(ws.value()), url, endpoints);
}

// Starts an attempt on `ex`; `tls_context` is needed for wss:// only.
std::shared_ptr<Attempt> start(const net::any_io_executor& ex, WsUrl url,
                               std::shared_ptr<net::ssl::context> tls_context) {
    auto attempt = std::make_shared<Attempt>();
    net::co_spawn(ex, run(attempt, std::move(url), std::move(tls_context)),
                  net::bind_cancellation_slot(attempt->cancel.slot(), [attempt](std::exception_ptr) {
                      // Reached when run ended by an exception: without this text, connect would
                      // return a Connection with no outcome set.
                      if (attempt->error.empty() && !attempt->plain && !attempt->tls &&
                          !attempt->abandoned) {
                          attempt->error = "connection attempt failed";
                      }
                      // Sent last, after the result is in place, because connect collects the
                      // result as soon as it sees the change.
                      attempt->finished.send(true);
                  }));
    return attempt;
}

}  // namespace

Result<WsUrl> parse_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return Result<WsUrl>::failure("invalid URL: no scheme");
    std::string scheme(url.substr(0, scheme_end));
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    WsUrl out;
    if (scheme == "wss") {
        out.secure = true;
    } else if (scheme != "ws") {
        return Result<WsUrl>::failure("invalid URL: unsupported scheme \"" + scheme + "\"");
    }
    const std::string_view rest = url.substr(scheme_end + 3);
    // Cutting at the first of these characters keeps a ':' or '@' in the path or query from being
    // read as a port or user information.
    const auto authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    std::string_view path_and_more =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos) {
        return Result<WsUrl>::failure("invalid URL: user information is not supported");
    }

    std::string_view host;
    std::string_view port;
    // A bracketed literal holds colons of its own, so the port is looked for only after the ']'.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return Result<WsUrl>::failure("invalid URL: unclosed '['");
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Result<WsUrl>::failure("invalid URL: bad port");
            port = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) return Result<WsUrl>::failure("invalid URL: empty host");
    const std::string default_port = out.secure ? "443" : "80";
    // Covers both "host" and "host:".
    if (port.empty()) {
        out.port = default_port;
    } else {
        // At most five digits and nothing else means std::stoi can neither throw nor overflow;
        // 99999 still converts and then fails the range check.
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return Result<WsUrl>::failure("invalid URL: bad port");
        }
        const int value = std::stoi(std::string(port));
        if (value < 1 || value > 65535) return Result<WsUrl>::failure("invalid URL: bad port");
        // Written back from the number, so "0443" becomes "443" and compares equal to the default
        // port below.
        out.port = std::to_string(value);
    }
    out.host = std::string(host);
    out.host_header = host.find(':') != std::string_view::npos ? "[" + out.host + "]" : out.host;
    if (out.port != default_port) out.host_header += ":" + out.port;

    path_and_more = path_and_more.substr(0, path_and_more.find('#'));
    // A request target must start with '/': "?a=1" becomes "/?a=1".
    if (path_and_more.empty() || path_and_more.front() == '?') out.target = "/";
    out.target += std::string(path_and_more);
    return out;
}

std::shared_ptr<net::ssl::context> make_tls_context() {
    auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    boost::system::error_code ec;
    // The system's trust store; SSL_CERT_FILE / SSL_CERT_DIR override it. A failure leaves an
    // empty store, so every handshake then fails verification rather than trusting anything.
    context->set_default_verify_paths(ec);
    return context;
}

// The URL's parts are copied by parse_url before the attempt starts, so the attempt does not
// depend on `url`. Each wake-up goes back to the top and tests the shared state again, so it does
// not matter which wait won the race.
net::awaitable<Connection> connect(std::string_view url,
                                   std::shared_ptr<net::ssl::context>& tls_context,
                                   async::WatchReceiver<bool>& stop) {
    Connection out;
    auto parsed = parse_url(url);
    if (!parsed) {
        out.error = parsed.error();
        co_return out;
    }
    if (parsed->secure && !tls_context) tls_context = make_tls_context();
    auto ex = co_await net::this_coro::executor;
    auto attempt = start(ex, std::move(parsed.value()), tls_context);
    net::steady_timer timer(ex);
    for (;;) {
        // Tested before the deadline, so an attempt that has finished is accepted even if its
        // deadline has passed by the time this coroutine runs.
        if (stop.has_changed() || attempt->done.has_changed()) break;
        if (std::chrono::steady_clock::now() >= attempt->step_deadline) {
            out.timed_out = attempt->stage;
            attempt->abandon();
            co_return out;
        }
        // The deadline belongs to the step under way: the timer is re-armed when it moved on.
        timer.expires_at(attempt->step_deadline);
        // These awaitables start nothing until the race is awaited, and the race cancels the
        // losers. A new step does not wake this loop: if the lookup took 2 s, the timer still
        // fires at the old deadline, finds the new one about 2 s ahead and is armed again.
        auto signal = stop.wait_changed();
        auto finished = attempt->done.wait_changed();
        auto expiry = timer.async_wait(net::use_awaitable);
        auto race = std::move(signal) || std::move(finished) || std::move(expiry);
        co_await std::move(race);
    }
    if (stop.has_changed()) {  // the signal first when both are ready
        // The attempt may have succeeded in the same moment; abandoning it closes that stream too.
        attempt->abandon();
        out.stopped = true;
        co_return out;
    }
    // Moving the stream out passes ownership to the caller; on failure both pointers are null and
    // the error carries the text.
    out.plain = std::move(attempt->plain);
    out.tls = std::move(attempt->tls);
    out.error = std::move(attempt->error);
    co_return out;
}

}  // namespace quandrel::ws_connect
