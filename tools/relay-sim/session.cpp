/*
 * Carries one client connection from the finished upgrade to the closed socket. read_loop parses
 * client messages and leaves requests in members; write_loop alone writes to the socket, asking
 * fill_l2, fill_replay or fill_luld to append the frames that are due and to return the time they
 * want to run next. The two coroutines share those members without locks, which relies on the
 * socket's executor running on one thread. A session ends through request_close, with a Close
 * frame, or through drop_, without one.
 */
#include "session.hpp"

#include "sim_log.hpp"
#include "use_tuple.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace quandrel::sim {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A threshold, not a maximum: filling stops once the batch has reached it, so the last envelope
// may go past it. Replay uses it too.
constexpr std::size_t firehose_batch_bytes = 256 * 1024;
constexpr std::size_t max_symbol_bytes = 64;
constexpr auto close_wait = std::chrono::seconds(2);
constexpr auto luld_step = std::chrono::milliseconds(50);
constexpr std::string_view ping_text = R"({"type":"Ping"})";

}  // namespace

// socket_ and options_ are declared before wake_ and feed_ in the class, so they are already
// initialised when those two are built from them. Keep that order.
WsSession::WsSession(tcp::socket socket, std::string early, Endpoint endpoint,
                     std::shared_ptr<const Options> options, std::string peer, std::function<void()> on_end)
    : socket_(std::move(socket)),
      wake_(socket_.get_executor()),
      early_(std::move(early)),
      endpoint_(endpoint),
      options_(std::move(options)),
      peer_(std::move(peer)),
      on_end_(std::move(on_end)),
      feed_(options_->feed()) {}

// Both loops hold a shared_ptr to the session while they run, so on_end_ cannot fire before they
// have finished.
WsSession::~WsSession() {
    if (on_end_) on_end_();
}

// The session must already be owned by a shared_ptr, because both loops call shared_from_this. The
// early bytes go into the reader first, so messages sent right behind the upgrade request are
// parsed before the first socket read.
void WsSession::start() {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    reader_.feed(early_.data(), early_.size());
    early_.clear();
    asio::co_spawn(socket_.get_executor(), read_loop(), asio::detached);
    asio::co_spawn(socket_.get_executor(), write_loop(), asio::detached);
}

void WsSession::stop() {
    request_close(ws::close_code::going_away, "server shutting down");
}

// Closing the socket fails a pending read or write, but the writer may be waiting on the timer
// instead, which needs its own cancel.
void WsSession::abort() {
    boost::system::error_code ec;
    socket_.close(ec);
    wake();
}

// Cancelling only ends a wait in progress; it is not remembered. That is enough because write_loop
// does not suspend between its last look at the shared state and its wait, and looks again after
// each write.
void WsSession::wake() { wake_.cancel(); }

// The first reason wins: if the count was reached (1000) and the server then shuts down (1001),
// the client still gets 1000. Production stops at once, but frames already in the batch go out
// before the Close frame.
void WsSession::request_close(std::uint16_t code, std::string reason) {
    producing_ = false;
    if (!close_ && !close_sent_) close_.emplace(code, std::move(reason));
    wake();
}

asio::awaitable<void> WsSession::read_loop() {
    auto self = shared_from_this();
    std::array<char, 16 * 1024> buf;
    ws::Message m;
    for (;;) {
        // Takes every complete message out of the reader before reading again, since one read can
        // deliver several and the early bytes may already hold some.
        for (;;) {
            const auto r = reader_.next(m);
            if (r == ws::MessageReader::Next::need_more) break;
            // Reading ends here without setting peer_closed_, so after its Close frame the writer
            // waits for up to close_wait before it cuts the connection.
            if (r == ws::MessageReader::Next::error) {
                logger().warn("{}: protocol error from the client: {}", peer_, reader_.error_text());
                request_close(reader_.error_code(), reader_.error_text());
                co_return;
            }
            on_message(m);
            if (peer_closed_) co_return;
        }
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) {
            // End of stream or a broken connection: nothing more will be read or written.
            peer_closed_ = true;
            producing_ = false;
            wake();
            co_return;
        }
        reader_.feed(buf.data(), n);
    }
}

