/*
 * Serves the market feed over QUIC, with one UDP socket shared by every client.
 * QuicServer::listen() must succeed before start(), which begins a cycle of waiting for the
 * socket, draining it and waiting again. Packets are routed by sender address to a session's
 * connection, and a packet from an unknown sender may open a new one. Each session is a single
 * coroutine that goes through handshake, auth line, subscription line and then the synthetic feed
 * or a recording. When that coroutine ends, it removes its session from the server's map.
 */
#include "quic_server.hpp"

#include "buffer.hpp"
#include "feed.hpp"
#include "quic/connection.hpp"
#include "replay.hpp"
#include "sim_log.hpp"
#include "use_tuple.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <functional>
#include <array>
#include <chrono>
#include <span>
#include <vector>

// g++ 12 reports a false -Wmismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quandrel::sim {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::string_view alpn = "velmora-l2";
// Bounds the memory a client can make read_line() hold by sending no newline.
constexpr std::size_t max_line = 64 * 1024;
constexpr std::size_t datagram_queue_target = 4096;  // queued datagrams before waiting for acks
// The pause finish() makes between the last acknowledgement and the close.
constexpr auto drain_wait = std::chrono::milliseconds(200);
// The largest payload oversize_frames() sends as a valid frame; its last frame is one byte longer.
constexpr std::uint32_t frame_limit = 1'000'000;
// The largest envelope of a WebSocket recording replayed as a datagram (a QUIC packet carries a
// datagram whole; 1200 bytes is the smallest packet every path takes).
constexpr std::size_t max_replay_datagram = 1100;

std::string endpoint_text(const udp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Puts a 4-byte big-endian length before the payload: an announced 1,000,001 becomes 00 0F 42 41.
// The announced length is a separate argument and is not checked against `n`.
std::vector<std::uint8_t> framed(const std::uint8_t* data, std::size_t n, std::size_t announced) {
    std::vector<std::uint8_t> out(4 + n);
    out[0] = static_cast<std::uint8_t>(announced >> 24);
    out[1] = static_cast<std::uint8_t>(announced >> 16);
    out[2] = static_cast<std::uint8_t>(announced >> 8);
    out[3] = static_cast<std::uint8_t>(announced);
    // An empty frame comes with a null pointer, which memcpy must not be given even for 0 bytes.
    if (n) std::memcpy(out.data() + 4, data, n);
    return out;
}

// Plain functions build the timer waits, so that no temporary lives inside a co_await operand
// of a coroutine body (g++ 12).
asio::awaitable<std::tuple<boost::system::error_code>> timer_wait(asio::steady_timer& timer) {
    // The error code comes back as a value in the tuple, so a cancelled wait resumes the coroutine
    // normally instead of throwing into it.
    return timer.async_wait(use_tuple);
}

}  // namespace

// One client's connection, driven by the coroutine run(). Other methods do not end the session
// themselves: they return, and the flags close_when_sent_, drop_ and quiet_ tell serve() and
// finish() how the connection is to end. The object must be owned by a shared_ptr before start()
// is called, because run() uses shared_from_this().
class QuicSession : public std::enable_shared_from_this<QuicSession> {
public:
    // feed_ is built from the member options_, not from the moved-from parameter, so options_ must
    // stay declared before feed_.
    QuicSession(asio::any_io_executor ex, std::shared_ptr<quic::Connection> conn,
                std::shared_ptr<const Options> options, std::string peer)
        : conn_(std::move(conn)), options_(std::move(options)), peer_(std::move(peer)), feed_(options_->feed()),
          timer_(std::move(ex)) {}

    quic::Connection& connection() { return *conn_; }
    void start(std::function<void()> on_end) {
        on_end_ = std::move(on_end);
        asio::co_spawn(timer_.get_executor(), run(), asio::detached);
    }
    // Only closes the connection. run() is not cancelled; it finds the connection closed at its
    // next check, unwinds and calls on_end_ itself.
    void stop() {
        if (!conn_->closed()) conn_->close(0, "server shutting down");
    }

private:
    asio::awaitable<void> run() {
        // Keeps the session alive until the coroutine is done. on_end_ drops the server's
        // reference, which may be the last one besides this, and the members are still in use at
        // that point.
        auto self = shared_from_this();
        co_await serve();
        report_close();
        conn_->abandon();
        if (on_end_) on_end_();
    }

