#include "ws_client.hpp"

#include "feed_health.hpp"
#include "feed_loop.hpp"
#include "l2_types.hpp"
#include "log.hpp"
#include "recording.hpp"
#include "url.hpp"
#include "ws_connect.hpp"
#include "ws_serve.hpp"

#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace quandrel::ws_client {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get(log::ws_client_target);
    return l;
}

// What one connection does with the relay's messages: every binary message is an envelope,
// text messages are the relay's status or unknown (logged at debug level).
class LevelTwo final : public ws_serve::Feed {
public:
    LevelTwo(FeedSenders& senders, const std::string& symbol)
        : senders_(senders), symbol_(symbol), recorded_(senders.recording),
          step_(senders, recorded_, Transport::websocket, symbol) {}

    net::awaitable<bool> subscribed() override {
        if (FeedHealth* health = senders_.health.get()) health->opened(Clock::now());
        recorded_.add(recording::RecordKind::connection_opened);
        // The previous connection's rows must not outlive it: the depth consumer drops them
        // before this connection's data arrives.
        co_return co_await send_clear_book(senders_.depth);
    }

    net::awaitable<bool> binary(std::span<const std::uint8_t> bytes, Clock::time_point at) override {
        return step_.take(bytes, recording::RecordKind::websocket_envelope, at);
    }

    void text(const nlohmann::json& message, std::string_view text) override {
        const auto type = message.is_object() ? message.find("type") : message.end();
        if (type != message.end() && type->is_string() && type->get_ref<const std::string&>() == "Status") {
            logger()->debug("L2 WS status message: {}", text);
        } else {
            logger()->debug("L2 WS unknown text message: {}", text);
        }
    }

    // Nothing waits in the batch while the relay is awaited.
    void idle() override { recorded_.flush(); }

    void stopping() override { logger()->info("L2 WS task: shutdown signal for {}, closing", symbol_); }

    void ended() override { recorded_.add(recording::RecordKind::connection_lost); }

private:
    FeedSenders& senders_;
    const std::string& symbol_;
    // What this connection receives, on its way to the recording (if any) a socket read at once.
    recording::Batch recorded_;
    feed_loop::EnvelopeStep step_;
};

// The task: its connection attempts and their lines, for feed_loop::run.
class Client {
public:
    Client(std::string symbol, std::string url, async::WatchReceiver<bool> stop, FeedSenders senders,
           Clock::duration pause)
        : symbol_(std::move(symbol)), url_(std::move(url)), shown_url_(mask_api_key(url_)), stop_(std::move(stop)),
          senders_(std::move(senders)), pause_(pause) {}

    async::WatchReceiver<bool>& stop() { return stop_; }
    Clock::duration pause() const { return pause_; }
    FeedHealth* health() { return senders_.health.get(); }

    net::awaitable<ws_connect::Connection> open() { return ws_connect::connect(url_, tls_context_, stop_); }

    net::awaitable<feed_loop::RoundEnd> serve(ws_connect::Connection& connection) {
        LevelTwo feed(senders_, symbol_);
        const ws_serve::Options options{.name = "L2 WS",
                                        .logger = logger(),
                                        .symbol = symbol_,
                                        .shown_url = shown_url_,
                                        .max_message_size = max_message_size,
                                        .close_code = std::nullopt,
                                        .health = senders_.health};
        co_return co_await ws_serve::serve(connection, feed, options, stop_);
    }

    void stopped_before_connect() { logger()->info("L2 WS task: shutdown before connect for {}", symbol_); }
    void stopped_while_connecting() { logger()->info("L2 WS task: shutdown during connect for {}", symbol_); }
    void reconnecting(feed_loop::RoundEnd end) {
        // A subscription that could not be sent is reported by its own line.
        if (end != feed_loop::RoundEnd::unsubscribed) {
            logger()->info("L2 WS disconnected for {}, reconnecting in 5s...", symbol_);
        }
    }

private:
    std::string symbol_;
    std::string url_;
    std::string shown_url_;
    async::WatchReceiver<bool> stop_;
    FeedSenders senders_;
    Clock::duration pause_;
    std::shared_ptr<net::ssl::context> tls_context_;  // made on the first wss:// attempt
};

}  // namespace

namespace detail {

net::awaitable<void> subscribe(std::string symbol, std::string relay_url, async::WatchReceiver<bool> shutdown,
                               FeedSenders senders, std::chrono::steady_clock::duration pause) {
    return feed_loop::run(std::make_unique<Client>(std::move(symbol), std::move(relay_url), std::move(shutdown),
                                                   std::move(senders), pause));
}

}  // namespace detail

net::awaitable<void> subscribe(std::string symbol, std::string relay_url, async::WatchReceiver<bool> shutdown,
                               FeedSenders senders) {
    return detail::subscribe(std::move(symbol), std::move(relay_url), std::move(shutdown), std::move(senders),
                             reconnect_pause);
}

}  // namespace quandrel::ws_client
