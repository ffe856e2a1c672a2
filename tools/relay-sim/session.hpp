// One upgraded WebSocket connection of the simulator, on the Level II or the LULD endpoint.
// Two coroutines on one thread: the reader takes client messages (subscriptions, keep-alive
// answers, pings, close) and records what they ask for; the writer lays everything that is due
// (control frames, keep-alives, market envelopes) into one buffer and sends it with one write.
#pragma once

#include "buffer.hpp"
#include "feed.hpp"
#include "market.hpp"
#include "options.hpp"
#include "replay.hpp"
#include "ws_frame.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quandrel::sim {

enum class Endpoint {
    l2,
    luld
};

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    // `early` holds bytes the client sent after its upgrade request and that were already read.
    // `on_end` runs when the session is destroyed.
    WsSession(boost::asio::ip::tcp::socket socket, std::string early, Endpoint endpoint,
              std::shared_ptr<const Options> options, std::string peer, std::function<void()> on_end);
    ~WsSession();
    WsSession(const WsSession&) = delete;
    WsSession& operator=(const WsSession&) = delete;

    void start();
    // Ends the connection with a Close frame "going away" (server shutdown).
    void stop();
    // Closes the socket at once.
    void abort();

private:
    using Clock = std::chrono::steady_clock;

    boost::asio::awaitable<void> read_loop();
    boost::asio::awaitable<void> write_loop();
    void on_message(ws::Message& m);
    void on_text(const std::string& text);
    void wake();
    void request_close(std::uint16_t code, std::string reason);

    Clock::time_point fill_l2(Buffer& out, Clock::time_point now);
    Clock::time_point fill_luld(Buffer& out, Clock::time_point now);
    void open_l2(Buffer& out, const std::string& symbol, Clock::time_point now);
    void append_envelope(Buffer& out);
    void after_envelope(Buffer& out, const Sent& s);
    Clock::time_point fill_replay(Buffer& out, Clock::time_point now);

    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer wake_;
    ws::MessageReader reader_;
    std::string early_;
    Endpoint endpoint_;
    std::shared_ptr<const Options> options_;
    std::string peer_;
    std::function<void()> on_end_;

    // Asked for by the reader, served by the writer.
    Buffer control_;                             // complete frames: pongs
    std::optional<std::string> pending_symbol_;  // a subscription to open
    bool dump_requested_ = false;

    // Connection state
    std::optional<std::pair<std::uint16_t, std::string>> close_;  // Close frame to send
    bool close_sent_ = false;
    bool peer_closed_ = false;  // the client sent Close, or its side of the stream ended
    bool drop_ = false;         // end without a closing handshake (fault)
    bool producing_ = true;
    bool quiet_ = false;  // --quiet-after reached: no more data, the connection stays

    // Level II
    Feed feed_;
    // LULD
    std::unique_ptr<Market> luld_market_;
    std::uint64_t band_version_ = 0;
    std::uint64_t bands_ = 0;

    // Pacing of the stream since the subscription
    Clock::time_point stream_start_{};
    std::uint64_t stream_sent_ = 0;
    std::uint64_t pongs_ = 0;

    // Replay: the recorded connection being served
    std::unique_ptr<ReplayCursor> replaying_;
    std::uint64_t replay_sent_ = 0;
};

}  // namespace quandrel::sim
