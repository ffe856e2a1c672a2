/*
 * Exercises the coroutine locks on a single-threaded io_context, where arrival order is
 * predictable, and on thread pools, where tasks really compete. Mutex wraps a value reached
 * through its guard, while Lock protects no value of its own. A guard gives the lock back when it
 * is destroyed or reset, and a coroutine that finds the lock taken suspends until its turn.
 */
#include "async/mutex.hpp"

#include "async/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

namespace quandrel::async {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(MutexTest, FreeLockIsTakenAtOnceAndReleasedByTheGuard) {
    Mutex<int> m(1);
    {
        auto g = m.try_lock();
        ASSERT_TRUE(g);
        **g = 2;
        EXPECT_FALSE(m.try_lock());
    }
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_EQ(**g, 2);
}

TEST(MutexTest, HeldAcrossASuspensionOthersWaitInArrivalOrder) {
    asio::io_context io;
    Mutex<std::vector<std::string>> m;
    auto holder = [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        g->push_back("holder");
        co_await sleep_for(20ms);  // held across a wait
        g->push_back("holder done");
    };
    // The name is taken by value because the body starts only inside io.run(), after the string
    // made for the call is gone.
    auto waiter = [&](std::string name) -> asio::awaitable<void> {
        auto g = co_await m.lock();
        g->push_back(name);
    };
    // Nothing runs before io.run(), and its one thread then starts the tasks in spawn order, so a,
    // b and c queue while the holder sleeps.
    asio::co_spawn(io, holder(), asio::detached);
    asio::co_spawn(io, waiter("a"), asio::detached);
    asio::co_spawn(io, waiter("b"), asio::detached);
    asio::co_spawn(io, waiter("c"), asio::detached);
    io.run();
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_EQ(**g, (std::vector<std::string>{"holder", "holder done", "a", "b", "c"}));
}

TEST(MutexTest, CancelledWaitNeverOwnsTheLockAndDoesNotBlockOthers) {
    asio::thread_pool pool(2);
    Lock lock;
    auto held = lock.try_lock();
    ASSERT_TRUE(held);

    // Coroutine lambdas live in named variables: their frames refer to the closures.
    bool cancelled_got_it = false;
    auto first = [&]() -> asio::awaitable<void> {
        auto g = co_await lock.lock();
        cancelled_got_it = true;
    };
    auto second = [&]() -> asio::awaitable<bool> {
        co_await sleep_for(10ms);  // queue behind the task that gets cancelled
        auto g = co_await lock.lock();
        co_return g.owns_lock();
    };
    auto cancelled = spawn(pool.get_executor(), first());
    auto next = asio::co_spawn(pool, second(), asio::use_future);

    // The pause gives both tasks time to queue; the second one sleeps 10 ms before it asks for the
    // lock.
    std::this_thread::sleep_for(30ms);
    cancelled.cancel();
    // The cancelled task is joined before the release, so the release does not race with the
    // cancellation. If its place in the queue survived, the second task could be left waiting and
    // next.get() would hang.
    asio::co_spawn(pool, cancelled.join(), asio::use_future).get();
    held->reset();
    EXPECT_TRUE(next.get());
    EXPECT_FALSE(cancelled_got_it);
    EXPECT_TRUE(lock.try_lock());
}

TEST(MutexTest, ManyTasksOnManyThreadsNeverOverlap) {
    asio::thread_pool pool(4);
    Mutex<int> m(0);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto worker = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 500; ++i) {
            auto g = co_await m.lock();
            // A nonzero previous count means another task is inside. The plain increment below is
            // a second check, since a lost one would leave less than 8 * 500 = 4000.
            if (inside.fetch_add(1) != 0) overlapped = true;
            ++*g;
            inside.fetch_sub(1);
        }
    };
    std::vector<std::future<void>> done;
    for (int t = 0; t < 8; ++t) done.push_back(asio::co_spawn(pool, worker(), asio::use_future));
    for (auto& f : done) f.get();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(**m.try_lock(), 4000);
}

}  // namespace
}  // namespace quandrel::async