    // Must run before abandon(), while the connection still tells how it ended. If neither branch
    // applies, this side stopped with the connection open, as after an injected drop, and only the
    // closing summary is logged.
    void report_close() {
        if (const auto& pc = conn_->peer_close()) {
            logger().info("{}: QUIC connection closed by the client: {} error {} reason '{}'", peer_,
                          pc->application ? "application" : "transport", pc->code, pc->reason);
        } else if (conn_->closed()) {
            logger().info("{}: QUIC connection ended: {}", peer_, conn_->error());
        }
        logger().info("{}: QUIC connection closed after {} envelopes (last seq {})", peer_, feed_.envelopes(),
                      feed_.last_seq());
    }

    // Waits for one connection event. True means only that something happened and the connection
    // is still open, not that the caller's condition holds, so callers test that again in a loop.
    // The check up front avoids waiting for an event on a connection that has already ended.
    asio::awaitable<bool> wait_open() {
        if (conn_->closed()) co_return false;
        co_await conn_->wait_event();
        co_return !conn_->closed();
    }

    // Waits until the connection has ended.
    asio::awaitable<void> wait_closed() {
        for (;;) {
            const bool open = co_await wait_open();
            if (!open) co_return;
        }
    }

    // Reads one byte at a time so that nothing after the newline is consumed: the auth and
    // subscription lines share a stream and may arrive together. The newline is not part of the
    // result. An overlong line, a failed stream and a closed connection all give nullopt.
    asio::awaitable<std::optional<std::string>> read_line(std::int64_t id) {
        std::string line;
        for (;;) {
            std::uint8_t b = 0;
            std::string why;
            switch (conn_->try_read_exact(id, std::span(&b, 1), why)) {
                case quic::Connection::ReadState::ready:
                    if (b == '\n') co_return line;
                    line.push_back(static_cast<char>(b));
                    // Tested after the byte is added, so a line of exactly 65536 bytes still
                    // passes and the next byte ends the read.
                    if (line.size() > max_line) co_return std::nullopt;
                    break;
                case quic::Connection::ReadState::failed:
                    co_return std::nullopt;
                case quic::Connection::ReadState::pending:
                    // The byte has not arrived yet; the same read is tried again after the next
                    // event.
                    if (!co_await wait_open()) co_return std::nullopt;
                    break;
            }
        }
    }