void WsSession::on_message(ws::Message& m) {
    switch (m.opcode) {
        case ws::Opcode::text:
            on_text(m.payload);
            break;
        case ws::Opcode::ping:
            // The pong is queued rather than written here, because a second write could land in
            // the middle of the writer's batch.
            ws::append_frame(control_, ws::Opcode::pong, m.payload);
            wake();
            break;
        case ws::Opcode::close: {
            peer_closed_ = true;
            std::uint16_t code = ws::close_code::normal;
            // The code is big-endian: bytes 0x03 0xE8 give 3 * 256 + 232 = 1000. A payload without
            // a code is answered with 1000, otherwise the client's own code is echoed.
            if (m.payload.size() >= 2) {
                code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(m.payload[0]) << 8) |
                                                  static_cast<std::uint8_t>(m.payload[1]));
            }
            logger().info("{}: client closed the connection (code {})", peer_, code);
            request_close(code, "");
            break;
        }
        default:  // binary and pong frames carry nothing for the relay
            break;
    }
}

void WsSession::on_text(const std::string& text) {
    // With exceptions off, malformed JSON yields a discarded value that is not an object, so it
    // ends up in the debug log below. contains must come before the lookup because j is const, and
    // get_ptr gives null for a non-string such as {"action":5}.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    const auto* action = j.is_object() && j.contains("action") ? j["action"].get_ptr<const std::string*>() : nullptr;
    if (action == nullptr) {
        logger().debug("{}: unknown text message: {}", peer_, text);
        return;
    }
    if (*action == "subscribe") {
        const auto* symbol = j.contains("symbol") ? j["symbol"].get_ptr<const std::string*>() : nullptr;
        if (symbol == nullptr || symbol->empty() || symbol->size() > max_symbol_bytes) {
            logger().warn("{}: subscription without a usable symbol", peer_);
            ws::append_frame(control_, ws::Opcode::text, status_json("error", "", "invalid subscription"));
        } else {
            // Only the newest symbol is kept: a second subscription that arrives before the writer
            // runs replaces the first, which then gets no confirmation.
            pending_symbol_ = *symbol;
        }
        wake();
    } else if (*action == "pong") {
        // Counted for the log only; a client that does not answer is not disconnected for it.
        ++pongs_;
        logger().info("{}: pong received ({} so far)", peer_, pongs_);
    } else if (*action == "dump_book" && endpoint_ == Endpoint::l2) {
        dump_requested_ = true;
        wake();
    } else {
        logger().debug("{}: unknown action: {}", peer_, text);
    }
}

