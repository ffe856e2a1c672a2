#include "ws_client.hpp"

#include "json_writer.hpp"
#include "l2_types.hpp"
#include "log.hpp"
#include "result.hpp"
#include "url.hpp"
#include "ws_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <exception>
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

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get(log::ws_client_target);
    return l;
}

// ---------------------------------------------------------------------------------------------
// Messages sent to the relay

std::string subscription_text(std::string_view symbol) {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("action", "subscribe").member("symbol", symbol).end_object();
    return out;
}

const std::string keep_alive_reply = R"({"action":"pong"})";

// ---------------------------------------------------------------------------------------------
// The layer under the WebSocket stream

// Reads the connection in large pieces and hands the WebSocket stream at most one frame's bytes
// at a time. Two things follow. The stream's own small read buffer never holds bytes past the
// end of the message it has just returned, and this layer can tell whether a whole data message
// (with any control frames before it, but no Close) is already buffered: the task then reads it
// with the stream's synchronous read, which completes without waiting, instead of paying a
// trip through the event loop (and its poll of the sockets) for every small message.
template <typename Next>
class FramedReader {
public:
    using executor_type = typename Next::executor_type;
    static constexpr std::size_t capacity = std::size_t{256} * 1024;

    template <typename... Args>
    explicit FramedReader(Args&&... args) : next_(std::forward<Args>(args)...), buffer_(capacity) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // True when a complete data message is buffered and not yet handed over, preceded only by
    // complete Ping / Pong frames, and the stream holds nothing of an unfinished frame.
    [[nodiscard]] bool message_ready() const noexcept {
        if (in_frame_ != 0) return false;
        std::size_t p = begin_;
        for (;;) {
            std::uint64_t total = 0;
            if (!frame_size(p, total)) return false;
            const std::uint8_t opcode = buffer_[p] & 0x0F;
            if (total - header_size(p) > max_message_size) return true;  // refused from its header
            if (total > end_ - p) return false;
            if (opcode == 0x8) return false;  // Close: the stream's handshake may wait
            p += total;
            if (opcode < 0x8 && (buffer_[p - total] & 0x80) != 0) return true;
        }
    }

    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        ec = {};
        while (!can_take()) {
            if (!make_room()) {
                ec = net::error::no_buffer_space;
                return 0;
            }
            end_ += next_.read_some(net::buffer(buffer_.data() + end_, buffer_.size() - end_), ec);
            if (ec) return 0;
        }
        return take(buffers);
    }

    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    template <typename ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        return next_.write_some(buffers, ec);
    }
    template <typename ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        return next_.write_some(buffers);
    }

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return net::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{this, buffers}, token, next_);
    }

private:
    template <typename MutableBuffers>
    struct ReadOp {
        FramedReader* self_;
        MutableBuffers buffers_;
        int state_ = 0;

        template <typename Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            switch (state_) {
                case 0:
                    if (self_->can_take()) {
                        state_ = 1;
                        net::post(std::move(self));  // never complete inside the initiation
                        return;
                    }
                    break;
                case 1:
                    self.complete({}, self_->take(buffers_));
                    return;
                default:
                    if (ec) {
                        self.complete(ec, 0);
                        return;
                    }
                    self_->end_ += n;
                    if (self_->can_take()) {
                        self.complete({}, self_->take(buffers_));
                        return;
                    }
                    break;
            }
            if (!self_->make_room()) {
                self.complete(net::error::no_buffer_space, 0);
                return;
            }
            state_ = 2;
            auto* r = self_;
            r->next_.async_read_some(net::buffer(r->buffer_.data() + r->end_, r->buffer_.size() - r->end_),
                                     std::move(self));
        }
    };

    [[nodiscard]] std::size_t header_size(std::size_t p) const noexcept {
        const std::uint8_t len7 = buffer_[p + 1] & 0x7F;
        return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((buffer_[p + 1] & 0x80) != 0 ? 4 : 0);
    }

    // The whole size of the frame starting at `p`, when its header is buffered.
    [[nodiscard]] bool frame_size(std::size_t p, std::uint64_t& total) const noexcept {
        if (end_ - p < 2) return false;
        const std::size_t header = header_size(p);
        if (end_ - p < header) return false;
        const std::uint8_t len7 = buffer_[p + 1] & 0x7F;
        std::uint64_t payload = len7;
        if (len7 >= 126) {
            const std::size_t bytes = len7 == 126 ? 2 : 8;
            payload = 0;
            for (std::size_t i = 0; i < bytes; ++i) payload = (payload << 8) | buffer_[p + 2 + i];
        }
        total = header + payload;
        return total >= payload;  // no wrap-around
    }

    [[nodiscard]] bool can_take() const noexcept {
        if (end_ == begin_) return false;
        if (in_frame_ != 0) return true;
        std::uint64_t total = 0;
        return frame_size(begin_, total);
    }

    template <typename MutableBuffers>
    std::size_t take(const MutableBuffers& buffers) {
        if (in_frame_ == 0) (void)frame_size(begin_, in_frame_);
        const std::uint64_t limit = std::min<std::uint64_t>(in_frame_, end_ - begin_);
        const std::size_t n = net::buffer_copy(
            buffers, net::buffer(buffer_.data() + begin_, static_cast<std::size_t>(limit)));
        begin_ += n;
        in_frame_ -= n;
        return n;
    }

    // Moves the unread bytes to the front; false when the buffer is full of them.
    bool make_room() {
        if (begin_ == end_) {
            begin_ = end_ = 0;
        } else if (begin_ > 0 && end_ == buffer_.size()) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        return end_ < buffer_.size();
    }

    Next next_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t in_frame_ = 0;  // bytes of the current frame not yet handed over
};