    bool write_line(std::int64_t id, std::string text) {
        text += '\n';
        const auto st = conn_->queue_stream_data(
            id, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        // Sends the line at once, since the callers go on to wait for the client's answer or its
        // close.
        conn_->flush();
        return st.ok();
    }

    // One envelope (or any payload) on its own stream, waiting for stream credit.
    asio::awaitable<bool> send_frame(std::vector<std::uint8_t> frame) {
        // The client limits how many streams may be opened. Flushing first matters, because new
        // credit can come only once the client has received something to respond to.
        while (conn_->uni_streams_left() == 0) {
            conn_->flush();
            if (!co_await wait_open()) co_return false;
        }
        auto id = conn_->send_uni_stream(std::move(frame));
        co_return id.ok();
    }

    asio::awaitable<bool> send_envelope_frame(const Buffer& env) {
        auto frame = framed(env.data(), env.size(), env.size());
        const bool sent = co_await send_frame(std::move(frame));
        co_return sent;
    }

    // Holds the caller back once 4096 datagrams are queued, which is what keeps the firehose mode
    // from filling memory. False means the connection closed or the datagram was not accepted, and
    // the callers then stop sending.
    asio::awaitable<bool> send_datagram(const Buffer& payload) {
        while (conn_->queued_datagrams() >= datagram_queue_target) {
            conn_->flush();
            // The flush may itself have made room. Without this second look the coroutine would
            // wait for an event although it could go on.
            if (conn_->queued_datagrams() < datagram_queue_target) break;
            if (!co_await wait_open()) co_return false;
        }
        // A copy, because the queue takes ownership while the caller clears and refills its buffer
        // for the next envelope.
        std::vector<std::uint8_t> bytes(payload.data(), payload.data() + payload.size());
        const bool queued = conn_->queue_datagram(std::move(bytes));
        co_return queued;
    }

    asio::awaitable<bool> send_message(const Buffer& env) {
        if (options_->all_reliable) co_return co_await send_envelope_frame(env);
        co_return co_await send_datagram(env);
    }

    // After each envelope: the fault flags and the count. False when the stream must stop.
    asio::awaitable<bool> after_envelope(const Sent& s) {
        // s.seq is the number that was sent, so the skipped one lies just before it: 39 followed
        // by 41 logs 40.
        if (s.gap) logger().info("{}: fault injected: sequence number {} skipped", peer_, s.seq - 1);
        const std::uint64_t n = feed_.envelopes();
        // The garbage goes around feed_, so it takes no sequence number and does not count as an
        // envelope. With a value of 3 it follows envelopes 3, 6 and 9. It comes before the limits
        // below, so it is still sent when a limit is reached at the same envelope.
        if (options_->garbage_every != 0 && n % options_->garbage_every == 0) {
            Buffer g;
            g.append(garbage_payload);
            if (!co_await send_message(g)) co_return false;
            logger().info("{}: fault injected: undecodable payload after seq {}", peer_, s.seq);
        }
        // The limits use >= because oversize_frames() takes an envelope without calling this
        // method, so the count can pass a limit between two checks. Their order settles ties: with
        // count and close_after both 10, the connection is closed cleanly and not dropped.
        if (options_->count != 0 && n >= options_->count) {
            logger().info("{}: {} envelopes sent, closing", peer_, n);
            close_when_sent_ = true;
            co_return false;
        }
        if (options_->close_after != 0 && n >= options_->close_after) {
            logger().info("{}: fault injected: dropping the connection after {} envelopes", peer_, n);
            drop_ = true;
            co_return false;
        }
        if (options_->quiet_after != 0 && n >= options_->quiet_after) {
            logger().info("{}: fault injected: no more data after {} envelopes, connection kept open", peer_, n);
            quiet_ = true;
            co_return false;
        }
        co_return true;
    }

    asio::awaitable<bool> oversize_frames() {
        // A frame of 0 bytes (undecodable), one of exactly 1,000,000 bytes (the next envelope,
        // padded), and one announcing 1,000,001 bytes (refused by the client, which goes on).
        auto empty = framed(nullptr, 0, 0);
        if (!co_await send_frame(std::move(empty))) co_return false;
        Buffer env;
        // Takes a real envelope from the feed, so the sequence goes on without a gap for a client
        // that accepts the padded frame.
        const Sent s = feed_.next(env);
        std::vector<std::uint8_t> big(frame_limit, 0);
        // The envelope sits at the start and zeros fill the rest; it must not be longer than
        // frame_limit.
        std::memcpy(big.data(), env.data(), env.size());
        auto exact = framed(big.data(), big.size(), big.size());
        if (!co_await send_frame(std::move(exact))) co_return false;
        std::vector<std::uint8_t> over(frame_limit + 1, 0);
        auto too_big = framed(over.data(), over.size(), over.size());
        if (!co_await send_frame(std::move(too_big))) co_return false;
        logger().info("{}: fault injected: frames of 0, 1000000 (seq {}) and 1000001 bytes", peer_, s.seq);
        co_return true;
    }

    // Takes the client through the protocol in a fixed order. Returning hands control back to
    // run(), which abandons the connection, so paths that must leave it open for the client end in
    // wait_closed() instead.
    asio::awaitable<void> serve() {
        while (!conn_->handshake_completed()) {
            if (!co_await wait_open()) {
                logger().info("{}: QUIC handshake failed: {}", peer_, conn_->error());
                co_return;
            }
        }
        logger().info("{}: QUIC connection established", peer_);
        std::optional<std::int64_t> control;
        // The client opens the two-way stream; both of its lines and the reply travel on it.
        while (!(control = conn_->try_accept_bidi())) {
            if (!co_await wait_open()) co_return;
        }
        const auto auth = co_await read_line(*control);
        if (!auth) co_return;
        // Parsing without exceptions turns malformed text into a value that is not an object.
        // get_ptr() gives null for a member of another type, so {"action":1} ends up refused like
        // a missing action. The pointers refer into `j`, which must stay alive while they are
        // used.
        const auto j = nlohmann::json::parse(*auth, nullptr, false);
        const std::string* action = j.is_object() && j.contains("action") ? j["action"].get_ptr<const std::string*>() : nullptr;
        const std::string* key = j.is_object() && j.contains("api_key") ? j["api_key"].get_ptr<const std::string*>() : nullptr;
        // With no key configured, any api_key value or none passes.
        const bool key_ok = !options_->api_key || (key && *key == *options_->api_key);
        if (!action || *action != "auth" || !key_ok || options_->refuse) {
            logger().info("{}: QUIC authentication refused", peer_);
            write_line(*control, R"({"status":"error","message":"authentication failed"})");
            // Leaves the closing to the client. Returning at once would let run() abandon the
            // connection while the refusal may still be on its way.
            co_await wait_closed();
            co_return;
        }
        if (options_->silent_auth) {
            logger().info("{}: QUIC auth line left unanswered", peer_);
            co_await wait_closed();
            co_return;
        }
        // Later assignments win: a configured reply text replaces the faulty one, which replaces
        // the normal one. The fault differs only in case, so it lacks the quoted lowercase ok.
        std::string reply = R"({"status":"ok"})";
        if (options_->bad_auth_reply) reply = R"({"status":"OK"})";
        if (!options_->auth_reply.empty()) reply = options_->auth_reply;
        write_line(*control, reply);
        const auto sub = co_await read_line(*control);
        if (!sub) co_return;
        const auto js = nlohmann::json::parse(*sub, nullptr, false);
        const std::string* symbol = js.is_object() && js.contains("symbol") ? js["symbol"].get_ptr<const std::string*>() : nullptr;
        if (!symbol || symbol->empty()) {
            logger().warn("{}: QUIC subscription without a usable symbol", peer_);
            co_return;
        }
        // A recording is served whatever symbol was asked for; the requested one is only logged.
        // feed_ is left unsubscribed on this path.
        if (options_->replay_source) {
            logger().info("{}: subscribed to {} (L2 QUIC{}), replaying the recording of {}", peer_, *symbol,
                          options_->all_reliable ? ", all reliable" : "",
                          options_->replay_source->header().symbol);
            co_await replay();
            co_await finish();
            co_return;
        }
        // The feed must know its symbol before it is asked for the first envelope.
        feed_.subscribe(*symbol);
        logger().info("{}: subscribed to {} (L2 QUIC{})", peer_, *symbol,
                      options_->all_reliable ? ", all reliable" : "");
        Buffer env;
        Sent s = feed_.contract_info(env);
        // The contract information and the snapshot go on streams even without all_reliable, since
        // everything that follows depends on them.
        bool going = co_await send_envelope_frame(env);
        // The limits apply from the first envelope: with a count of 1 the snapshot is not sent.
        if (going) going = co_await after_envelope(s);
        if (going) {
            env.clear();
            s = feed_.snapshot(env);
            going = co_await send_envelope_frame(env);
        }
        if (going) going = co_await after_envelope(s);
        // finish() sorts out why it stopped: a count closes, a drop leaves at once, and the quiet
        // fault waits for the client to close.
        if (!going) {
            co_await finish();
            co_return;
        }
        conn_->flush();
        // A datagram can overtake a stream, and a client serves datagrams first: the first book
        // changes would reach it before the snapshot they change. Hold the datagrams until the
        // client has acknowledged the contract information and the snapshot.
        while (!options_->all_reliable && conn_->unacknowledged_uni_streams() > 0) {
            const bool open = co_await wait_open();
            if (!open) co_return;
            conn_->flush();
        }
        if (options_->idle) {
            logger().info("{}: idle: sending nothing more", peer_);
            co_await wait_closed();
            co_return;
        }
        if (options_->oversize_frame) going = co_await oversize_frames();
        if (going) co_await stream();
        if (quiet_) {
            co_await wait_closed();
            co_return;
        }
        co_await finish();
    }

    // Sends envelopes in batches. A paced run works out how many should have gone out since
    // `start` and sends the difference; a firehose run keeps sending full batches and is slowed
    // only by the waits inside send_message().
    asio::awaitable<void> stream() {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        std::uint64_t sent = 0;
        Buffer env;
        for (;;) {
            if (conn_->closed()) co_return;
            std::uint64_t n = 0;
            if (options_->firehose) {
                n = datagram_queue_target;
            } else {
                const auto due = static_cast<std::uint64_t>(
                    std::chrono::duration<double>(Clock::now() - start).count() * options_->rate);
                const auto lag_limit = static_cast<std::uint64_t>(options_->rate) + 1;
                // Limits catching up to about one second's worth. At a rate of 200, after 1.5 s,
                // `due` is 300 and the limit 201; if only 50 were sent, `sent` jumps to 99 and the
                // other 49 are given up. From then on `sent` is a position in the schedule and no
                // longer a true count.
                if (due > sent + lag_limit) sent = due - lag_limit;
                // The inner min keeps the unsigned subtraction from wrapping when `sent` is ahead:
                // with 7 due and 8 sent the batch is 0.
                n = std::min(due - std::min(due, sent), max_paced_batch);
            }
            for (std::uint64_t i = 0; i < n; ++i) {
                env.clear();
                const Sent s = feed_.next(env);
                if (!co_await send_message(env)) co_return;
                ++sent;
                // No co_await inside a short-circuit operand: g++ 12 destroys the awaitable of
                // the skipped operand even when it was never made.
                if (s.gap || options_->garbage_every || options_->count || options_->close_after ||
                    options_->quiet_after) {
                    const bool going = co_await after_envelope(s);
                    if (!going) {
                        // Returning skips the flush after the batch, so what is already queued is
                        // pushed out here.
                        conn_->flush();
                        co_return;
                    }
                }
            }
            conn_->flush();
            if (options_->firehose) continue;
            // The deadline is counted from `start` and not from now, so small delays do not add
            // up. With 300 sent at a rate of 200 it is 301/200 = 1.505 s. A deadline already past
            // fires at once, and the next batch continues the catching up.
            timer_.expires_at(start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(static_cast<double>(sent + 1) / options_->rate)));
            co_await timer_wait(timer_);
        }
    }

