// Runs a coroutine on a strand of a two-thread pool, as the program's runtime does, and waits for
// its result. Header only.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace quandrel::test {

// `body(executor)` makes the coroutine (an awaitable); its result is returned once the pool has
// finished all its work.
template <typename F>
auto run_on_pool(F body) {
    boost::asio::thread_pool pool(2);
    auto fut = boost::asio::co_spawn(boost::asio::make_strand(pool), body(pool.get_executor()),
                                     boost::asio::use_future);
    auto result = fut.get();
    pool.join();
    return result;
}

}  // namespace quandrel::test
