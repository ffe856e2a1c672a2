#include "quic_client.hpp"

#include "feed_health.hpp"
#include "feed_loop.hpp"
#include "feed_timing.hpp"
#include "json_writer.hpp"
#include "l2_types.hpp"
#include "log.hpp"
#include "quic/client.hpp"
#include "quic/framing.hpp"
#include "recording.hpp"
#include "utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <memory>
#include <cstdlib>
#include <span>
#include <vector>

// g++ 12 reports a false -Wmismatched-new-delete on coroutine frames (Asio's awaitable frames
// pair their own operator new and delete); it goes once the compiler is newer.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quandrel::quic_client {

namespace net = boost::asio;
using net::ip::udp;
using namespace net::experimental::awaitable_operators;

namespace {

// The static is set up by the first call, not at program start, so the log module is not asked for
// anything before a line is due.
std::shared_ptr<spdlog::logger> logger() {
    static const auto l = log::get(log::quic_client_target);
    return l;
}

// "address:port", IPv6 in brackets.
std::string endpoint_text(const udp::endpoint& ep) {
    // The brackets keep the port apart from the address's own colons, as in "[::1]:5".
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// An unsigned 16-bit decimal number with an optional leading plus sign; the error text names
// the problem.
Result<std::uint16_t> parse_port(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Tests `text`, not `digits`, so that "" and a lone "+" get different messages.
    if (text.empty()) return Result<std::uint16_t>::failure("cannot parse integer from empty string");
    if (digits.empty()) return Result<std::uint16_t>::failure("invalid digit found in string");
    std::uint32_t value = 0;
    // All characters are checked before any value is built, so "99999x" is reported as an invalid
    // digit and not as too large.
    for (char c : digits) {
        if (c < '0' || c > '9') return Result<std::uint16_t>::failure("invalid digit found in string");
    }
    for (char c : digits) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit also keeps the arithmetic in range: `value` is at most 65535
        // before a step, so it never exceeds 655359. "65536" goes 6, 65, 655, 6553, 65536 and
        // fails on the last digit; leading zeros do no harm.
        if (value > 65535) return Result<std::uint16_t>::failure("number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

// A socket address written as "1.2.3.4:5" or "[::1]:5" (digits only in the port).
std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    bool v6 = false;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // The size test comes before `text[close + 1]` is read, so "[::1]" without a port is
        // refused and not read past its end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        // For "[::1]:5" the bracket closes at index 4: the host is the 3 characters from index 1,
        // "::1", and the port starts at index 6. "[]:5" gives an empty host, which the address
        // parser refuses.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        v6 = true;
    } else {
        // The last colon splits host and port. An IPv6 address without brackets, such as "::1:5",
        // yields the host "::1", which is not IPv4, so it ends as nullopt here;
        // resolve_relay_address picks it up later.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Stricter than parse_port, which would take a leading plus and any number of leading zeros. A
    // text refused here is not lost: parse_url goes on to split it as host and port.
    if (port.empty() || port.size() > 5 || port.front() == '+') return std::nullopt;
    auto p = parse_port(port);
    if (!p) return std::nullopt;
    boost::system::error_code ec;
    if (v6) {
        const auto a = net::ip::make_address_v6(std::string(host), ec);
        if (ec) return std::nullopt;
        return udp::endpoint(a, p.value());
    }
    const auto a = net::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return udp::endpoint(a, p.value());
}

using Clock = std::chrono::steady_clock;
constexpr auto lost_seconds = feed_timing::lost.count();

// How a bounded wait on the relay ended.
enum class Wait {
    done,     // what was waited for is there
    failed,   // it never will be (`why` says why)
    stopped,  // the stop signal asked the attempt to end
    expired,  // the deadline passed first
};

// Waits until something may have changed on `conn`, the stop signal first, the deadline last.
// `done` means: look again.
net::awaitable<Wait> next_event(quic::Connection& conn, async::WatchReceiver<bool>& stop,
                                Clock::time_point deadline) {
    if (feed_loop::stop_asked(stop)) co_return Wait::stopped;
    if (Clock::now() >= deadline) co_return Wait::expired;
    net::steady_timer timer(co_await net::this_coro::executor, deadline);
    co_await (stop.wait_changed() || conn.wait_event() || timer.async_wait(net::use_awaitable));
    if (feed_loop::stop_asked(stop)) co_return Wait::stopped;
    co_return Wait::done;
}

net::awaitable<Wait> write_all(quic::Connection& conn, std::int64_t id, const std::string& bytes,
                               async::WatchReceiver<bool>& stop, Clock::time_point deadline, std::string& why) {
    if (auto st = conn.queue_stream_data(
            id, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        !st) {
        why = st.error();
        co_return Wait::failed;
    }
    conn.flush();
    while (!conn.stream_data_sent(id)) {
        if (conn.closed()) {
            why = conn.error();
            co_return Wait::failed;
        }
        if (const Wait w = co_await next_event(conn, stop, deadline); w != Wait::done) co_return w;
    }
    co_return Wait::done;
}

// Reads exactly out.size() bytes; `failed` (with `why`) when they will never come.
net::awaitable<Wait> read_exact(quic::Connection& conn, std::int64_t id, std::span<std::uint8_t> out,
                                async::WatchReceiver<bool>& stop, Clock::time_point deadline, std::string& why) {
    for (;;) {
        switch (conn.try_read_exact(id, out, why)) {
            case quic::Connection::ReadState::ready:
                co_return Wait::done;
            case quic::Connection::ReadState::failed:
                co_return Wait::failed;
            case quic::Connection::ReadState::pending:
                if (const Wait w = co_await next_event(conn, stop, deadline); w != Wait::done) co_return w;
                break;
        }
    }
}

// The reply line, read one byte at a time; the line feed ends it and is not kept. `wait` tells
// a stop or an expiry apart from a failure (which carries its error text).
net::awaitable<Result<std::string>> read_line(quic::Connection& conn, std::int64_t id,
                                              async::WatchReceiver<bool>& stop, Clock::time_point deadline,
                                              Wait& wait) {
    quic::ReplyLineReader reader;
    for (;;) {
        std::uint8_t byte = 0;
        std::string why;
        wait = co_await read_exact(conn, id, std::span(&byte, 1), stop, deadline, why);
        if (wait != Wait::done) co_return Result<std::string>::failure("read_line failed: " + why);
        const auto state = reader.push(byte);
        if (state == quic::ReplyLineReader::State::done) break;
        if (state == quic::ReplyLineReader::State::too_large) {
            wait = Wait::failed;
            co_return Result<std::string>::failure("Response too large");
        }
    }
    std::string line = reader.take_line();
    if (auto e = quic::utf8_error(line); !e.empty()) {
        wait = Wait::failed;
        co_return Result<std::string>::failure(std::move(e));
    }
    co_return line;
}

// Called for each attempt, so the variable is read again on every reconnect. Unset and empty are
// treated alike: both select the system store in ClientTls.
std::string trust_file() {
    const char* f = std::getenv("SSL_CERT_FILE");
    return (f && *f) ? std::string(f) : std::string();
}

// When the packet that brought the envelope in hand arrived: the connection's time of its
// latest packet, already read from the clock once per batch of packets.
std::chrono::steady_clock::time_point arrival(const quic::Connection& conn) noexcept {
    // last_received() counts nanoseconds on steady_clock, so it converts back to a time point of
    // that clock without any offset.
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(conn.last_received()));
}

// The silence limit of an open connection: the watcher closes the connection once nothing has
// arrived for feed_timing::lost (the connection's own keep-alive asks for a sign of life after
// feed_timing::keep_alive) and sets `lost`; the receive loop, woken by the close, reports it.
struct Silence {
    // Held through a shared_ptr by both the watcher and run_connection, so whichever ends later
    // still finds it alive. Both run on one executor, which is why a plain bool is enough.
    bool lost = false;
    net::cancellation_signal cancel;
};

// Holds the client only weakly: a strong reference would keep the connection open after
// run_connection has dropped it.
net::awaitable<void> watch_silence(std::weak_ptr<quic::Client> endpoint, std::shared_ptr<Silence> silence) {
    constexpr auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(feed_timing::lost);
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;) {
        ngtcp2_tstamp last = 0;
        {
            // The inner scope releases the strong reference before the sleep below.
            const auto client = endpoint.lock();
            if (!client || client->connection().closed()) co_return;
            last = client->connection().last_received();
        }
        // The deadline counts from the last packet, not from now. With a limit of 10 s, for
        // example, a packet at 0 s sets the wake-up at 10 s; if another came at 4 s, the next
        // round sleeps until 14 s. Packets therefore never have to touch this timer.
        timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(last)) + limit);
        // as_tuple delivers a cancelled wait as an error code instead of an exception, so the
        // watcher just returns when the attempt ends.
        auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        const auto client = endpoint.lock();
        if (!client || client->connection().closed()) co_return;
        quic::Connection& conn = client->connection();
        // Measured again after the sleep, because packets may have come meanwhile. The unsigned
        // subtraction cannot wrap: the receive time was taken earlier from the same monotonic
        // clock.
        if (quic::now_ts() - conn.last_received() >= static_cast<ngtcp2_tstamp>(limit.count())) {
            // Set before the close, so that the receive loop, once woken by it, finds the reason
            // and does not take the close for an error.
            silence->lost = true;
            conn.close(0, "silent");
            co_return;
        }
    }
}

}  // namespace

