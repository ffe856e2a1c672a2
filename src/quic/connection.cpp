/*
 * Runs one QUIC connection by joining ngtcp2, GnuTLS and a caller-supplied packet sender. Received
 * packets go into ngtcp2, which calls the static callbacks; these fill the stream and datagram
 * queues and wake waiting coroutines, which then take data with the try_ methods. Outgoing data is
 * only queued by the send and queue methods, and flush turns it into packets and arms the timer
 * that drives retransmission and timeouts. Setup has a fixed order: credentials, TLS session, then
 * the ngtcp2 connection that uses the session. Once closed_ is set, nothing more is read from or
 * written to the network, but bytes already received stay readable.
 */
#include "quic/connection.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace quandrel::quic {

namespace {

// QUIC runs on TLS 1.3 only, so every other version is removed. The middlebox compatibility mode
// of TLS 1.3 is for TCP and is not allowed in QUIC, hence the last flag.
constexpr const char* tls_priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
constexpr std::size_t max_packet = 65536;
// The most packets one flush writes before it yields to other work on the executor.
constexpr int packets_per_flush = 64;
// Must stay between 8 and 20: a client's first destination ID needs at least 8 bytes, and
// ngtcp2_cid has room for 20.
constexpr std::size_t cid_length = 18;

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(host, ec);
    return !ec;
}

void random_bytes(std::uint8_t* dest, std::size_t len) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) {
        throw std::runtime_error("random number generator failed");
    }
}

ngtcp2_cid random_cid() {
    ngtcp2_cid cid{};
    cid.datalen = cid_length;
    random_bytes(cid.data, cid.datalen);
    return cid;
}

// The two low bits of a stream ID tell its kind: 0x2 marks a unidirectional stream and 0x1 one
// opened by the server. ID 6 (binary 110) is thus unidirectional and opened by the client, ID 3
// (binary 11) unidirectional and opened by the server.
bool stream_is_bidi(std::int64_t id) { return (id & 0x2) == 0; }
bool stream_is_server_initiated(std::int64_t id) { return (id & 0x1) != 0; }

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

}  // namespace

// Every timestamp given to ngtcp2 must come from this clock. arm_timer turns ngtcp2's expiry
// straight back into a steady_clock time point, so another clock here would make the timer fire at
// the wrong moment.
ngtcp2_tstamp now_ts() noexcept {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// notify_ is a timer that never expires: waiting on it means waiting for notify to cancel it.
Connection::Connection(boost::asio::any_io_executor ex, bool is_server, const TransportSettings& settings,
                       PacketSender send)
    : ex_(std::move(ex)),
      is_server_(is_server),
      settings_(settings),
      send_(std::move(send)),
      timer_(ex_),
      notify_(ex_, boost::asio::steady_timer::time_point::max()) {
    // GnuTLS hooks receive only the session, and find the connection through the pointer to
    // conn_ref_ that init_session stores there. The reference holds `this`, so the object must
    // stay at one address for its whole life.
    conn_ref_.get_conn = &Connection::get_conn;
    conn_ref_.user_data = this;
}

// Setup can stop halfway, so each handle is checked. The session goes before the credentials
// because GnuTLS keeps a pointer to them instead of a copy.
Connection::~Connection() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

// Reads conn_ at the time of the call, which lets the TLS session be built while conn_ is still
// null.
ngtcp2_conn* Connection::get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Connection*>(ref->user_data)->conn_;
}

// The path storage takes copies of both addresses, so the endpoints passed in may be temporaries.
// Every later read and write uses this one path.
void Connection::set_path(const boost::asio::ip::udp::endpoint& local, const boost::asio::ip::udp::endpoint& remote) {
    ngtcp2_path_storage_init(&path_, local.data(), static_cast<ngtcp2_socklen>(local.size()), remote.data(),
                             static_cast<ngtcp2_socklen>(remote.size()), nullptr);
    remote_ = remote;
}