    // The recording's envelopes, paced, each the way it was received: a stream payload on its own
    // stream, a datagram as a datagram; a WebSocket recording's envelopes as datagrams unless too
    // large for one. A datagram waits until every stream before it has been acknowledged, so none
    // overtakes an envelope that came before it (the snapshot, above all).
    asio::awaitable<void> replay() {
        using Clock = std::chrono::steady_clock;
        Replay& replay = *options_->replay_source;
        auto c = replay.take();
        auto start = Clock::now();
        Buffer env;
        for (;;) {
            while (const ReplayEnvelope* e = c->current()) {
                const auto due = replay.due(*c, *e, start);
                if (due > Clock::now()) {
                    // Without this, envelopes already queued would sit there through the pause and
                    // arrive late.
                    conn_->flush();
                    timer_.expires_at(due);
                    co_await timer_wait(timer_);
                }
                if (conn_->closed()) co_return;
                // For a WebSocket recording the size decides: 1100 bytes still go as a datagram,
                // 1101 go on a stream.
                const bool reliable = options_->all_reliable || e->kind == recording::RecordKind::stream_envelope ||
                                      (e->kind == recording::RecordKind::websocket_envelope &&
                                       e->bytes.size() > max_replay_datagram);
                if (!reliable) {
                    while (conn_->unacknowledged_uni_streams() > 0) {
                        conn_->flush();
                        if (!co_await wait_open()) co_return;
                    }
                }
                // The bytes are copied, and `reliable` is settled, before advance(), because `e`
                // belongs to the cursor and may not be used once it has moved on.
                env.clear();
                env.append(e->bytes.data(), e->bytes.size());
                c->advance();
                const bool sent = reliable ? co_await send_envelope_frame(env) : co_await send_datagram(env);
                if (!sent) co_return;
                ++replay_sent_;
            }
            conn_->flush();
            // The cursor has nothing more to give, and the order of these tests decides what that
            // means. An unreadable or lost recording closes the connection even when looping is
            // on; only a regular end starts over.
            if (!c->broken().empty()) {
                logger().error("{}: cannot go on with the recording: {}", peer_, c->broken());
                close_reason_ = "recording unreadable";
                close_when_sent_ = true;
                co_return;
            }
            if (c->lost()) {
                logger().info("{}: the recorded connection was lost here: closing after {} envelopes", peer_,
                              replay_sent_);
                close_reason_ = "connection lost in the recording";
                close_when_sent_ = true;
                co_return;
            }
            // An empty recording must not loop: with no envelope to send or wait for, the
            // coroutine would spin without ever suspending and block the other sessions.
            if (!replay.loop() || replay.envelopes() == 0) {
                logger().info("{}: end of the recording after {} envelopes, closing", peer_, replay_sent_);
                close_reason_ = "end of recording";
                close_when_sent_ = true;
                co_return;
            }
            logger().info("{}: end of the recording after {} envelopes, starting over", peer_, replay_sent_);
            // The new pass needs both a new cursor and a new start time. Due times are measured
            // from `start`, so with the old one the second pass would be overdue from its first
            // envelope and rush out unpaced.
            c = replay.take();
            start = Clock::now();
        }
    }