std::optional<std::string> auth_refusal(std::string_view reply) {
    const auto cut = [](std::string_view text) {
        return std::string(text.substr(0, utf8_prefix_length(text, auth_failure_text_limit)));
    };
    const auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (parsed.is_object()) {
        if (const auto error = parsed.find("error"); error != parsed.end()) {
            if (error->is_string()) return cut(error->get_ref<const std::string&>());
            return cut(reply);
        }
        if (const auto ok = parsed.find("ok"); ok != parsed.end() && *ok == false) {
            return cut(reply);
        }
    }
    if (quic::reply_accepts(reply)) return std::nullopt;
    return std::string(reply);
}

// A missing key is sent as an empty `api_key` member, not left out. The line feed ends the message
// on the control stream.
std::string auth_line(const std::optional<std::string>& api_key) {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("action", "auth").member("api_key", api_key ? *api_key : std::string()).end_object();
    out += '\n';
    return out;
}

std::string subscribe_line(const std::string& symbol) {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("action", "subscribe").member("symbol", symbol).end_object();
    out += '\n';
    return out;
}

Result<QuicUrl> parse_url(std::string_view url) {
    using R = Result<QuicUrl>;
    if (!url.starts_with(url_prefix)) return R::failure("QUIC URL must start with quic://");
    const std::string_view rest = url.substr(url_prefix.size());
    if (auto ep = parse_socket_address(rest)) return QuicUrl{*ep, ep->address().to_string(), ep->port()};
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return R::failure(fmt::format("QUIC URL must include port: {}", rest));
    const std::string_view port_text = rest.substr(colon + 1);
    auto port = parse_port(port_text);
    if (!port) return R::failure(fmt::format("Invalid port '{}': {}", port_text, port.error()));
    return QuicUrl{std::nullopt, std::string(rest.substr(0, colon)), port.value()};
}