template <typename Next>
void teardown(beast::role_type role, FramedReader<Next>& s, boost::system::error_code& ec) {
    using boost::beast::teardown;
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <typename Next, typename Handler>
void async_teardown(beast::role_type role, FramedReader<Next>& s, Handler&& handler) {
    using boost::beast::async_teardown;
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

// ---------------------------------------------------------------------------------------------
// One connection

using PlainWs = websocket::stream<FramedReader<tcp::socket>>;
using TlsWs = websocket::stream<FramedReader<net::ssl::stream<tcp::socket>>>;

// An open connection, shared by the task's loop and the helper that watches the shutdown
// signal while the loop waits for a frame. Both run on the task's strand.
template <typename Ws>
struct Link {
    template <typename... Args>
    explicit Link(Args&&... args) : ws(std::forward<Args>(args)...) {}

    Ws ws;
    bool in_read = false;   // the loop is waiting for the next frame
    bool stopping = false;  // the watcher saw the shutdown signal and is closing
    net::cancellation_signal watcher_cancel;
};

template <typename Ws>
void configure(Ws& ws) {
    ws.read_message_max(max_message_size);
    // No timeouts while open: silence never ends a connection.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
}

template <typename Ws>
void drop(Ws& ws) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close(ignored);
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

// The result of a connection attempt that runs on its own, so a shutdown during the attempt
// ends the task at once whatever step the attempt is in (name resolution cannot be cancelled).
struct Attempt {
    Attempt() : done(async::make_watch(false)) {}

    std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> done;
    bool abandoned = false;
    std::string error;
    std::shared_ptr<Link<PlainWs>> plain;
    std::shared_ptr<Link<TlsWs>> tls;
    net::cancellation_signal cancel;
};

net::awaitable<void> run_attempt(std::shared_ptr<Attempt> attempt, ws_connect::WsUrl url,
                                 std::shared_ptr<net::ssl::context> tls_context) {
    auto ex = co_await net::this_coro::executor;
    tcp::resolver resolver(ex);
    auto resolved = co_await resolver.async_resolve(url.host, url.port, use_tuple);
    if (attempt->abandoned) co_return;
    if (std::get<0>(resolved)) {
        attempt->error = std::get<0>(resolved).message();
        co_return;
    }
    const auto& endpoints = std::get<1>(resolved);

    if (!url.secure) {
        auto link = std::make_shared<Link<PlainWs>>(ex);
        auto connected = co_await net::async_connect(beast::get_lowest_layer(link->ws), endpoints, use_tuple);
        if (attempt->abandoned) co_return;
        if (std::get<0>(connected)) {
            attempt->error = std::get<0>(connected).message();
            co_return;
        }
        configure(link->ws);
        auto handshake = co_await link->ws.async_handshake(url.host_header, url.target, use_tuple);
        if (attempt->abandoned) co_return;
        if (std::get<0>(handshake)) {
            attempt->error = std::get<0>(handshake).message();
            co_return;
        }
        attempt->plain = std::move(link);
        co_return;
    }

    auto link = std::make_shared<Link<TlsWs>>(ex, *tls_context);
    auto& tls = link->ws.next_layer().next_layer();
    boost::system::error_code ec;
    const bool is_address = (net::ip::make_address(url.host, ec), !ec);
    // SNI carries host names only, never address literals.
    if (!is_address && SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()) != 1) {
        attempt->error = "cannot set the TLS server name";
        co_return;
    }
    tls.set_verify_mode(net::ssl::verify_peer);
    tls.set_verify_callback(net::ssl::host_name_verification(url.host));
    auto connected = co_await net::async_connect(beast::get_lowest_layer(link->ws), endpoints, use_tuple);
    if (attempt->abandoned) co_return;
    if (std::get<0>(connected)) {
        attempt->error = std::get<0>(connected).message();
        co_return;
    }
    auto tls_handshake = co_await tls.async_handshake(net::ssl::stream_base::client, use_tuple);
    if (attempt->abandoned) co_return;
    if (std::get<0>(tls_handshake)) {
        attempt->error = std::get<0>(tls_handshake).message();
        co_return;
    }
    configure(link->ws);
    auto handshake = co_await link->ws.async_handshake(url.host_header, url.target, use_tuple);
    if (attempt->abandoned) co_return;
    if (std::get<0>(handshake)) {
        attempt->error = std::get<0>(handshake).message();
        co_return;
    }
    attempt->tls = std::move(link);
}

std::shared_ptr<Attempt> start_attempt(const net::any_io_executor& ex, ws_connect::WsUrl url,
                                       std::shared_ptr<net::ssl::context> tls_context) {
    auto attempt = std::make_shared<Attempt>();
    net::co_spawn(ex, run_attempt(attempt, std::move(url), std::move(tls_context)),
                  net::bind_cancellation_slot(attempt->cancel.slot(), [attempt](std::exception_ptr) {
                      if (attempt->error.empty() && !attempt->plain && !attempt->tls) {
                          attempt->error = "connection attempt failed";
                      }
                      attempt->done.first.send(true);
                  }));
    return attempt;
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
    for (;;) {
        co_await view.wait_changed();
        const bool writer_gone = !view.writer_alive();
        const bool value = view.mark_seen();
        if (!value && !writer_gone) continue;
        if (!link->in_read) co_return;
        link->stopping = true;
        logger()->info("L2 WS task: shutdown signal for {}, closing", symbol);
        co_await send_close(link);
        co_return;
    }
}

bool is_connection_lost(const boost::system::error_code& ec) {
    return ec == websocket::error::closed || ec == net::error::eof;
}

// Answers one text frame as the relay's keep-alive protocol asks.
template <typename Ws>
net::awaitable<void> handle_text(Link<Ws>& link, std::string_view text) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) co_return;  // not JSON: ignored without a line
    const nlohmann::json* type = nullptr;
    if (parsed.is_object()) {
        auto it = parsed.find("type");
        if (it != parsed.end() && it->is_string()) type = &*it;
    }
    if (type != nullptr && type->get_ref<const std::string&>() == "Ping") {
        link.ws.text(true);
        auto r = co_await link.ws.async_write(net::buffer(keep_alive_reply), use_tuple);
        (void)r;  // a broken connection shows on the next read
    } else if (type != nullptr && type->get_ref<const std::string&>() == "Status") {
        logger()->debug("L2 WS status message: {}", text);
    } else {
        logger()->debug("L2 WS unknown text message: {}", text);
    }
}