// The ngtcp2_crypto functions do the TLS and packet protection work; the on_ methods connect
// streams, datagrams and events to this class. Each on_ method gets the Connection back from the
// user pointer that init_conn passes last.
ngtcp2_callbacks Connection::callbacks(bool is_server) {
    ngtcp2_callbacks cb{};
    // The two sides start differently: a server derives its first keys from the client's Initial,
    // while a client makes its own and must also be able to start again after a Retry packet.
    if (is_server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = &Connection::on_rand;
    cb.get_new_connection_id = &Connection::on_get_new_connection_id;
    cb.handshake_completed = &Connection::on_handshake_completed;
    cb.recv_stream_data = &Connection::on_recv_stream_data;
    cb.stream_open = &Connection::on_stream_open;
    cb.stream_close = &Connection::on_stream_close;
    cb.stream_reset = &Connection::on_stream_reset;
    cb.recv_datagram = &Connection::on_recv_datagram;
    cb.extend_max_local_streams_bidi = &Connection::on_extend_max_streams;
    cb.extend_max_local_streams_uni = &Connection::on_extend_max_streams;
    cb.extend_max_stream_data = &Connection::on_extend_max_stream_data;
    return cb;
}

namespace {

void fill_params(ngtcp2_transport_params& p, const TransportSettings& s) {
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_bidi = s.max_streams_bidi;
    p.initial_max_streams_uni = s.max_streams_uni;
    p.initial_max_stream_data_bidi_local = s.max_stream_data;
    p.initial_max_stream_data_bidi_remote = s.max_stream_data;
    p.initial_max_stream_data_uni = s.max_stream_data;
    p.initial_max_data = s.max_data;
    // The count is taken as milliseconds and ngtcp2 wants nanoseconds: 30000 becomes 30000 *
    // 1000000 = 30000000000.
    p.max_idle_timeout = static_cast<ngtcp2_duration>(s.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    // The default of 0 would tell the peer that datagram frames are not accepted at all.
    p.max_datagram_frame_size = 65535;
}

void fill_settings(ngtcp2_settings& st, const TransportSettings& s) {
    ngtcp2_settings_default(&st);
    // The starting point for ngtcp2's timing; it has to be on the same clock as the timestamps of
    // later calls.
    st.initial_ts = now_ts();
    st.handshake_timeout = static_cast<ngtcp2_duration>(s.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
    // Fixed receive windows: the announced values are the values.
    st.max_window = 0;
    st.max_stream_window = 0;
}

}  // namespace

// The TLS session over the credentials in cred_: the side's QUIC configuration, the protocol
// priorities and the one ALPN protocol, mandatory.
Status Connection::init_session(const std::string& alpn) {
    // QUIC has no EndOfEarlyData message, so with early data enabled GnuTLS must also be told to
    // leave that message out.
    int rv = gnutls_init(&session_, (is_server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA |
                                        GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv != 0) return Status::failure(gnutls_text(rv));
    if ((rv = gnutls_priority_set_direct(session_, tls_priority, nullptr)) != 0) return Status::failure(gnutls_text(rv));
    // Installs the hooks that hand handshake messages and traffic secrets to ngtcp2 instead of a
    // TLS record layer.
    rv = is_server_ ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                    : ngtcp2_crypto_gnutls_configure_client_session(session_);
    if (rv != 0) return Status::failure("cannot configure the TLS session for QUIC");
    gnutls_session_set_ptr(session_, &conn_ref_);
    if ((rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_)) != 0) {
        return Status::failure(gnutls_text(rv));
    }
    // Kept as a member because on_handshake_completed compares the protocol finally chosen with
    // it.
    alpn_ = alpn;
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn_.data()), static_cast<unsigned>(alpn_.size())};
    if ((rv = gnutls_alpn_set_protocols(session_, &proto, 1, GNUTLS_ALPN_MANDATORY)) != 0) {
        return Status::failure(gnutls_text(rv));
    }
    return {};
}

// Trust is loaded before init_session, which attaches cred_ to the session. The server name can
// only be set after it, once a session exists.
Status Connection::init_tls_client(const ClientTls& tls) {
    int rv = gnutls_certificate_allocate_credentials(&cred_);
    if (rv != 0) return Status::failure(gnutls_text(rv));
    if (tls.ca_file.empty()) {
        // The trust loaders return the number of certificates loaded, so only a negative value is
        // an error code.
        rv = gnutls_certificate_set_x509_system_trust(cred_);
        if (rv < 0) return Status::failure("cannot load the system's trusted certificates: " + gnutls_text(rv));
    } else {
        rv = gnutls_certificate_set_x509_trust_file(cred_, tls.ca_file.c_str(), GNUTLS_X509_FMT_PEM);
        if (rv < 0) {
            return Status::failure(fmt::format("cannot load trusted certificates from {}: {}", tls.ca_file,
                                               gnutls_text(rv)));
        }
        // A readable file that holds no certificate gives 0. It is refused here, with the file
        // named, since no server could be verified against an empty list.
        if (rv == 0) return Status::failure(fmt::format("no certificates in {}", tls.ca_file));
    }
    if (auto st = init_session(tls.alpn); !st) return st;
    // No SNI for an address literal (RFC 6066); the address is still checked against the
    // certificate's IP entries.
    if (!is_ip_literal(tls.server_name)) {
        rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, tls.server_name.data(), tls.server_name.size());
        if (rv != 0) return Status::failure(gnutls_text(rv));
    }
    // GnuTLS keeps the pointer, not the text: the name must live as long as the session.
    verify_name_ = tls.server_name;
    // Makes GnuTLS check the certificate chain and the name during the handshake itself, so a
    // mismatch ends the handshake and reaches fail as a crypto error.
    gnutls_session_set_verify_cert(session_, verify_name_.c_str(), 0);
    return {};
}

