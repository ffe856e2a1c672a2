// The loop every feed client runs (the Level II clients over WebSocket and QUIC, the LULD feed):
// connect, serve the connection, pause, again, until the stop signal; and the one step every
// Level II envelope takes, whichever transport brought it. A client supplies what differs: how
// it opens and serves a connection, its log lines and its pause; the stop signal, the feed's
// health between connections, the pause and the retry live here, so that a stop or a deadline
// is kept the same way by every client.
#pragma once

#include "async/watch.hpp"
#include "dispatch.hpp"
#include "feed_health.hpp"
#include "recording.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quandrel::feed_loop {

// Waits `pause` unless the stop signal changes first (to any value, or its writer goes); true
// when it changed. Neither is preferred when both are ready at once. Throws
// system_error(operation_aborted) when cancelled.
[[nodiscard]] boost::asio::awaitable<bool> pause_or_stop(async::WatchReceiver<bool>& stop,
                                                         std::chrono::steady_clock::duration pause);

// True when the stop signal asks the connection to end: a true value, or its writer gone. A
// change to false is consumed and answers false.
[[nodiscard]] bool stop_asked(async::WatchReceiver<bool>& stop);

// How one round (a connection attempt, and the connection it opened) ended.
enum class RoundEnd {
    failed,        // no connection was made; the client has said why
    lost,          // the connection ended: closed by either side, silent, or failed
    unsubscribed,  // the connection opened, but the subscription could not be sent
    ended,         // the stop signal asked the task to end, or a consumer is gone
};

// Runs `client` until a round ends the task, or the stop signal (a true value) comes before a
// round or during a pause. Every round: the stop signal first, the health's `connecting`, the
// client's `open`, its `serve`; after a round that did not end the task, the client's
// `reconnecting` line, the health's `closed` with the retry time, and the pause.
//
// A client is a type with:
//   async::WatchReceiver<bool>& stop();
//   std::chrono::steady_clock::duration pause() const;
//   FeedHealth* health();                       // may be null
//   awaitable<C> open();                        // C has `bool stopped`: the signal came first
//   awaitable<RoundEnd> serve(C&);              // also reports an attempt that failed
//   void stopped_before_connect();              // its lines for a stop before a round ...
//   void stopped_while_connecting();            // ... and during `open`
//   void reconnecting(RoundEnd);                // its line before the pause
// The loop owns `client` through one pointer: g++ 12 relocates by-value coroutine parameters
// bytewise, which breaks types that point into themselves (short strings). Everything runs on
// the caller's strand.
template <typename Client>
boost::asio::awaitable<void> run(std::unique_ptr<Client> owned) {
    Client& client = *owned;
    async::WatchReceiver<bool>& stop = client.stop();
    for (;;) {
        if (stop.mark_seen()) {
            client.stopped_before_connect();
            co_return;
        }
        if (FeedHealth* health = client.health()) health->connecting();
        auto connection = co_await client.open();
        if (connection.stopped) {
            client.stopped_while_connecting();
            co_return;
        }
        const RoundEnd end = co_await client.serve(connection);
        if (end == RoundEnd::ended || stop.value()) co_return;
        client.reconnecting(end);
        if (FeedHealth* health = client.health()) health->closed(std::chrono::steady_clock::now() + client.pause());
        if (co_await pause_or_stop(stop, client.pause())) co_return;
    }
}

// The one step of every Level II envelope of a connection: recorded, decoded, counted by the
// health (with what the decoder cut to keep within its bounds), sequence-checked (a gap is
// logged with the transport's wording and counted), then dispatched to the session's channels.
// An envelope that does not decode is recorded and logged (debug) and goes no further. One
// step per connection: the sequence check starts afresh with it.
class EnvelopeStep {
public:
    using Clock = std::chrono::steady_clock;

    // `senders`, `recorded` and `symbol` must outlive the step.
    EnvelopeStep(FeedSenders& senders, recording::Batch& recorded, Transport transport,
                 const std::string& symbol) noexcept
        : senders_(senders), recorded_(recorded), health_(senders.health.get()), transport_(transport),
          symbol_(symbol) {}

    // Takes one envelope of `kind` (an envelope kind) that arrived at `at`. True when a consumer
    // of the depth, trades or real-time-volume channel is gone.
    [[nodiscard]] boost::asio::awaitable<bool> take(std::span<const std::uint8_t> bytes,
                                                    recording::RecordKind kind, Clock::time_point at);

private:
    FeedSenders& senders_;
    recording::Batch& recorded_;
    FeedHealth* const health_;
    const Transport transport_;
    const std::string& symbol_;
    std::uint64_t last_seq_ = 0;
};

}  // namespace quandrel::feed_loop