// The server name returned is the host from the URL, never a looked-up address, so the certificate
// is verified against the name the user wrote.
net::awaitable<Result<RelayAddress>> resolve_relay_address(const std::string& url) {
    using R = Result<RelayAddress>;
    auto parsed = parse_url(url);
    if (!parsed) co_return R::failure(parsed.error());
    if (parsed->literal) co_return RelayAddress{*parsed->literal, parsed->host};
    const std::string host = parsed->host;
    const std::uint16_t port = parsed->port;
    boost::system::error_code ec;
    const auto literal = net::ip::make_address(host, ec);
    if (!ec) co_return RelayAddress{udp::endpoint(literal, port), host};

    udp::resolver resolver(co_await net::this_coro::executor);
    auto r = co_await resolver.async_resolve(host, std::to_string(port),
                                             net::as_tuple(net::use_awaitable));
    auto& rec = std::get<0>(r);
    auto& results = std::get<1>(r);
    if (rec) co_return R::failure(fmt::format("DNS resolution failed for '{}': {}", host, rec.message()));
    if (results.empty()) co_return R::failure(fmt::format("No addresses found for '{}'", host));
    // Uses the first address only. Another attempt resolves the name again, so a changed DNS
    // answer is picked up on reconnect.
    co_return RelayAddress{results.begin()->endpoint(), host};
}