// The certificate and key are both read as PEM. Only a negative result counts as failure.
Status Connection::init_tls_server(const ServerTls& tls) {
    int rv = gnutls_certificate_allocate_credentials(&cred_);
    if (rv != 0) return Status::failure(gnutls_text(rv));
    rv = gnutls_certificate_set_x509_key_file(cred_, tls.cert_file.c_str(), tls.key_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0) return Status::failure("cannot load the certificate and key: " + gnutls_text(rv));
    return init_session(tls.alpn);
}

// The ngtcp2 connection over the TLS session set up already, with the same settings, transport
// parameters and callbacks on both sides. A server connection answers the client whose first
// Initial packet has the header `client_initial`: it takes the client's version and connection
// ID, and names the ID the client first addressed. A client (nullptr) picks both IDs itself.
Status Connection::init_conn(const boost::asio::ip::udp::endpoint& local,
                             const boost::asio::ip::udp::endpoint& remote, const ngtcp2_pkt_hd* client_initial) {
    set_path(local, remote);
    // The ID this side chooses for itself; the peer puts it in the packets it sends here.
    const ngtcp2_cid scid = random_cid();
    ngtcp2_settings st;
    fill_settings(st, settings_);
    ngtcp2_transport_params params;
    fill_params(params, settings_);
    // The callbacks, settings and parameters can be locals because ngtcp2 copies them while
    // creating the connection.
    const ngtcp2_callbacks cb = callbacks(is_server_);
    int rv = 0;
    if (client_initial) {
        // The client compares this value with the destination ID it first used and gives up the
        // handshake if they differ.
        params.original_dcid = client_initial->dcid;
        // The roles swap: the client's source ID becomes the destination of this side's packets.
        // The last argument, `this`, is the user pointer of every callback.
        rv = ngtcp2_conn_server_new(&conn_, &client_initial->scid, &scid, &path_.path, client_initial->version, &cb,
                                    &st, &params, nullptr, this);
    } else {
        const ngtcp2_cid dcid = random_cid();
        rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &cb, &st, &params,
                                    nullptr, this);
    }
    if (rv != 0) return Status::failure(ngtcp2_strerror(rv));
    // Must come before the first packet is read or written, since the crypto callbacks take the
    // session from the connection.
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    // Zero or a negative interval leaves keep-alive off, and an unused connection then ends by the
    // idle timeout.
    if (settings_.keep_alive.count() > 0) {
        ngtcp2_conn_set_keep_alive_timeout(
            conn_, static_cast<ngtcp2_duration>(settings_.keep_alive.count()) * NGTCP2_MILLISECONDS);
    }
    return {};
}

// Builds the connection but sends nothing: the first Initial packet leaves with the first flush.
// If a step fails, dropping the pointer frees whatever was already set up.
Result<std::shared_ptr<Connection>> Connection::client(boost::asio::any_io_executor ex,
                                                       const boost::asio::ip::udp::endpoint& local,
                                                       const boost::asio::ip::udp::endpoint& remote,
                                                       const ClientTls& tls, const TransportSettings& settings,
                                                       PacketSender send) {
    std::shared_ptr<Connection> c(new Connection(std::move(ex), false, settings, std::move(send)));
    Status st = c->init_tls_client(tls);
    if (st) st = c->init_conn(local, remote, nullptr);
    if (!st) return Result<std::shared_ptr<Connection>>::failure(st.error());
    return c;
}

Result<std::shared_ptr<Connection>> Connection::server(boost::asio::any_io_executor ex,
                                                       const boost::asio::ip::udp::endpoint& local,
                                                       const boost::asio::ip::udp::endpoint& remote,
                                                       std::span<const std::uint8_t> first_packet,
                                                       const ServerTls& tls, const TransportSettings& settings,
                                                       PacketSender send) {
    ngtcp2_pkt_hd hd;
    // Checked before any TLS state is created, so a stray datagram costs only a header parse.
    if (ngtcp2_accept(&hd, first_packet.data(), first_packet.size()) != 0) {
        return Result<std::shared_ptr<Connection>>::failure("not a QUIC Initial packet");
    }
    std::shared_ptr<Connection> c(new Connection(std::move(ex), true, settings, std::move(send)));
    Status st = c->init_tls_server(tls);
    if (st) st = c->init_conn(local, remote, &hd);
    if (!st) return Result<std::shared_ptr<Connection>>::failure(st.error());
    // Reads the client's Initial again, this time with keys, and flushes the answer. It has to run
    // after the shared pointer exists because flush uses weak_from_this. An error in the packet
    // closes the connection, which is returned all the same, so a successful result can hold a
    // closed connection.
    c->on_packet(first_packet);
    return c;
}