    // Ends the session in one of three ways: return at once for a drop, drain and close when
    // close_when_sent_ is set, or otherwise wait until the connection has ended.
    asio::awaitable<void> finish() {
        if (drop_) co_return;  // vanish: the client finds out through its idle timeout
        if (close_when_sent_) {
            // Let what is queued go out first, and every stream be acknowledged: a close ends
            // the streams whose data the client has not received yet.
            while (!conn_->closed() && (conn_->queued_datagrams() > 0 || conn_->unacknowledged_uni_streams() > 0)) {
                conn_->flush();
                const bool open = co_await wait_open();
                if (!open) break;
            }
            timer_.expires_after(drain_wait);
            co_await timer_wait(timer_);
            conn_->close(0, close_reason_);
            co_return;
        }
        co_await wait_closed();
    }

    std::shared_ptr<quic::Connection> conn_;
    std::shared_ptr<const Options> options_;
    std::string peer_;
    Feed feed_;
    asio::steady_timer timer_;
    std::function<void()> on_end_;
    // Set on one-way paths: once one of these three is true it stays so, and sending does not
    // resume.
    bool close_when_sent_ = false;
    bool drop_ = false;
    bool quiet_ = false;  // --quiet-after reached: no more data, the connection stays open
    // Fits the --count limit; replay() overwrites it with its own reason before asking for a
    // close.
    std::string close_reason_ = "count reached";
    std::uint64_t replay_sent_ = 0;
};