namespace {

// What opening a connection came to: the stop signal first (`stopped`), an endpoint whose
// handshake is done, or the failure's text.
struct Opening {
    bool stopped = false;
    std::shared_ptr<quic::Client> endpoint;
    std::string error;
};

// Resolve, start, handshake; the handshake raced against the stop signal (served first).
net::awaitable<Opening> open_connection(const std::string& url, async::WatchReceiver<bool>& stop) {
    Opening out;
    auto address = co_await resolve_relay_address(url);
    if (!address) {
        out.error = address.error();
        co_return out;
    }
    quic::ClientTls tls{std::string(alpn), address->server_name, trust_file()};
    quic::TransportSettings settings;
    settings.datagram_buffer_bytes = datagram_buffer_bytes;
    settings.keep_alive = feed_timing::keep_alive;
    auto client = quic::Client::start(co_await net::this_coro::executor, address->endpoint, tls, settings);
    if (!client) {
        out.error = client.error();
        co_return out;
    }
    quic::Connection& conn = client.value()->connection();
    for (;;) {
        if (feed_loop::stop_asked(stop)) {
            out.stopped = true;  // dropping the endpoint closes the connection
            co_return out;
        }
        if (conn.handshake_completed()) break;
        if (conn.closed()) {
            out.error = conn.error();
            co_return out;
        }
        co_await (stop.wait_changed() || conn.wait_event());
    }
    out.endpoint = std::move(client.value());
    co_return out;
}

// Authenticates, subscribes and receives on an open connection until it ends. `went_silent`:
// the silence limit ended it (and its line is logged).
net::awaitable<Status> serve_connection(quic::Client& endpoint, const std::string& symbol,
                                        const std::optional<std::string>& api_key, async::WatchReceiver<bool>& stop,
                                        FeedSenders& senders, bool& went_silent) {
    quic::Connection& conn = endpoint.connection();
    logger()->info("L2 QUIC: connected to {}", endpoint_text(conn.remote()));

    auto control = conn.open_bidi_stream();
    if (!control) co_return Status::failure(control.error());
    const std::int64_t control_id = control.value();
    // Each step on the control stream has feed_timing::lost; a stop during them closes the
    // connection at once rather than waiting for a reply that may never come.
    const auto shut_down = [&] {
        logger()->info("L2 QUIC: shutdown signal for {}", symbol);
        conn.close(0, "shutdown");
        return Status{};
    };
    const std::string auth = auth_line(api_key);
    std::string why;
    switch (co_await write_all(conn, control_id, auth, stop, Clock::now() + feed_timing::lost, why)) {
        case Wait::done: break;
        case Wait::failed: co_return Status::failure(why);
        case Wait::stopped: co_return shut_down();
        case Wait::expired: co_return Status::failure(fmt::format("auth line not sent within {}s", lost_seconds));
    }
    Wait replied = Wait::done;
    auto reply = co_await read_line(conn, control_id, stop, Clock::now() + feed_timing::lost, replied);
    if (replied == Wait::stopped) co_return shut_down();
    if (replied == Wait::expired) co_return Status::failure(fmt::format("no auth reply within {}s", lost_seconds));
    if (!reply) co_return Status::failure(reply.error());
    if (auto refused = auth_refusal(reply.value())) {
        co_return Status::failure(fmt::format("QUIC auth failed: {}", *refused));
    }
    const std::string subscribe = subscribe_line(symbol);
    switch (co_await write_all(conn, control_id, subscribe, stop, Clock::now() + feed_timing::lost, why)) {
        case Wait::done: break;
        case Wait::failed: co_return Status::failure(why);
        case Wait::stopped: co_return shut_down();
        case Wait::expired:
            co_return Status::failure(fmt::format("subscribe line not sent within {}s", lost_seconds));
    }
    logger()->info("L2 QUIC: authenticated and subscribed to {}", symbol);
    // What this connection receives, on its way to the recording (if any) a batch of packets at
    // once.
    recording::Batch recorded(senders.recording);
    recorded.add(recording::RecordKind::connection_opened);
    struct LostRecord {
        recording::Batch& recorded;
        ~LostRecord() { recorded.add(recording::RecordKind::connection_lost); }
    } lost_record{recorded};
    feed_loop::EnvelopeStep step(senders, recorded, Transport::quic, symbol);

    // The depth consumer drops both sides of its book, so no rows of the previous connection
    // stay on screen next to the relay's fresh state.
    if (!co_await send_clear_book(senders.depth)) co_return Status{};

    FeedHealth* const health = senders.health.get();
    if (health) {
        health->opened(std::chrono::steady_clock::now());
        conn.set_receive_mark(&health->life_mark());
    }
    auto silence = std::make_shared<Silence>();
    std::weak_ptr<quic::Client> watched = endpoint.shared_from_this();
    net::co_spawn(co_await net::this_coro::executor, watch_silence(std::move(watched), silence),
                  net::bind_cancellation_slot(silence->cancel.slot(), net::detached));
    struct EndWatch {
        quic::Connection& conn;
        Silence& silence;
        ~EndWatch() {
            conn.set_receive_mark(nullptr);
            silence.cancel.emit(net::cancellation_type::terminal);
        }
    } end_watch{conn, *silence};

    std::vector<std::uint8_t> datagram;
    for (;;) {
        if (silence->lost) {
            logger()->warn("L2 QUIC silent for 10s for {}, reconnecting", symbol);
            went_silent = true;
            co_return Status{};
        }
        // 1. the stop signal
        if (stop.has_changed()) {
            const bool writer_gone = !stop.writer_alive();
            if (stop.mark_seen()) co_return shut_down();
            if (writer_gone) co_return Status{};
            continue;
        }
        // 2. a one-message stream, read to the end of its frame before anything else. Streams
        // come before datagrams: the relay sends a datagram only once every stream before it
        // has been acknowledged, so a stream that is waiting here was sent first (the snapshot a
        // depth datagram changes, above all), however late this loop got to both.
        if (auto id = conn.try_accept_uni()) {
            recorded.flush();  // the stream's rest may be awaited
            bool stop_now = false;
            // A stream the relay leaves unfinished for feed_timing::lost ends the connection: its
            // message is not skipped, the next connection starts from a fresh book.
            const auto deadline = Clock::now() + feed_timing::lost;
            Wait read = Wait::done;
            quic::FrameReader frame;  // the prefix, then the payload once its length passed the limit
            while (frame.state() == quic::FrameReader::State::prefix ||
                   frame.state() == quic::FrameReader::State::payload) {
                const auto buffer = frame.next_buffer();
                read = co_await read_exact(conn, *id, buffer, stop, deadline, why);
                if (read != Wait::done) break;
                frame.commit(buffer.size());
            }
            if (read == Wait::stopped) {
                conn.release_stream(*id);
                co_return shut_down();
            }
            if (read == Wait::expired) {
                conn.release_stream(*id);
                co_return Status::failure(fmt::format("reliable stream unfinished after {}s", lost_seconds));
            }
            if (frame.state() == quic::FrameReader::State::too_large) {
                logger()->warn("QUIC reliable stream payload too large: {} bytes", frame.announced());
            } else if (frame.state() == quic::FrameReader::State::done) {
                stop_now = co_await step.take(frame.payload(), recording::RecordKind::stream_envelope, arrival(conn));
            }
            conn.release_stream(*id);
            if (stop_now) co_return Status{};
            continue;
        }
        // 3. a datagram
        if (conn.try_take_datagram(datagram)) {
            if (co_await step.take(datagram, recording::RecordKind::datagram_envelope, arrival(conn))) {
                co_return Status{};
            }
            continue;
        }
        if (conn.closed()) {
            logger()->error("QUIC datagram read error: {}", conn.error());
            co_return Status::failure(fmt::format("QUIC datagram read error: {}", conn.error()));
        }
        recorded.flush();
        co_await (stop.wait_changed() || conn.wait_event());
    }
}

// The task: its connection attempts and their lines, for feed_loop::run.
class Task {
public:
    Task(std::string symbol, std::string url, std::optional<std::string> api_key, async::WatchReceiver<bool> stop,
         FeedSenders senders, std::chrono::milliseconds pause)
        : symbol_(std::move(symbol)), url_(std::move(url)), api_key_(std::move(api_key)), stop_(std::move(stop)),
          senders_(std::move(senders)), pause_(pause) {}