// Subscribes on an open connection and reads it until it is lost or the task must end.
template <typename Ws>
net::awaitable<RoundEnd> serve(Task& task, std::shared_ptr<Link<Ws>> link);

net::awaitable<bool> back_off(Task& task);

template <typename Ws>
net::awaitable<RoundEnd> serve(Task& task, std::shared_ptr<Link<Ws>> link) {
    auto& ws = link->ws;
    const std::string subscription = subscription_text(task.symbol);
    ws.text(true);
    auto sent = co_await ws.async_write(net::buffer(subscription), use_tuple);
    if (std::get<0>(sent)) {
        logger()->warn("L2 WS subscribe send failed: {}", std::get<0>(sent).message());
        const bool stop = co_await back_off(task);
        drop(ws);
        co_return stop ? RoundEnd::ended : RoundEnd::paused;
    }
    logger()->info("L2 WS connected, subscribed to {}", task.symbol);
    std::uint64_t last_seq = 0;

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

    beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);
    for (;;) {
        // The shutdown signal first.
        if (task.shutdown.has_changed()) {
            const bool writer_gone = !task.shutdown.writer_alive();
            if (task.shutdown.mark_seen() || writer_gone) {
                logger()->info("L2 WS task: shutdown signal for {}, closing", task.symbol);
                co_await send_close(link);
                co_return RoundEnd::ended;
            }
        }

        buffer.clear();
        boost::system::error_code read_error;
        if (ws.next_layer().message_ready()) {
            ws.read(buffer, read_error);  // completes at once: the message is buffered
        } else {
            link->in_read = true;
            auto read = co_await ws.async_read(buffer, use_tuple);
            link->in_read = false;
            if (link->stopping) co_return RoundEnd::ended;  // the watcher logged and closed
            read_error = std::get<0>(read);
        }
        if (const auto& ec = read_error) {
            if (!is_connection_lost(ec)) logger()->error("L2 WS error: {}", ec.message());
            drop(ws);
            co_return RoundEnd::lost;
        }

        const auto data = buffer.cdata();
        if (ws.got_binary()) {
            auto decoded = decode_envelope(
                std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
            if (!decoded) {
                logger()->debug("Failed to decode msgpack L2 message: {}", decoded.error());
                continue;
            }
            ws_client::track_sequence(decoded->seq, last_seq);
            if (co_await ws_client::dispatch_l2_message(std::move(decoded->msg), task.senders)) {
                logger()->debug("Receiver dropped, closing WS");
                co_await send_close(link);
                co_return RoundEnd::ended;
            }
        } else {
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            co_await handle_text(*link, text);
        }
    }
}

