#include "feed_loop.hpp"

#include "l2_types.hpp"
#include "log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace quandrel::feed_loop {

namespace net = boost::asio;

net::awaitable<bool> pause_or_stop(async::WatchReceiver<bool>& stop, std::chrono::steady_clock::duration pause) {
    using net::experimental::awaitable_operators::operator||;
    net::steady_timer timer(co_await net::this_coro::executor, pause);
    auto signal = stop.wait_changed();
    auto elapsed = timer.async_wait(net::use_awaitable);
    auto first = co_await (std::move(signal) || std::move(elapsed));
    co_return first.index() == 0;
}

bool stop_asked(async::WatchReceiver<bool>& stop) {
    if (!stop.has_changed()) return false;
    const bool writer_gone = !stop.writer_alive();
    return stop.mark_seen() || writer_gone;
}

namespace {

// The line of an envelope that does not decode, in the words of the client that received it.
void log_undecodable(recording::RecordKind kind, const std::string& why) {
    static const auto ws = log::get(log::ws_client_target);
    static const auto quic = log::get(log::quic_client_target);
    switch (kind) {
        case recording::RecordKind::stream_envelope:
            quic->debug("Failed to decode QUIC stream payload: {}", why);
            break;
        case recording::RecordKind::datagram_envelope:
            quic->debug("Failed to decode QUIC datagram: {}", why);
            break;
        default:
            ws->debug("Failed to decode msgpack L2 message: {}", why);
            break;
    }
}

// The step's answer for an envelope that goes no further: no consumer is gone.
net::awaitable<bool> nothing_dispatched() { co_return false; }

}  // namespace

// Not a coroutine itself: the dispatch's own frame is the envelope's only one.
net::awaitable<bool> EnvelopeStep::take(std::span<const std::uint8_t> bytes, recording::RecordKind kind,
                                        Clock::time_point at) {
    recorded_.add(kind, bytes, at);
    auto decoded = decode_envelope(bytes);
    if (!decoded) {
        log_undecodable(kind, decoded.error());
        return nothing_dispatched();
    }
    L2Envelope& env = decoded.value();
    if (health_) {
        health_->envelope(at);
        health_->decoded(env, symbol_);
        if (const auto missed = track_sequence(env.seq, last_seq_, transport_)) health_->gap(missed);
    } else {
        (void)track_sequence(env.seq, last_seq_, transport_);
    }
    return dispatch_l2_message(std::move(env.msg), senders_);
}

}  // namespace quandrel::feed_loop