    async::WatchReceiver<bool>& stop() { return stop_; }
    Clock::duration pause() const { return pause_; }
    FeedHealth* health() { return senders_.health.get(); }

    net::awaitable<Opening> open() { return open_connection(url_, stop_); }

    net::awaitable<feed_loop::RoundEnd> serve(Opening& opening) {
        bool went_silent = false;
        Status st = opening.error.empty() ? Status{} : Status::failure(std::move(opening.error));
        if (opening.endpoint) {
            // Keeps the connection alive while this round uses it; dropping it closes the
            // connection.
            const std::shared_ptr<quic::Client> endpoint = std::move(opening.endpoint);
            st = co_await serve_connection(*endpoint, symbol_, api_key_, stop_, senders_, went_silent);
        }
        // A connection that went silent was reported with its own line when it was dropped.
        if (!went_silent && st) {
            logger()->info("L2 QUIC: clean disconnect for {}", symbol_);
        } else if (!went_silent) {
            logger()->warn("L2 QUIC connection error for {}: {}", symbol_, st.error());
        }
        // Even a lost consumer only ends the connection: the next one starts afresh.
        co_return feed_loop::RoundEnd::lost;
    }

    void stopped_before_connect() { logger()->info("L2 QUIC task: shutdown before connect for {}", symbol_); }
    void stopped_while_connecting() { logger()->info("L2 QUIC: clean disconnect for {}", symbol_); }
    void reconnecting(feed_loop::RoundEnd) {
        logger()->info("L2 QUIC disconnected for {}, reconnecting in 3s...", symbol_);
    }

private:
    std::string symbol_;
    std::string url_;
    std::optional<std::string> api_key_;
    async::WatchReceiver<bool> stop_;
    FeedSenders senders_;
    std::chrono::milliseconds pause_;
};

}  // namespace

namespace detail {

net::awaitable<void> subscribe_with_pause(std::string symbol, std::string url, std::optional<std::string> api_key,
                                          async::WatchReceiver<bool> stop, FeedSenders senders,
                                          std::chrono::milliseconds pause) {
    // Returning releases the senders: the forwarders see their channels close.
    return feed_loop::run(std::make_unique<Task>(std::move(symbol), std::move(url), std::move(api_key), std::move(stop),
                                                 std::move(senders), pause));
}

}  // namespace detail

net::awaitable<void> subscribe(std::string symbol, std::string url, std::optional<std::string> api_key,
                               async::WatchReceiver<bool> stop, FeedSenders senders) {
    return detail::subscribe_with_pause(std::move(symbol), std::move(url), std::move(api_key), std::move(stop),
                                        std::move(senders), reconnect_delay);
}

}  // namespace quandrel::quic_client
