// The simulator's QUIC endpoint: the relay's Level II feed over QUIC (ALPN "velmora-l2").
//
// Per connection: the client opens a bidirectional control stream and writes the auth line; the
// endpoint answers with one reply line (a quoted ok, or a refusal), reads the subscribe line and
// then serves the same market as the WebSocket endpoint: contract_info and the snapshot on
// one-message unidirectional streams (4-byte big-endian length, then the envelope), depth, trade
// and rt_volume as datagrams, or every message on its own stream with --all-reliable. The
// WebSocket endpoint's fault flags apply here too, plus the QUIC-only ones (see Options).
//
// Everything runs on one thread (the simulator's io_context), so nothing here is locked.
#pragma once

#include "options.hpp"
#include "result.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <map>
#include <memory>

namespace quandrel::sim {

class QuicSession;

class QuicServer {
public:
    QuicServer(boost::asio::io_context& ioc, std::shared_ptr<const Options> options);
    ~QuicServer();
    QuicServer(const QuicServer&) = delete;
    QuicServer& operator=(const QuicServer&) = delete;

    // Binds the UDP socket to options.quic (port 0: any free port).
    [[nodiscard]] Result<boost::asio::ip::udp::endpoint> listen();
    void start();
    // Closes every connection (application error 0, "server shutting down") and the socket.
    void shutdown();

private:
    void read_more();
    void on_readable();
    void on_packet(const boost::asio::ip::udp::endpoint& from, const std::uint8_t* data, std::size_t len);

    boost::asio::io_context& ioc_;
    std::shared_ptr<const Options> options_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint local_;
    std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<QuicSession>> sessions_;
    bool stopping_ = false;
};

}  // namespace quandrel::sim
