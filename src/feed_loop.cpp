#include "feed_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// g++ 12 reports a false -Wmismatched-new-delete on Asio's awaitable frames (their operator
// delete is paired with their own operator new); remove once the compiler no longer does.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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

}  // namespace quandrel::feed_loop