// ---------------------------------------------------------------- packet input and output

void Connection::on_packet(std::span<const std::uint8_t> packet) {
    const std::span<const std::uint8_t> one[] = {packet};
    on_packets(one);
}

// Handles a burst with one timestamp and one flush, so that the replies and acknowledgements for
// all of it go out together. ngtcp2 runs the on_ callbacks inside the read call.
void Connection::on_packets(std::span<const std::span<const std::uint8_t>> packets) {
    if (closed_ || !conn_) return;
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = now_ts();
    bool taken = false;
    for (const auto& p : packets) {
        const int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, &pi, p.data(), p.size(), ts);
        if (rv != 0) {
            // A packet to be discarded does not harm the connection: of three packets with a bad
            // second one, the first and third are still read. Any other error closes the
            // connection and leaves the rest of the burst unread.
            if (rv == NGTCP2_ERR_DISCARD_PKT) continue;
            fail(rv);
            return;
        }
        taken = true;
    }
    // Only accepted packets count as a sign of life from the peer; discarded ones do not move the
    // mark. Relaxed order is enough because the mark publishes no other data.
    if (taken) {
        last_received_ = ts;
        if (receive_mark_) receive_mark_->store(static_cast<std::int64_t>(ts), std::memory_order_relaxed);
    }
    flush();
}

// The bytes lie in a buffer that the next packet overwrites, so the sender must have sent or
// copied them by the time it returns.
bool Connection::send_packet(const std::uint8_t* data, std::size_t len) {
    send_(std::span<const std::uint8_t>(data, len));
    return true;
}

// Writes up to packets_per_flush packets: queued datagrams first, then stream data in queue order,
// then whatever ngtcp2 itself has due, such as acknowledgements. The MORE flags let several pieces
// share a packet, so a pass through the loop may add to a packet without finishing it.
void Connection::flush() {
    if (closed_ || !conn_) return;
    // Shared by all connections flushed on this thread. A sender that called flush from within
    // send_ would overwrite the packet being sent.
    static thread_local std::array<std::uint8_t, max_packet> buf;
    const ngtcp2_tstamp ts = now_ts();
    const std::size_t buflen = std::min(max_packet, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
    ngtcp2_pkt_info pi{};
    int sent = 0;
    std::size_t next_stream = 0;
    while (sent < packets_per_flush) {
        ngtcp2_ssize nwrite = 0;
        if (!out_datagrams_.empty()) {
            int accepted = 0;
            auto& d = out_datagrams_.front();
            ngtcp2_vec v{d.data(), d.size()};
            nwrite = ngtcp2_conn_writev_datagram(conn_, &path_.path, &pi, buf.data(), buflen, &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
            // Independent of nwrite: a packet filled by earlier data can be finished without
            // taking this datagram, which then stays at the front for the next pass.
            if (accepted) out_datagrams_.pop_front();
            // The datagram is in the buffer and there is room left. The unfinished packet must be
            // continued with the same buffer, so the loop goes round without sending.
            if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
            if (nwrite < 0) {
                fail(static_cast<int>(nwrite));
                return;
            }
            if (nwrite == 0) break;  // congestion or pacing: the timer or the next ACK resumes
            send_packet(buf.data(), static_cast<std::size_t>(nwrite));
            ++sent;
            continue;
        }
        // Streams opened here with data left to send, in the order they were queued.
        Stream* st = nullptr;
        std::int64_t id = -1;
        while (next_stream < sending_.size()) {
            auto it = streams_.find(sending_[next_stream]);
            // An ID leaves the queue when its stream is gone, or when all bytes are sent and no
            // FIN is still owed. A stream with no data but an unsent FIN therefore stays.
            if (it == streams_.end() || (it->second.tx_sent == it->second.tx.size() &&
                                         (!it->second.tx_fin || it->second.tx_fin_sent))) {
                sending_.erase(sending_.begin() + static_cast<std::ptrdiff_t>(next_stream));
                continue;
            }
            // Blocked streams keep their place in the queue and are only stepped over, so one
            // stream without credit does not hold up those behind it.
            if (it->second.tx_blocked) {
                ++next_stream;
                continue;
            }
            st = &it->second;
            id = it->first;
            break;
        }
        // Stays at -1 when ngtcp2 takes nothing from the stream. 0 is a real result: an empty
        // stream whose FIN was written.
        ngtcp2_ssize ndatalen = -1;
        if (st) {
            ngtcp2_vec v{st->tx.data() + st->tx_sent, st->tx.size() - st->tx_sent};
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (st->tx_fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            nwrite = ngtcp2_conn_writev_stream(conn_, &path_.path, &pi, buf.data(), buflen, &ndatalen, flags, id,
                                               &v, 1, ts);
            if (ndatalen >= 0) {
                st->tx_sent += static_cast<std::size_t>(ndatalen);
                // The FIN goes out only together with the last byte. With 3000 bytes queued and
                // 1100 taken, tx_sent becomes 1100 and the FIN is still owed.
                if (st->tx_sent == st->tx.size() && st->tx_fin) st->tx_fin_sent = true;
            }
            if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
            // The peer's flow control window is used up. The stream is skipped until
            // on_extend_max_stream_data clears the mark.
            if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                st->tx_blocked = true;
                continue;
            }
            // The stream can no longer be written. Marking everything as sent, with no FIN owed,
            // makes the next pass drop it from the queue.
            if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
                st->tx_fin = false;
                st->tx_sent = st->tx.size();
                continue;
            }
        } else {
            // With no stream data left, this finishes a packet begun with a MORE flag and writes
            // pending control frames. It returns 0 when there is nothing to send or sending is not
            // allowed yet.
            nwrite = ngtcp2_conn_write_pkt(conn_, &path_.path, &pi, buf.data(), buflen, ts);
        }
        if (nwrite < 0) {
            fail(static_cast<int>(nwrite));
            return;
        }
        if (nwrite == 0) break;
        send_packet(buf.data(), static_cast<std::size_t>(nwrite));
        ++sent;
    }
    // Lets ngtcp2 work out when pacing allows the next packet. It comes before arm_timer, which
    // reads the resulting expiry.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    if (sent == packets_per_flush) {
        // More may be due: let other work on this executor run first.
        boost::asio::post(ex_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->flush();
        });
    }
    arm_timer();
    if (sent > 0) notify();  // send room may have appeared
}

