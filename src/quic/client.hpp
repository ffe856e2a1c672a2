// A QUIC client endpoint: one UDP socket of its own and one connection over it.
//
// `Client::start` binds the socket to the wildcard address of the remote's family (an IPv4
// socket cannot reach an IPv6 relay), starts the handshake and the packet reader; the caller
// waits on the connection for the handshake. All members are called on the executor the
// client was started on (a strand). Dropping the last reference to the client closes the
// connection with application error 0 (when still open) and the socket.
#pragma once

#include "quic/connection.hpp"
#include "result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>

namespace quandrel::quic {

// The receive buffer asked of the kernel, so that a burst is not lost before it is read.
inline constexpr int client_receive_buffer_bytes = 4 * 1024 * 1024;

class Client : public std::enable_shared_from_this<Client> {
public:
    [[nodiscard]] static Result<std::shared_ptr<Client>> start(boost::asio::any_io_executor ex,
                                                               const boost::asio::ip::udp::endpoint& remote,
                                                               const ClientTls& tls,
                                                               const TransportSettings& settings);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    [[nodiscard]] Connection& connection() noexcept { return *conn_; }
    [[nodiscard]] const std::shared_ptr<Connection>& connection_ptr() const noexcept { return conn_; }

private:
    explicit Client(boost::asio::any_io_executor ex);
    void read_more();
    void on_readable();

    // Shared with the connection's packet sender, which may outlive this object briefly.
    std::shared_ptr<boost::asio::ip::udp::socket> socket_;
    std::shared_ptr<Connection> conn_;
};

}  // namespace quandrel::quic
