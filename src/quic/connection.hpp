// One QUIC connection (ngtcp2 + GnuTLS), client or server side, driven on an Asio strand.
//
// The connection owns its ngtcp2 state, its TLS session and a timer armed from the
// connection's expiry. Packets come in through `on_packets` (from whoever owns the UDP socket:
// quic::Client for a client, the relay simulator's server for a server) and go out through the
// `PacketSender` given at creation. Everything it does happens on one executor (a strand): the
// owner must call every member from that executor, and waits resume on it.
//
// What the application sees:
// - datagrams, buffered up to a byte limit; to make room the oldest are dropped;
// - streams opened by the peer in one direction (accepted in order, read, then released: the
//   peer gets its stream credit back only when the application releases the stream, so at most
//   `max_streams_uni` of them are ever buffered);
// - streams the application opens (a bidirectional control stream, or, on the server,
//   one-message unidirectional streams) and writes to;
// - the first error that ended the connection, as one line of text.
#pragma once

#include "result.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gnutls/gnutls.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace quandrel::quic {

// What this side announces to the peer, and its own limits.
struct TransportSettings {
    std::chrono::milliseconds idle_timeout{30'000};
    std::chrono::milliseconds handshake_timeout{30'000};
    // A PING after this long without packets (ngtcp2's keep-alive); 0: none.
    std::chrono::milliseconds keep_alive{0};
    std::uint64_t max_streams_bidi = 100;
    std::uint64_t max_streams_uni = 100;
    std::uint64_t max_stream_data = 1'250'000;
    std::uint64_t max_data = (std::uint64_t{1} << 62) - 1;
    std::size_t datagram_buffer_bytes = 1'250'000;
};

struct ClientTls {
    std::string alpn;         // the one protocol offered; the handshake fails unless it is chosen
    std::string server_name;  // DNS name (sent as SNI) or IP address text (no SNI); verified
    std::string ca_file;      // PEM bundle to trust instead of the system store ("" = system)
};

struct ServerTls {
    std::string alpn;
    std::string cert_file;  // PEM chain
    std::string key_file;   // PEM private key
};

// Monotonic time in ngtcp2's unit (nanoseconds), on std::chrono::steady_clock.
[[nodiscard]] ngtcp2_tstamp now_ts() noexcept;

using PacketSender = std::function<void(std::span<const std::uint8_t> packet)>;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // A client connection to `remote` from `local`; the handshake starts at the first flush.
    [[nodiscard]] static Result<std::shared_ptr<Connection>> client(
        boost::asio::any_io_executor ex, const boost::asio::ip::udp::endpoint& local,
        const boost::asio::ip::udp::endpoint& remote, const ClientTls& tls,
        const TransportSettings& settings, PacketSender send);

    // A server connection for the client whose first Initial packet is `first_packet`.
    [[nodiscard]] static Result<std::shared_ptr<Connection>> server(
        boost::asio::any_io_executor ex, const boost::asio::ip::udp::endpoint& local,
        const boost::asio::ip::udp::endpoint& remote, std::span<const std::uint8_t> first_packet,
        const ServerTls& tls, const TransportSettings& settings, PacketSender send);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Feeds received UDP payloads, then sends whatever became due.
    void on_packets(std::span<const std::span<const std::uint8_t>> packets);
    void on_packet(std::span<const std::uint8_t> packet);

    // Sends what can be sent now (handshake, acknowledgements, queued data) and re-arms the timer.
    void flush();
    // Queues one flush on the executor (coalesced): for credit handed back to the peer while no
    // packet is due, which would otherwise only go out with the next packet or timer.
    void post_flush();

    // Waits until something may have changed: data arrived, the handshake ended, the
    // connection closed, send room appeared. Spurious wake-ups are possible; check and wait again.
    // Returns at once on a closed connection.
    boost::asio::awaitable<void> wait_event();

    [[nodiscard]] bool handshake_completed() const noexcept { return handshake_done_; }
    [[nodiscard]] bool closed() const noexcept { return closed_; }
    // When the last packet from the peer was taken (now_ts(); the start of the connection
    // before the first). `mark`, when set, receives the same time with each packet, for readers
    // on other threads; it must outlive the connection.
    [[nodiscard]] ngtcp2_tstamp last_received() const noexcept { return last_received_; }
    void set_receive_mark(std::atomic<std::int64_t>* mark) noexcept { receive_mark_ = mark; }
    // Why the connection ended (empty while open).
    [[nodiscard]] const std::string& error() const noexcept { return error_; }
    [[nodiscard]] const boost::asio::ip::udp::endpoint& remote() const noexcept { return remote_; }

    // Closes with an application error code and reason (sends CONNECTION_CLOSE once).
    void close(std::uint64_t app_error_code, std::string_view reason);
    // Stops everything without telling the peer (the timer, the notifications); idempotent.
    void abandon();

    // The peer's CONNECTION_CLOSE, when the peer closed the connection.
    struct PeerClose {
        bool application = false;
        std::uint64_t code = 0;
        std::string reason;
    };
    [[nodiscard]] const std::optional<PeerClose>& peer_close() const noexcept { return peer_close_; }

    // ---- datagrams
    [[nodiscard]] bool try_take_datagram(std::vector<std::uint8_t>& out);
    [[nodiscard]] std::size_t datagrams_dropped() const noexcept { return datagrams_dropped_; }
    // Queues a datagram for sending (server side). False once the peer cannot take datagrams.
    bool queue_datagram(std::vector<std::uint8_t> payload);
    [[nodiscard]] std::size_t queued_datagrams() const noexcept { return out_datagrams_.size(); }

    // ---- streams opened by the peer (one direction)
    [[nodiscard]] std::optional<std::int64_t> try_accept_uni();
    // Bidirectional streams opened by the peer (the relay's side of the control stream).
    [[nodiscard]] std::optional<std::int64_t> try_accept_bidi();
    // Releases an accepted stream: the rest of its data is not wanted, and the peer gets the
    // stream credit back.
    void release_stream(std::int64_t id);

    // ---- reading (accepted streams and the bidirectional stream)
    enum class ReadState {
        ready,
        pending,
        failed
    };
    // Moves exactly out.size() bytes into `out` when that many are buffered (ready); pending
    // while they may still come; failed (with `why`) when they never will.
    ReadState try_read_exact(std::int64_t id, std::span<std::uint8_t> out, std::string& why);

    // ---- streams opened here
    [[nodiscard]] Result<std::int64_t> open_bidi_stream();
    // Opens a unidirectional stream carrying `data`, then its end. Fails when no stream
    // credit is left (see uni_streams_left).
    [[nodiscard]] Result<std::int64_t> send_uni_stream(std::vector<std::uint8_t> data);
    [[nodiscard]] std::uint64_t uni_streams_left() const;
    // Queues bytes on a stream opened here; they are sent as flow control allows.
    [[nodiscard]] Status queue_stream_data(std::int64_t id, std::span<const std::uint8_t> data);
    // True when every byte queued on `id` has been handed to the transport.
    [[nodiscard]] bool stream_data_sent(std::int64_t id) const;

    // Bytes held for streams and datagrams (for memory checks and tests).
    [[nodiscard]] std::size_t open_streams() const noexcept { return streams_.size(); }
    // Unidirectional streams opened here that the peer has not yet acknowledged in full.
    [[nodiscard]] std::size_t unacknowledged_uni_streams() const noexcept;

private:
    struct Stream {
        std::deque<std::uint8_t> rx;  // received, not yet read
        std::uint64_t consumed = 0;   // read by the application
        bool fin = false;             // the peer's end of the stream has been received
        bool reset = false;
        std::uint64_t reset_code = 0;
        bool accepted = false;  // handed to the application (peer-opened streams)
        // send side (streams opened here)
        std::vector<std::uint8_t> tx;  // queued, kept until the stream is closed
        std::size_t tx_sent = 0;
        bool tx_fin = false;
        bool tx_fin_sent = false;
        bool tx_blocked = false;
    };

    Connection(boost::asio::any_io_executor ex, bool is_server, const TransportSettings& settings,
               PacketSender send);
    Status init_session(const std::string& alpn);
    Status init_tls_client(const ClientTls& tls);
    Status init_tls_server(const ServerTls& tls);
    Status init_conn(const boost::asio::ip::udp::endpoint& local, const boost::asio::ip::udp::endpoint& remote,
                     const ngtcp2_pkt_hd* client_initial);
    void set_path(const boost::asio::ip::udp::endpoint& local, const boost::asio::ip::udp::endpoint& remote);
    static ngtcp2_callbacks callbacks(bool is_server);

    void fail(int liberr);
    void fail_with(std::string text);
    void mark_closed(std::string text);
    void notify();
    void arm_timer();
    void on_timer();
    [[nodiscard]] std::string crypto_error_text(int liberr) const;
    void take_peer_close();
    bool send_packet(const std::uint8_t* data, std::size_t len);

    // ngtcp2 callbacks
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
    static int on_handshake_completed(ngtcp2_conn*, void* user);
    static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                   const std::uint8_t* data, std::size_t len, void* user, void* stream_user);
    static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
    static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                               void* user, void* stream_user);
    static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code,
                               void* user, void* stream_user);
    static int on_recv_datagram(ngtcp2_conn*, std::uint32_t flags, const std::uint8_t* data, std::size_t len,
                                void* user);
    static int on_extend_max_streams(ngtcp2_conn*, std::uint64_t max_streams, void* user);
    static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t max_data, void* user,
                                         void* stream_user);
    static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx);
    static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                        void* user);

    boost::asio::any_io_executor ex_;
    bool is_server_;
    TransportSettings settings_;
    PacketSender send_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t cred_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    std::string alpn_;
    std::string verify_name_;  // the name the peer's certificate is checked against
    ngtcp2_path_storage path_{};
    boost::asio::ip::udp::endpoint remote_;
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer notify_;
    int waiting_ = 0;

    bool handshake_done_ = false;
    bool flush_posted_ = false;  // a flush is queued on the executor
    bool timer_armed_ = false;   // a wait on timer_ is outstanding
    bool closed_ = false;
    bool abandoned_ = false;
    std::string error_;
    std::string callback_error_;
    std::optional<PeerClose> peer_close_;
    ngtcp2_tstamp last_received_ = now_ts();
    std::atomic<std::int64_t>* receive_mark_ = nullptr;

    std::deque<std::vector<std::uint8_t>> datagrams_;
    std::size_t datagram_bytes_ = 0;
    std::size_t datagrams_dropped_ = 0;
    std::deque<std::vector<std::uint8_t>> out_datagrams_;

    std::unordered_map<std::int64_t, Stream> streams_;
    std::deque<std::int64_t> incoming_uni_;
    std::deque<std::int64_t> incoming_bidi_;
    std::vector<std::int64_t> sending_;  // streams opened here with data still to send
};


}  // namespace quandrel::quic