// Merges requests: many small reads in one turn lead to a single flush. The weak pointer keeps a
// posted flush from prolonging the connection's life.
void Connection::post_flush() {
    if (flush_posted_ || closed_ || !conn_) return;
    flush_posted_ = true;
    boost::asio::post(ex_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            // Cleared before the flush, so that a request made from then on posts a new one.
            self->flush_posted_ = false;
            self->flush();
        }
    });
}

void Connection::arm_timer() {
    if (closed_ || !conn_) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX) {
        // Nothing due: drop the wait. The cancelled handler does not touch timer_armed_ (a
        // handler cancelled by a re-arm must not clear the newer wait's flag), so clear it here,
        // or the next expiry would be taken for already covered by this stale one.
        if (timer_armed_) {
            timer_.cancel();
            timer_armed_ = false;
        }
        return;
    }
    const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry));
    // A wait already due no later is kept: moving the timer costs a system call, and a wait that
    // fires early only finds nothing expired and arms again.
    if (timer_armed_ && timer_.expiry() <= at) return;
    // Reached when no wait is pending or the new expiry is earlier. With a wait set for 100 ms, an
    // expiry at 120 ms returns above, while one at 80 ms moves the timer here; that cancels the
    // old wait, whose handler sees an error and does nothing.
    timer_.expires_at(at);
    timer_armed_ = true;
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) {
            self->timer_armed_ = false;
            self->on_timer();
        }
    });
}

void Connection::on_timer() {
    if (closed_ || !conn_) return;
    // Handles loss detection, idle and handshake timeouts. The flush after it sends what became
    // due and arms the timer again.
    const int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
    if (rv != 0) {
        fail(rv);
        return;
    }
    flush();
}

// ---------------------------------------------------------------- closing and errors

void Connection::notify() {
    // Cancelling does not run the waiters here but queues them on the executor, so they never
    // resume inside an ngtcp2 callback. The count saves the cancel when nobody waits.
    if (waiting_ > 0) notify_.cancel();
}

// Returns after any event without saying which, so callers check their own condition in a loop. An
// event that comes while nobody waits is not remembered: check, then wait, with no suspension in
// between. `self` keeps the object alive during the wait.
boost::asio::awaitable<void> Connection::wait_event() {
    auto self = shared_from_this();
    // Closing cancels only the waits already started: one started later would never end.
    if (closed_) co_return;
    // Counted out however the wait ends: a wait cancelled before it started throws.
    struct Waiting {
        int& n;
        explicit Waiting(int& count) : n(count) { ++n; }
        ~Waiting() { --n; }
    } waiting{waiting_};
    (void)co_await notify_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// The first reason wins and later calls change nothing. conn_ is kept until the destructor,
// because callers further up the stack may still be using it.
void Connection::mark_closed(std::string text) {
    if (closed_) return;
    closed_ = true;
    error_ = std::move(text);
    timer_.cancel();
    timer_armed_ = false;
    notify();
}

void Connection::take_peer_close() {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    const ngtcp2_connection_close_error* e = &ccerr;
    PeerClose pc;
    pc.application = e->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    pc.code = e->error_code;
    // Copied because the reason bytes belong to ngtcp2.
    if (e->reason && e->reasonlen) pc.reason.assign(reinterpret_cast<const char*>(e->reason), e->reasonlen);
    peer_close_ = std::move(pc);
}

std::string Connection::crypto_error_text(int liberr) const {
    if (session_) {
        const unsigned status = gnutls_session_get_verify_cert_status(session_);
        if (status != 0) {
            gnutls_datum_t out{};
            if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
                std::string text = "certificate verification failed: ";
                text.append(reinterpret_cast<const char*>(out.data), out.size);
                // GnuTLS allocates the printed text for the caller, so it is freed once copied.
                gnutls_free(out.data);
                return text;
            }
            return "certificate verification failed";
        }
    }
    const std::uint8_t alert = conn_ ? ngtcp2_conn_get_tls_alert(conn_) : 0;
    if (alert != 0) {
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
        // An alert that GnuTLS has no name for is shown by its number.
        return fmt::format("TLS handshake failed: {}", name ? name : std::to_string(alert));
    }
    return fmt::format("TLS handshake failed: {}", ngtcp2_strerror(liberr));
}

