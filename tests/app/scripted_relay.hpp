// A WebSocket server on loopback whose every connection follows a script written by the test,
// for relay behaviour the simulator does not offer (a different snapshot per connection, a close
// right after the subscription). Records each upgrade request's target and every text message
// it reads. Runs on its own thread until destroyed.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "msgpack_writer.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quandrel::test {

// One thread runs ioc_, so the accept loop and all scripts take turns at their co_await points,
// and a script that blocks holds up every connection. The test's thread reaches the server through
// the getters; mutex_ guards the two lists, which both threads use.
class ScriptedRelay {
public:
    using Ws = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
    // Runs one connection; `index` counts connections from 0.
    using Script = std::function<boost::asio::awaitable<void>(ScriptedRelay&, Ws&, int index)>;

    // Building the acceptor from an endpoint binds and listens at once, and port 0 lets the system
    // pick a free port. url() is therefore usable as soon as the constructor returns.
    explicit ScriptedRelay(Script script)
        : script_(std::move(script)),
          acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        // Queued before the thread starts, because run() returns at once when it has no work.
        boost::asio::co_spawn(ioc_, accept_loop(), boost::asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ScriptedRelay(const ScriptedRelay&) = delete;
    ScriptedRelay& operator=(const ScriptedRelay&) = delete;
    // stop() makes run() return without waiting for open connections; the join must come before
    // the members the thread uses are destroyed.
    ~ScriptedRelay() {
        ioc_.stop();
        thread_.join();
    }

    [[nodiscard]] int port() const { return acceptor_.local_endpoint().port(); }
    [[nodiscard]] std::string url(const std::string& path) const {
        return "ws://127.0.0.1:" + std::to_string(port()) + path;
    }
    [[nodiscard]] std::vector<std::string> targets() const {
        std::lock_guard l(mutex_);
        return targets_;
    }
    [[nodiscard]] std::vector<std::string> texts() const {
        std::lock_guard l(mutex_);
        return texts_;
    }

    // Reads the next message, recording a text one; nullopt when the connection ended.
    boost::asio::awaitable<std::optional<std::string>> read(Ws& ws) {
        boost::beast::flat_buffer buffer;
        auto r = co_await ws.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
        // as_tuple puts the error code first in the result instead of throwing, so a closed or
        // broken connection becomes nullopt.
        if (std::get<0>(r)) co_return std::nullopt;
        std::string text = boost::beast::buffers_to_string(buffer.data());
        // A binary message is returned to the script but not added to texts_. The lock's scope
        // holds no co_await, so the coroutine never suspends with the mutex held.
        if (ws.got_text()) {
            std::lock_guard l(mutex_);
            texts_.push_back(text);
        }
        co_return text;
    }
    // Pass named locals: g++ 12 mishandles prvalue arguments of awaited coroutines.
    static boost::asio::awaitable<void> send_text(Ws& ws, const std::string& text) {
        ws.text(true);
        // A write error is dropped, so a peer that has gone does not end the script with an
        // exception.
        auto r = co_await ws.async_write(boost::asio::buffer(text),
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)r;
    }
    static boost::asio::awaitable<void> send_binary(Ws& ws, const std::vector<std::uint8_t>& bytes) {
        ws.binary(true);
        auto r = co_await ws.async_write(boost::asio::buffer(bytes),
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)r;
    }
    static boost::asio::awaitable<void> close(Ws& ws) {
        auto r = co_await ws.async_close(boost::beast::websocket::close_code::normal,
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)r;
    }
    // Reads until the peer closes or the connection breaks.
    boost::asio::awaitable<void> drain(Ws& ws) {
        for (;;) {
            const auto message = co_await read(ws);
            if (!message) break;
        }
    }

private:
    boost::asio::awaitable<void> accept_loop() {
        for (int index = 0;; ++index) {
            auto r = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (std::get<0>(r)) co_return;
            // Detached, so the next client is accepted while this script runs, and scripts may
            // overlap.
            boost::asio::co_spawn(ioc_, serve(std::move(std::get<1>(r)), index), boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, int index) {
        namespace http = boost::beast::http;
        Ws ws(std::move(socket));
        boost::beast::flat_buffer buffer;
        http::request<http::empty_body> req;
        // The upgrade request is read by hand to learn its target, which is stored before the
        // handshake is answered; async_accept then completes the handshake from the parsed
        // request.
        auto got = co_await http::async_read(ws.next_layer(), buffer, req,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
        if (std::get<0>(got)) co_return;
        {
            std::lock_guard l(mutex_);
            targets_.emplace_back(req.target());
        }
        auto accepted = co_await ws.async_accept(req, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (std::get<0>(accepted)) co_return;
        // `ws` lives in this frame: once the script returns, the socket closes, without a
        // WebSocket close frame unless the script called close().
        co_await script_(*this, ws, index);
    }

    // Declared before ioc_ so that it is destroyed after it: coroutines still suspended at
    // shutdown go with ioc_, and a coroutine lambda uses captures stored in script_.
    Script script_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::vector<std::string> texts_;
};

struct Row {
    std::uint64_t position;
    double price;
    std::uint64_t size;
};

// A "snapshot" envelope; rows in the array form [position, side, price, size, exchange].
inline std::vector<std::uint8_t> snapshot_envelope(std::uint64_t seq, const std::vector<Row>& bids,
                                                   const std::vector<Row>& asks) {
    Pack p;
    // The map announces five pairs, so exactly five must follow: seq, type, symbol, bids and asks.
    p.map(5).str("seq").uint(seq).str("type").str("snapshot").str("symbol").str("ABAT");
    for (const auto* side : {&bids, &asks}) {
        p.str(side == &bids ? "bids" : "asks").array(side->size());
        for (const auto& r : *side) {
            // A bid Row{1, 10.5, 300} becomes [1, "bid", 10.5, 300, "EDGX"].
            p.array(5).uint(r.position).str(side == &bids ? "bid" : "ask").f64(r.price).uint(r.size).str("EDGX");
        }
    }
    return p.bytes();
}

}  // namespace quandrel::test