QuicServer::QuicServer(asio::io_context& ioc, std::shared_ptr<const Options> options)
    : ioc_(ioc), options_(std::move(options)), socket_(ioc) {}

QuicServer::~QuicServer() = default;

// Accepts HOST:PORT and [v6]:PORT. It parses the text, resolves it, binds to the first address
// found and returns the bound endpoint. It must succeed before start(), which needs the open
// socket, and before on_packet(), which passes local_ to new connections.
Result<udp::endpoint> QuicServer::listen() {
    using R = Result<udp::endpoint>;
    const std::string& text = options_->quic;
    std::string host;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // The bracket must be followed directly by a colon; the size test comes first so that the
        // index stays in range. For [::1]:4433 the bracket is at 4, the host is ::1 and the port
        // text starts at 6.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return R::failure("--quic must be HOST:PORT: " + text);
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon separates the port, so colons within the host part stay there.
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) return R::failure("--quic must be HOST:PORT: " + text);
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    boost::system::error_code ec;
    udp::resolver resolver(ioc_);
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) return R::failure("cannot resolve --quic " + text + ": " + ec.message());
    const udp::endpoint ep = results.begin()->endpoint();
    socket_.open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded, so `ec` still holds the first failure when
    // it is reported.
    if (!ec) socket_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) socket_.bind(ep, ec);
    if (ec) return R::failure("cannot listen on " + text + " (QUIC): " + ec.message());
    // Larger buffers are a wish, not a condition: a refusal is ignored, and `ec` is overwritten by
    // the local_endpoint() call.
    socket_.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
    socket_.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ec);
    // Read back from the socket because port 0 lets the system choose; the caller needs the real
    // number.
    local_ = socket_.local_endpoint(ec);
    if (ec) return R::failure(ec.message());
    return local_;
}