// Turns an ngtcp2 error into the closing text. When the peer has closed already, or a timeout or
// drop ended the connection, it closes silently; for other errors it first sends a close packet.
void Connection::fail(int liberr) {
    if (closed_) return;
    switch (liberr) {
        case NGTCP2_ERR_DRAINING:
        case NGTCP2_ERR_CLOSING: {
            take_peer_close();
            if (!peer_close_) {
                mark_closed("connection closed");
            } else if (peer_close_->application) {
                mark_closed(fmt::format("closed by peer: application error {}{}{}", peer_close_->code,
                                        peer_close_->reason.empty() ? "" : ": ", peer_close_->reason));
            } else if (peer_close_->code >= 0x100 && peer_close_->code < 0x200) {
                // QUIC carries a TLS alert as 0x100 plus the alert number: code 0x12a gives 0x12a
                // - 0x100 = 42, the bad_certificate alert.
                const char* name =
                    gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(peer_close_->code - 0x100));
                mark_closed(fmt::format("closed by peer: TLS alert {}", name ? name : "unknown"));
            } else {
                mark_closed(fmt::format("closed by peer: transport error {:#x}{}{}", peer_close_->code,
                                        peer_close_->reason.empty() ? "" : ": ", peer_close_->reason));
            }
            return;
        }
        case NGTCP2_ERR_IDLE_CLOSE:
            mark_closed("timed out");
            return;
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            mark_closed("handshake timed out");
            return;
        case NGTCP2_ERR_DROP_CONN:
            mark_closed("connection dropped");
            return;
        default:
            break;
    }
    std::string text;
    // ngtcp2 reports a failed callback only as a general callback error, so the text left by
    // fail_with is preferred.
    if (!callback_error_.empty()) {
        text = callback_error_;
    } else if (liberr == NGTCP2_ERR_CRYPTO) {
        text = crypto_error_text(liberr);
    } else {
        text = ngtcp2_strerror(liberr);
    }
    // Tell the peer why.
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (liberr == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr,
                                                                    0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    }
    std::array<std::uint8_t, 1500> buf;
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &path_.path, &pi, buf.data(), buf.size(),
                                                              &ccerr, now_ts());
    // When no close packet could be written, the connection is still closed on this side.
    if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n));
    mark_closed(std::move(text));
}

// Only stores the text. The callback must then return a failure, which makes ngtcp2 stop and
// brings the error to fail.
void Connection::fail_with(std::string text) {
    callback_error_ = std::move(text);
}

// Ends the connection on the application's behalf and tells the peer the code and reason. Does
// nothing if it is closed already, so the first closing text stays.
void Connection::close(std::uint64_t app_error_code, std::string_view reason) {
    if (closed_ || !conn_) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, app_error_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    std::array<std::uint8_t, 1500> buf;
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &path_.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n));
    mark_closed(fmt::format("closed locally: application error {}", app_error_code));
}

// Ends the connection without a packet to the peer. It also works after a close, where it still
// cancels the timer and any remaining waits.
void Connection::abandon() {
    if (abandoned_) return;
    abandoned_ = true;
    if (!closed_) mark_closed("abandoned");
    timer_.cancel();
    timer_armed_ = false;
    notify_.cancel();
}

// ---------------------------------------------------------------- datagrams

bool Connection::try_take_datagram(std::vector<std::uint8_t>& out) {
    if (datagrams_.empty()) return false;
    out = std::move(datagrams_.front());
    datagrams_.pop_front();
    // `out` now holds the datagram taken, so its size is the amount to subtract. datagram_bytes_
    // always equals the sum of the sizes in datagrams_.
    datagram_bytes_ -= out.size();
    return true;
}

