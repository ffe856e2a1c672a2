#include "quic/client.hpp"

#include <boost/asio/post.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <vector>

namespace quandrel::quic {

namespace {

constexpr std::size_t batch = 32;         // datagrams per recvmmsg call
constexpr std::size_t slot_size = 65536;  // the largest UDP payload
constexpr int batches_per_turn = 16;      // then let the connection's reader run

}  // namespace

Client::Client(boost::asio::any_io_executor ex)
    : socket_(std::make_shared<boost::asio::ip::udp::socket>(std::move(ex))) {}

Client::~Client() {
    if (conn_) {
        conn_->close(0, "");
        conn_->abandon();
    }
    boost::system::error_code ignored;
    socket_->close(ignored);
}

Result<std::shared_ptr<Client>> Client::start(boost::asio::any_io_executor ex,
                                              const boost::asio::ip::udp::endpoint& remote, const ClientTls& tls,
                                              const TransportSettings& settings) {
    using R = Result<std::shared_ptr<Client>>;
    std::shared_ptr<Client> c(new Client(ex));
    boost::system::error_code ec;
    const auto protocol = remote.protocol();
    c->socket_->open(protocol, ec);
    if (ec) return R::failure(ec.message());
    // The wildcard address of the relay's family, ephemeral port.
    const boost::asio::ip::udp::endpoint local_any(
        protocol == boost::asio::ip::udp::v4() ? boost::asio::ip::address(boost::asio::ip::address_v4::any())
                                               : boost::asio::ip::address(boost::asio::ip::address_v6::any()),
        0);
    c->socket_->bind(local_any, ec);
    if (ec) return R::failure(ec.message());
    c->socket_->set_option(boost::asio::socket_base::receive_buffer_size(client_receive_buffer_bytes), ec);
    ec.clear();  // a smaller buffer still works
    // Connecting fixes the local address the kernel picks and filters other senders.
    c->socket_->connect(remote, ec);
    if (ec) return R::failure(ec.message());
    const auto local = c->socket_->local_endpoint(ec);
    if (ec) return R::failure(ec.message());

    auto conn = Connection::client(
        ex, local, remote, tls, settings, [socket = c->socket_](std::span<const std::uint8_t> packet) {
            if (!socket->is_open()) return;
            boost::system::error_code ignored;
            (void)socket->send(boost::asio::buffer(packet.data(), packet.size()), 0, ignored);
        });
    if (!conn) return R::failure(conn.error());
    c->conn_ = std::move(conn.value());
    c->conn_->flush();  // the first Initial packet
    c->read_more();
    return c;
}

void Client::read_more() {
    socket_->async_wait(boost::asio::socket_base::wait_read,
                        [weak = weak_from_this()](const boost::system::error_code& ec) {
                            if (ec) return;
                            if (auto self = weak.lock()) self->on_readable();
                        });
}

void Client::on_readable() {
    if (!conn_ || conn_->closed()) return;
    static thread_local std::vector<std::uint8_t> storage(batch * slot_size);
    std::array<mmsghdr, batch> msgs{};
    std::array<iovec, batch> iov{};
    std::array<std::span<const std::uint8_t>, batch> packets;
    bool drained = false;
    for (int turn = 0; turn < batches_per_turn && !drained; ++turn) {
        for (std::size_t i = 0; i < batch; ++i) {
            iov[i] = {storage.data() + i * slot_size, slot_size};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(socket_->native_handle(), msgs.data(), batch, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            // Nothing left to read (EAGAIN), or the socket's pending error, which this call has
            // taken: ECONNREFUSED after an ICMP port-unreachable when nobody listens. Such errors
            // are left to the handshake and idle timers, as on a lossy network. Either way the
            // next thing to do is to wait for readiness: a datagram queued behind the error keeps
            // the socket readable.
            drained = true;
            break;
        }
        for (int i = 0; i < n; ++i) {
            packets[static_cast<std::size_t>(i)] = {storage.data() + static_cast<std::size_t>(i) * slot_size,
                                                    msgs[static_cast<std::size_t>(i)].msg_len};
        }
        conn_->on_packets(std::span(packets.data(), static_cast<std::size_t>(n)));
        if (conn_->closed()) return;
        drained = static_cast<std::size_t>(n) < batch;
    }
    if (drained) {
        read_more();
    } else {
        // Still more queued: come back after the work waiting on this executor.
        boost::asio::post(socket_->get_executor(), [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->on_readable();
        });
    }
}

}  // namespace quandrel::quic
