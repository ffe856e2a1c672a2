// The simulator's WebSocket listener: reads each HTTP upgrade request, checks the path and the
// API key, completes the handshake with Beast and hands the connection to a WsSession.
#pragma once

#include "options.hpp"
#include "result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quandrel::sim {

class WsSession;

// The value of `name` in a request target's query, percent-decoded; absent when the target
// has no such parameter or its value is not validly encoded. A "+" stays a "+".
[[nodiscard]] std::optional<std::string> query_value(std::string_view target, std::string_view name);

// Splits "HOST:PORT" or "[V6]:PORT".
[[nodiscard]] Result<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text);

class Server {
public:
    Server(boost::asio::io_context& ioc, std::shared_ptr<const Options> options);

    // Binds and listens; returns the bound address.
    [[nodiscard]] Result<boost::asio::ip::tcp::endpoint> listen();
    void start();
    // Stops accepting and closes every connection with a Close frame; connections that have
    // not finished their closing handshake within a few seconds are cut.
    void shutdown();

private:
    struct Registry {
        std::unordered_map<std::uint64_t, std::weak_ptr<WsSession>> sessions;
        std::uint64_t next_id = 0;
        bool shutting_down = false;
        std::unique_ptr<boost::asio::steady_timer> deadline;
    };

    static std::vector<std::shared_ptr<WsSession>> live_sessions(const Registry& r);
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> handle(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& ioc_;
    std::shared_ptr<const Options> options_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<Registry> registry_;
};

}  // namespace quandrel::sim