// True means queued, not sent: the datagram leaves with a later flush, ahead of stream data.
bool Connection::queue_datagram(std::vector<std::uint8_t> payload) {
    if (closed_) return false;
    out_datagrams_.push_back(std::move(payload));
    return true;
}

// ---------------------------------------------------------------- streams

std::optional<std::int64_t> Connection::try_accept_uni() {
    if (incoming_uni_.empty()) return std::nullopt;
    const std::int64_t id = incoming_uni_.front();
    incoming_uni_.pop_front();
    return id;
}

std::optional<std::int64_t> Connection::try_accept_bidi() {
    if (incoming_bidi_.empty()) return std::nullopt;
    const std::int64_t id = incoming_bidi_.front();
    incoming_bidi_.pop_front();
    return id;
}

// Counts this side's unidirectional streams still in the table; on_stream_close removes them once
// they are finished. On a server with streams 0, 2, 3 and 7 the result is 2, for 3 and 7.
std::size_t Connection::unacknowledged_uni_streams() const noexcept {
    std::size_t n = 0;
    for (const auto& [id, st] : streams_) {
        n += !stream_is_bidi(id) && stream_is_server_initiated(id) == is_server_;
    }
    return n;
}

// Gives up a stream and returns its flow control credit. A second call finds no entry and does
// nothing, so credit is never returned twice.
void Connection::release_stream(std::int64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream& st = it->second;
    const bool peer_uni = !stream_is_bidi(id) && stream_is_server_initiated(id) != is_server_;
    if (conn_ && !closed_) {
        // Bytes received but never read still count against the connection's window.
        ngtcp2_conn_extend_max_offset(conn_, st.rx.size());
        // Asks the peer to stop sending, unless the stream has already ended or been reset.
        if (!st.fin && !st.reset) (void)ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
        if (peer_uni) ngtcp2_conn_extend_max_streams_uni(conn_, 1);
        post_flush();  // a peer out of stream credit sends nothing until it hears of it
    }
    // The ID may still be in sending_; flush removes it there when it finds no stream for it.
    streams_.erase(it);
}

// All or nothing: either `out` is filled completely or no byte is consumed. With 10 bytes
// buffered, a request for 16 is pending until 6 more arrive, or fails if the stream has ended.
Connection::ReadState Connection::try_read_exact(std::int64_t id, std::span<std::uint8_t> out, std::string& why) {
    auto it = streams_.find(id);
    if (it == streams_.end()) {
        why = closed_ ? error_ : "stream closed";
        return ReadState::failed;
    }
    Stream& st = it->second;
    // Comes before the checks for reset, end and close, so that bytes already received can still
    // be read after any of them.
    if (st.rx.size() >= out.size()) {
        std::copy_n(st.rx.begin(), out.size(), out.begin());
        st.rx.erase(st.rx.begin(), st.rx.begin() + static_cast<std::ptrdiff_t>(out.size()));
        st.consumed += out.size();
        // Credit is returned only for bytes the application has read, so a slow reader holds the
        // peer back. Each byte counts against both the stream's window and the connection's, so
        // both are extended.
        if (conn_ && !closed_) {
            (void)ngtcp2_conn_extend_max_stream_offset(conn_, id, out.size());
            ngtcp2_conn_extend_max_offset(conn_, out.size());
            post_flush();
        }
        return ReadState::ready;
    }
    if (st.reset) {
        why = fmt::format("stream reset by peer (code {})", st.reset_code);
        return ReadState::failed;
    }
    if (st.fin) {
        why = "stream ended early";
        return ReadState::failed;
    }
    if (closed_) {
        why = error_;
        return ReadState::failed;
    }
    return ReadState::pending;
}

// Fails when the peer's stream limit is reached; on_extend_max_streams wakes waiters when it
// rises. The table entry is made here because ngtcp2 calls on_stream_open only for the peer's
// streams.
Result<std::int64_t> Connection::open_bidi_stream() {
    if (closed_) return Result<std::int64_t>::failure(error_);
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv != 0) return Result<std::int64_t>::failure(ngtcp2_strerror(rv));
    streams_.try_emplace(id);
    return id;
}

std::uint64_t Connection::uni_streams_left() const {
    return (closed_ || !conn_) ? 0 : ngtcp2_conn_get_streams_uni_left(conn_);
}

// Queues a whole stream, data and FIN, in one call. Empty data is allowed and sends just the FIN.
// Nothing leaves until the next flush.
Result<std::int64_t> Connection::send_uni_stream(std::vector<std::uint8_t> data) {
    if (closed_) return Result<std::int64_t>::failure(error_);
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv != 0) return Result<std::int64_t>::failure(ngtcp2_strerror(rv));
    Stream& st = streams_[id];
    st.tx = std::move(data);
    st.tx_fin = true;
    sending_.push_back(id);
    return id;
}