// Each pass builds one batch and writes it, then starts over. Ending and sleeping are considered
// only on a pass that has nothing to write.
asio::awaitable<void> WsSession::write_loop() {
    auto self = shared_from_this();
    const auto ping_interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options_->ping_interval));
    auto next_ping = Clock::now() + ping_interval;
    Buffer batch(endpoint_ == Endpoint::l2 && options_->firehose ? firehose_batch_bytes + 4096 : 4096);
    for (;;) {
        batch.clear();
        const auto now = Clock::now();
        auto wake_at = Clock::time_point::max();
        if (!control_.empty()) {
            batch.append(control_.data(), control_.size());
            control_.clear();
        }
        if (producing_ && !drop_) {
            if (now >= next_ping) {
                ws::append_frame(batch, ws::Opcode::text, ping_text);
                // Counted from now, not from the missed time, so a long write is followed by one
                // ping and not by several.
                next_ping = now + ping_interval;
            }
            wake_at = std::min(next_ping, endpoint_ == Endpoint::l2 ? fill_l2(batch, now) : fill_luld(batch, now));
        }
        // Comes after filling, so a close requested while filling, such as "count reached",
        // travels in the same batch behind the last envelope. drop_ suppresses it.
        if (close_ && !close_sent_ && !drop_) {
            ws::append_close(batch, close_->first, close_->second);
            close_sent_ = true;
        }
        // Once the client's side has ended, the batch is written only if a Close frame has been
        // laid into it or sent before; other data would have no reader.
        if (!batch.empty() && !(peer_closed_ && !close_sent_)) {
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(batch.data(), batch.size()), use_tuple);
            if (ec) break;
            // Requests may have arrived during the write, when wake() had no wait to cancel, so
            // the state is examined again before sleeping.
            continue;
        }
        if (drop_) {
            // The fault: end without a Close frame. Shut down our side, then give the client a
            // moment to see the end of the stream, so nothing it still sends resets the
            // connection before it has read everything.
            boost::system::error_code ec;
            socket_.shutdown(tcp::socket::shutdown_send, ec);
            if (!peer_closed_) {
                wake_.expires_after(close_wait);
                co_await wake_.async_wait(use_tuple);
            }
            break;
        }
        // The Close frame is out. read_loop wakes this wait when the client's Close or the end of
        // its stream arrives; otherwise close_wait ends it.
        if (close_sent_) {
            if (!peer_closed_) {
                wake_.expires_after(close_wait);
                co_await wake_.async_wait(use_tuple);
            }
            break;
        }
        if (peer_closed_) break;
        // A fill function returns time_point::max() when it has nothing scheduled; a quiet or
        // unsubscribed session then wakes for the next ping or a wake().
        wake_.expires_at(wake_at);
        co_await wake_.async_wait(use_tuple);
    }
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    // Closing also fails a read still pending, which lets read_loop end and release its hold on
    // the session.
    socket_.close(ec);
    if (endpoint_ == Endpoint::l2 && options_->replay_source) {
        logger().info("{}: connection closed after {} envelopes of the recording", peer_, replay_sent_);
    } else if (endpoint_ == Endpoint::l2) {
        logger().info("{}: connection closed after {} envelopes (last seq {})", peer_, feed_.envelopes(),
                      feed_.last_seq());
    } else {
        logger().info("{}: connection closed after {} bands", peer_, bands_);
    }
}

WsSession::Clock::time_point WsSession::fill_l2(Buffer& out, Clock::time_point now) {
    // A recording replaces the generated feed altogether, so the book dump, pacing and fault
    // options handled below do not apply to it.
    if (options_->replay_source) return fill_replay(out, now);
    if (pending_symbol_) {
        const std::string symbol = std::move(*pending_symbol_);
        pending_symbol_.reset();
        open_l2(out, symbol, now);
    }
    if (!feed_.subscribed()) return Clock::time_point::max();
    // A dump asked for before the subscription stays pending until here. It is served ahead of the
    // quiet check, so the book can still be dumped after the data has stopped.
    if (dump_requested_) {
        ws::append_frame(out, ws::Opcode::text, feed_.book_dump());
        dump_requested_ = false;
    }
    if (quiet_) return Clock::time_point::max();
    if (options_->firehose) {
        while (producing_ && !quiet_ && out.size() < firehose_batch_bytes) append_envelope(out);
        // Asks to run again at once; the awaited write is what slows the firehose to the client's
        // pace.
        return now;
    }
    const double rate = options_->rate;
    const auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(now - stream_start_).count() * rate);
    if (due > stream_sent_) {
        // A client that reads slowly does not get a burst later: the stream falls back to at
        // most one second behind.
        const auto lag_limit = static_cast<std::uint64_t>(rate) + 1;
        // At rate 100 and 2.5 s in, due is 250. With 100 sent the stream is 150 behind, over the
        // limit of 101, so stream_sent_ jumps to 149 and the 49 envelopes between are never
        // generated.
        if (due - stream_sent_ > lag_limit) stream_sent_ = due - lag_limit;
        const std::uint64_t n = std::min(due - stream_sent_, max_paced_batch);
        for (std::uint64_t i = 0; i < n && producing_ && !quiet_; ++i) append_envelope(out);
        stream_sent_ += n;
    }
    // The time of the next envelope: with 250 sent at rate 100, 251 / 100 = 2.51 s after the
    // start.
    return stream_start_ + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(stream_sent_ + 1) / rate));
}

