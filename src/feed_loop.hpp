// What every feed client's loop (connect, serve, pause, again) shares: the pause between
// attempts and the test of the stop signal. The Level II clients over WebSocket and QUIC and
// the LULD feed all use these, so that a stop is seen the same way everywhere.
#pragma once

#include "async/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace quandrel::feed_loop {

// Waits `pause` unless the stop signal changes first (to any value, or its writer goes); true
// when it changed. Neither is preferred when both are ready at once. Throws
// system_error(operation_aborted) when cancelled.
[[nodiscard]] boost::asio::awaitable<bool> pause_or_stop(async::WatchReceiver<bool>& stop,
                                                         std::chrono::steady_clock::duration pause);

// True when the stop signal asks the connection to end: a true value, or its writer gone. A
// change to false is consumed and answers false.
[[nodiscard]] bool stop_asked(async::WatchReceiver<bool>& stop);

}  // namespace quandrel::feed_loop