void QuicServer::start() { read_more(); }

// Sessions are closed before the socket, so that whatever their close sends can still go out. The
// loop walks a copy because ending sessions erase themselves from sessions_, which would
// invalidate the iteration.
void QuicServer::shutdown() {
    stopping_ = true;
    auto sessions = sessions_;
    for (auto& [ep, s] : sessions) s->stop();
    boost::system::error_code ec;
    socket_.close(ec);
}

// Arms a single wait; on_readable() arms the next one. Closing the socket completes the wait with
// an error, which ends the cycle.
void QuicServer::read_more() {
    socket_.async_wait(udp::socket::wait_read, [this](const boost::system::error_code& ec) {
        if (ec || stopping_) return;
        on_readable();
    });
}

// Takes at most 256 packets per turn so that the sessions and timers on the same io_context get to
// run under heavy traffic. Packets left over make the next wait complete right away. The buffer is
// shared and reused, so a packet's bytes are valid only during its on_packet() call.
void QuicServer::on_readable() {
    static std::array<std::uint8_t, 65536> buf;
    for (int i = 0; i < 256 && !stopping_; ++i) {
        udp::endpoint from;
        socklen_t len = static_cast<socklen_t>(from.capacity());
        // Not waiting here; sends on this socket stay blocking (a full buffer delays, never drops).
        const ssize_t n = ::recvfrom(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT, from.data(), &len);
        // An empty socket and a receive error end the loop alike, and the next wait is armed in
        // both cases.
        if (n < 0) break;
        from.resize(len);
        on_packet(from, buf.data(), static_cast<std::size_t>(n));
    }
    read_more();
}

// The sender's address and port identify the session. Known senders go straight to their
// connection; for others a connection is attempted from this first packet, and nothing is stored
// if that fails.
void QuicServer::on_packet(const udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
    const std::span<const std::uint8_t> packet(data, len);
    auto it = sessions_.find(from);
    if (it != sessions_.end()) {
        it->second->connection().on_packet(packet);
        return;
    }
    quic::ServerTls tls{std::string(alpn), options_->cert, options_->key};
    quic::TransportSettings settings;
    auto conn = quic::Connection::server(ioc_.get_executor(), local_, from, packet, tls, settings,
                                         [this, from](std::span<const std::uint8_t> p) {
                                             boost::system::error_code ignored;
                                             // A send error is ignored because QUIC treats the
                                             // packet as lost and recovers by itself. `from` is
                                             // captured by value, since the callback outlives this
                                             // call.
                                             socket_.send_to(asio::buffer(p.data(), p.size()), from, 0, ignored);
                                         });
    if (!conn) {
        logger().debug("{}: packet ignored: {}", endpoint_text(from), conn.error());
        return;
    }
    auto session =
        std::make_shared<QuicSession>(ioc_.get_executor(), std::move(conn.value()), options_, endpoint_text(from));
    // Stored before start(), so that the end callback finds the entry it has to remove.
    sessions_[from] = session;
    logger().info("{}: QUIC connection attempt", endpoint_text(from));
    // The session stores this callback, so a shared_ptr here would form a cycle and keep it alive
    // for good. The comparison protects a newer session that has taken over the same address from
    // being erased by the end of an older one.
    session->start([this, from, weak = std::weak_ptr<QuicSession>(session)] {
        auto it2 = sessions_.find(from);
        if (it2 != sessions_.end() && it2->second == weak.lock()) sessions_.erase(it2);
    });
    // Sends the answer to the first packet now instead of leaving it until something else flushes.
    session->connection().flush();
}

}  // namespace quandrel::sim