WsSession::Clock::time_point WsSession::fill_replay(Buffer& out, Clock::time_point now) {
    Replay& replay = *options_->replay_source;
    if (pending_symbol_) {
        const std::string symbol = std::move(*pending_symbol_);
        pending_symbol_.reset();
        logger().info("{}: subscribed to {} (L2), replaying the recording of {}", peer_, symbol,
                      replay.header().symbol);
        // Confirms the symbol the client asked for, even when the recording is of another one.
        ws::append_frame(out, ws::Opcode::text, status_json("subscribed", symbol, "Subscribed to " + symbol));
        replaying_ = replay.take();
        stream_start_ = now;
    }
    if (replaying_ == nullptr) return Clock::time_point::max();
    while (producing_) {
        while (const ReplayEnvelope* e = replaying_->current()) {
            const auto due = replay.due(*replaying_, *e, stream_start_);
            if (due > now) return due;
            // The cursor has not advanced, so this envelope is the first one of the next batch.
            if (out.size() >= firehose_batch_bytes) return now;
            ws::append_frame(out, ws::Opcode::binary,
                             std::string_view(reinterpret_cast<const char*>(e->bytes.data()), e->bytes.size()));
            replaying_->advance();
            ++replay_sent_;
        }
        // The cursor has no current envelope: it is broken, the recorded connection was lost, or
        // the recording has ended. Each case but the loop leaves replaying_ empty.
        if (!replaying_->broken().empty()) {
            logger().error("{}: cannot go on with the recording: {}", peer_, replaying_->broken());
            request_close(ws::close_code::internal_error, "recording unreadable");
        } else if (replaying_->lost()) {
            logger().info("{}: the recorded connection was lost here: dropping the connection after {} envelopes",
                          peer_, replay_sent_);
            drop_ = true;
            producing_ = false;
        } else if (replay.loop() && replay.envelopes() > 0) {
            // Without the envelopes() check, a looped recording with nothing in it would spin here
            // without ever returning to the writer.
            logger().info("{}: end of the recording after {} envelopes, starting over", peer_, replay_sent_);
            replaying_ = replay.take();
            stream_start_ = now;
            continue;
        } else {
            logger().info("{}: end of the recording after {} envelopes, closing", peer_, replay_sent_);
            request_close(ws::close_code::normal, "end of recording");
        }
        replaying_.reset();
    }
    return Clock::time_point::max();
}

void WsSession::open_l2(Buffer& out, const std::string& symbol, Clock::time_point now) {
    const bool switching = feed_.subscribed();
    // Read before subscribe, which moves the feed to the new symbol.
    const std::string previous = switching ? feed_.market().symbol() : std::string();
    feed_.subscribe(symbol);
    if (switching) {
        logger().info("{}: switched from {} to {}", peer_, previous, symbol);
    } else {
        logger().info("{}: subscribed to {} (L2)", peer_, symbol);
    }
    ws::append_frame(out, ws::Opcode::text, status_json("subscribed", symbol, "Subscribed to " + symbol));
    if (producing_) {
        const std::size_t at = ws::begin_frame(out);
        const Sent s = feed_.contract_info(out);
        ws::end_frame(out, at, ws::Opcode::binary);
        after_envelope(out, s);
    }
    // Checked again because after_envelope for the contract info may already have reached count or
    // close_after, and then no snapshot may follow.
    if (producing_) {
        const std::size_t at = ws::begin_frame(out);
        const Sent s = feed_.snapshot(out);
        ws::end_frame(out, at, ws::Opcode::binary);
        after_envelope(out, s);
    }
    // Pacing starts afresh here; the contract info and the snapshot are not counted in
    // stream_sent_.
    stream_start_ = now;
    stream_sent_ = 0;
}