// The pause between attempts. True when the shutdown signal changed (or its writer went)
// during it; neither source is preferred when both are ready.
net::awaitable<bool> back_off(Task& task) {
    auto ex = co_await net::this_coro::executor;
    net::steady_timer timer(ex, task.pause);
    auto signal = task.shutdown.wait_changed();
    auto elapsed = timer.async_wait(net::use_awaitable);
    auto race = std::move(signal) || std::move(elapsed);
    auto first = co_await std::move(race);
    co_return first.index() == 0;
}

}  // namespace

namespace detail {

net::awaitable<void> subscribe(std::string symbol, std::string relay_url,
                               async::WatchReceiver<bool> shutdown, FeedSenders senders,
                               std::chrono::steady_clock::duration pause) {
    Task task{std::move(symbol), std::move(relay_url), std::move(shutdown), std::move(senders),
              pause, nullptr};
    auto ex = co_await net::this_coro::executor;

    for (;;) {
        if (task.shutdown.mark_seen()) {
            logger()->info("L2 WS task: shutdown before connect for {}", task.symbol);
            co_return;
        }

        std::optional<std::string> failure;
        auto url = ws_connect::parse_url(task.url);
        if (!url) {
            failure = url.error();
        } else {
            if (url->secure && !task.tls_context) task.tls_context = ws_connect::make_tls_context();
            auto attempt = start_attempt(ex, std::move(url.value()), task.tls_context);
            auto& done = attempt->done.second;
            if (!task.shutdown.has_changed() && !done.has_changed()) {
                auto signal = task.shutdown.wait_changed();
                auto finished = done.wait_changed();
                auto race = std::move(signal) || std::move(finished);
                co_await std::move(race);
            }
            if (task.shutdown.has_changed()) {  // the signal first when both are ready
                attempt->abandoned = true;
                attempt->cancel.emit(net::cancellation_type::terminal);
                if (attempt->plain) drop(attempt->plain->ws);
                if (attempt->tls) drop(attempt->tls->ws);
                logger()->info("L2 WS task: shutdown during connect for {}", task.symbol);
                co_return;
            }
            RoundEnd end = RoundEnd::lost;
            if (attempt->plain) {
                end = co_await serve(task, std::move(attempt->plain));
            } else if (attempt->tls) {
                end = co_await serve(task, std::move(attempt->tls));
            } else {
                failure = attempt->error;
            }
            if (end == RoundEnd::ended) co_return;
            if (end == RoundEnd::paused) continue;
        }
        if (failure) {
            logger()->warn("L2 WS connect failed ({}): {}", mask_api_key(task.url), *failure);
        }
        logger()->info("L2 WS disconnected for {}, reconnecting in 5s...", task.symbol);
        if (co_await back_off(task)) co_return;
    }
}

}  // namespace detail

net::awaitable<void> subscribe(std::string symbol, std::string relay_url,
                               async::WatchReceiver<bool> shutdown, FeedSenders senders) {
    return detail::subscribe(std::move(symbol), std::move(relay_url), std::move(shutdown),
                             std::move(senders), reconnect_pause);
}

}  // namespace quandrel::ws_client