Status Connection::queue_stream_data(std::int64_t id, std::span<const std::uint8_t> data) {
    if (closed_) return Status::failure(error_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return Status::failure("stream closed");
    Stream& st = it->second;
    // A stream with unsent bytes is already in sending_, so the search is needed only for an idle
    // one. That one may be listed too, since flush removes finished entries only when it reaches
    // them.
    const bool was_idle = st.tx_sent == st.tx.size();
    st.tx.insert(st.tx.end(), data.begin(), data.end());
    if (was_idle && std::find(sending_.begin(), sending_.end(), id) == sending_.end()) sending_.push_back(id);
    return {};
}

// Sent means written into packets, not acknowledged by the peer. An unknown or released stream
// counts as sent, so a caller waiting on it does not wait forever.
bool Connection::stream_data_sent(std::int64_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() || it->second.tx_sent == it->second.tx.size();
}

// ---------------------------------------------------------------- ngtcp2 callbacks

int Connection::on_handshake_completed(ngtcp2_conn*, void* user) {
    auto* self = static_cast<Connection*>(user);
    gnutls_datum_t chosen{};
    if (gnutls_alpn_get_selected_protocol(self->session_, &chosen) != 0) {
        self->fail_with("the peer chose no application protocol");
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    const std::string_view got(reinterpret_cast<const char*>(chosen.data), chosen.size);
    if (got != self->alpn_) {
        self->fail_with(fmt::format("the peer chose application protocol '{}'", got));
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    self->handshake_done_ = true;
    self->notify();
    return 0;
}

int Connection::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                    const std::uint8_t* data, std::size_t len, void* user, void*) {
    auto* self = static_cast<Connection*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;  // released: nobody reads it any more
    // The data is valid only during the callback, so it is copied. ngtcp2 delivers a stream's
    // bytes in order, so they can be appended without looking at the offset.
    it->second.rx.insert(it->second.rx.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) it->second.fin = true;
    self->notify();
    return 0;
}

// Runs before the first data callback of the stream, so the entry exists when bytes arrive.
int Connection::on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
    auto* self = static_cast<Connection*>(user);
    self->streams_.try_emplace(id);
    if (!stream_is_bidi(id)) {
        self->incoming_uni_.push_back(id);
    } else {
        self->incoming_bidi_.push_back(id);
    }
    self->notify();
    return 0;
}

int Connection::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
    auto* self = static_cast<Connection*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    // Streams opened here are done once closed; the peer's stay until the application
    // releases them (their data may still be unread).
    const bool local = stream_is_server_initiated(id) == self->is_server_;
    if (local && !stream_is_bidi(id)) {
        self->streams_.erase(it);
    } else {
        // A stream closed without a reset counts as ended, so a reader that wants more bytes fails
        // instead of staying pending. After a reset, fin is left as it was and the reader gets the
        // reset code.
        it->second.fin = it->second.fin || !it->second.reset;
    }
    self->notify();
    return 0;
}

int Connection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
    auto* self = static_cast<Connection*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    // Bytes already in rx stay readable; only a read that needs more of them reports the reset.
    it->second.reset = true;
    it->second.reset_code = code;
    self->notify();
    return 0;
}

int Connection::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<Connection*>(user);
    const std::size_t limit = self->settings_.datagram_buffer_bytes;
    // A datagram larger than the whole buffer is dropped alone; making room for it would empty the
    // queue for nothing.
    if (len > limit) {
        ++self->datagrams_dropped_;
        return 0;
    }
    // Drops the oldest datagrams until the new one fits. With a limit of 1000 and 400 + 400 held,
    // a datagram of 300 would make 1100, so the first is dropped and 400 + 300 = 700 remain.
    while (!self->datagrams_.empty() && self->datagram_bytes_ + len > limit) {
        self->datagram_bytes_ -= self->datagrams_.front().size();
        self->datagrams_.pop_front();
        ++self->datagrams_dropped_;
    }
    self->datagrams_.emplace_back(data, data + len);
    self->datagram_bytes_ += len;
    self->notify();
    return 0;
}

// Serves both stream kinds. The new limit is not stored; woken callers ask ngtcp2 again.
int Connection::on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user) {
    static_cast<Connection*>(user)->notify();
    return 0;
}

int Connection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    auto* self = static_cast<Connection*>(user);
    auto it = self->streams_.find(id);
    // The stream kept its place in sending_, so the flush at the end of on_packets can resume it.
    if (it != self->streams_.end()) it->second.tx_blocked = false;
    self->notify();
    return 0;
}

void Connection::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// Fills in a further ID for this side and the stateless reset token that goes with it. ngtcp2 sets
// the ID length, while the token length is fixed.
int Connection::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                         void*) {
    cid->datalen = cidlen;
    random_bytes(cid->data, cidlen);
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

}  // namespace quandrel::quic