void WsSession::append_envelope(Buffer& out) {
    const std::size_t at = ws::begin_frame(out);
    const Sent s = feed_.next(out);
    ws::end_frame(out, at, ws::Opcode::binary);
    // Skips the call on the hot path when no check in after_envelope could apply. An option added
    // there must be added to this condition too.
    if (s.gap || options_->garbage_every != 0 || options_->count != 0 || options_->close_after != 0 ||
        options_->quiet_after != 0) {
        after_envelope(out, s);
    }
}

// Several of these can apply to one envelope. If count and close_after are reached together, the
// drop wins, since write_loop sends no Close frame once drop_ is set.
void WsSession::after_envelope(Buffer& out, const Sent& s) {
    if (s.gap) logger().info("{}: fault injected: sequence number {} skipped", peer_, s.seq - 1);
    const std::uint64_t n = feed_.envelopes();
    if (options_->garbage_every != 0 && n % options_->garbage_every == 0) {
        ws::append_frame(out, ws::Opcode::binary, garbage_payload);
        logger().info("{}: fault injected: undecodable binary frame after seq {}", peer_, s.seq);
    }
    if (options_->count != 0 && n >= options_->count) {
        ws::append_frame(out, ws::Opcode::text, feed_.book_dump());
        logger().info("{}: {} envelopes sent, book dumped, closing", peer_, n);
        request_close(ws::close_code::normal, "count reached");
    }
    if (options_->close_after != 0 && n >= options_->close_after && !drop_) {
        logger().info("{}: fault injected: dropping the connection after {} envelopes", peer_, n);
        drop_ = true;
        producing_ = false;
    }
    if (options_->quiet_after != 0 && n >= options_->quiet_after && !quiet_) {
        logger().info("{}: fault injected: no more data after {} envelopes, connection kept open", peer_, n);
        quiet_ = true;
    }
}

WsSession::Clock::time_point WsSession::fill_luld(Buffer& out, Clock::time_point now) {
    if (pending_symbol_) {
        const std::string symbol = std::move(*pending_symbol_);
        pending_symbol_.reset();
        logger().info("{}: {} {} (LULD)", peer_, luld_market_ ? "switched to" : "subscribed to", symbol);
        const FeedOptions f = options_->feed();
        luld_market_ = std::make_unique<Market>(symbol, f.seed, f.start_price);
        // Remembers which reference the "A" band was built from, so a "B" band goes out only after
        // the reference has changed.
        band_version_ = luld_market_->reference_version();
        ws::append_frame(out, ws::Opcode::text, luld_band_json(*luld_market_, "A"));
        ++bands_;
        stream_start_ = now;
        stream_sent_ = 0;
    }
    if (!luld_market_) return Clock::time_point::max();
    // The band follows the same market the Level II endpoint serves, stepped at the same rate.
    const auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(now - stream_start_).count() *
                                                options_->rate);
    MarketEvent e;
    // stream_sent_ counts market steps here, not frames: at rate 1000, a 50 ms pause makes 50
    // steps due, and those that leave the reference alone send nothing.
    for (; stream_sent_ < due; ++stream_sent_) {
        luld_market_->next(e);
        if (luld_market_->reference_version() != band_version_) {
            band_version_ = luld_market_->reference_version();
            ws::append_frame(out, ws::Opcode::text, luld_band_json(*luld_market_, "B"));
            ++bands_;
        }
    }
    // Which step will move the reference is not known beforehand, so the market is polled at a
    // fixed interval.
    return now + luld_step;
}

}  // namespace quandrel::sim
