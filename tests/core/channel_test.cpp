/*
 * Runs each asynchronous case as a coroutine handed to run_on_pool, then checks what it returned
 * from the plain test body; the try_ calls are checked without a pool. Channel cases build a
 * bounded sender and receiver pair and follow values through buffering, waiting and closing. Watch
 * cases follow a single value whose readers each track what they have seen. A receive loop ends
 * only after the senders are gone, so the order of reset, close and join matters throughout.
 */
#include "async/channel.hpp"

#include "async/task.hpp"
#include "async/watch.hpp"
#include "run_on_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using quandrel::async::make_channel;
using quandrel::async::make_watch;
using quandrel::async::TryRecv;

using quandrel::test::run_on_pool;

namespace {

// The timer lives in the coroutine frame and uses the awaiting coroutine's executor, so the wait
// suspends the coroutine and leaves its thread free.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(ChannelTest, DeliversInOrderAndClosesAfterBufferedElements) {
    auto got = run_on_pool([](auto) -> asio::awaitable<std::vector<int>> {
        // Capacity 4 exceeds the three sends, so none has to wait although nobody is receiving
        // yet.
        auto tx_rx = make_channel<int>(4);
        auto& tx = tx_rx.first;
        auto& rx = tx_rx.second;
        // Checks inside a coroutine use EXPECT, because ASSERT expands to a plain return, which a
        // coroutine may not contain.
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await tx.send(i));
        // Drops the only sender; without this the loop below would wait for a fourth value.
        tx.reset();
        std::vector<int> out;
        while (auto v = co_await rx.recv()) out.push_back(*v);
        co_return out;
    });
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(ChannelTest, FullChannelMakesSenderWaitAndLosesNothing) {
    auto got = run_on_pool([](auto ex) -> asio::awaitable<std::vector<int>> {
        auto tx_rx = make_channel<int>(2);
        auto& tx = tx_rx.first;
        auto& rx = tx_rx.second;
        // The sender moves into the producer's own frame and dies with it, which lets the receive
        // loop end after the 1000th value.
        auto producer = quandrel::async::spawn(
            ex, [](quandrel::async::Sender<int> tx) -> asio::awaitable<void> {
                for (int i = 0; i < 1000; ++i) co_await tx.send(i);
            }(std::move(tx)));
        std::vector<int> out;
        co_await sleep_for(20ms);
        // Holds however far the producer has got: at most two values are buffered and the next
        // send waits.
        EXPECT_LE(rx.size(), 2u);
        while (auto v = co_await rx.recv()) out.push_back(*v);
        co_await producer.join();
        co_return out;
    });
    // Must stop the test on a wrong size, since the loop indexes got up to 999.
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
}

TEST(ChannelTest, SendFailsOnceReceiverIsGoneEvenWhileWaiting) {
    auto results = run_on_pool([](auto ex) -> asio::awaitable<std::vector<bool>> {
        auto [tx, rx] = make_channel<std::string>(1);
        std::vector<bool> r;
        std::string first = "first", blocked = "blocked", after = "after";
        r.push_back(co_await tx.send(first));
        // The task gets a copy of tx, so the outer one still works later, but r and blocked by
        // reference; the join keeps them alive and separates the writes to r.
        auto waiting = quandrel::async::spawn(ex, [](auto tx, std::vector<bool>& r, std::string& v) -> asio::awaitable<void> {
            r.push_back(co_await tx.send(std::move(v)));
        }(tx, r, blocked));
        // Gives the second send time to block on the single slot that "first" occupies.
        co_await sleep_for(20ms);
        rx.close();
        co_await waiting.join();
        r.push_back(co_await tx.send(std::move(after)));
        co_return r;
    });
    EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
}

TEST(ChannelTest, TryRecvReportsEmptyThenClosed) {
    auto tx_rx = make_channel<int>(1);
        auto& tx = tx_rx.first;
        auto& rx = tx_rx.second;
    std::optional<int> v;
    EXPECT_EQ(rx.try_recv(v), TryRecv::empty);
    int one = 1;
    EXPECT_TRUE(tx.try_send(one));
    int two = 2;
    EXPECT_FALSE(tx.try_send(two));
    // Copies count as senders of their own: the channel closes only when the last one is reset.
    auto copy = tx;
    tx.reset();
    EXPECT_EQ(rx.try_recv(v), TryRecv::value);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(rx.try_recv(v), TryRecv::empty);  // a copy of the sender is still alive
    copy.reset();
    EXPECT_EQ(rx.try_recv(v), TryRecv::closed);
}

TEST(ChannelTest, LosingARaceTakesNothingFromTheChannel) {
    auto got = run_on_pool([](auto) -> asio::awaitable<std::vector<int>> {
        // Room for 100 means the 50 unread values never make a send wait.
        auto tx_rx = make_channel<int>(100);
        auto& tx = tx_rx.first;
        auto& rx = tx_rx.second;
        auto stop_tx_stop_rx = make_watch(false);
        auto& stop_tx = stop_tx_stop_rx.first;
        auto& stop_rx = stop_tx_stop_rx.second;
        std::vector<int> out;
        for (int i = 0; i < 50; ++i) {
            co_await tx.send(i);
            stop_tx.send(false);  // both sources ready: the race may go either way
            // Waiting for readiness removes no value, so whichever side wins, value i stays
            // buffered.
            co_await (rx.wait_ready() || stop_rx.wait_changed());
            stop_rx.mark_seen();
        }
        tx.reset();
        while (auto v = co_await rx.recv()) out.push_back(*v);
        co_return out;
    });
    EXPECT_EQ(got.size(), 50u);
}

TEST(WatchTest, ChangeSinceLastConsumedCompletesAtOnce) {
    auto r = run_on_pool([](auto) -> asio::awaitable<std::vector<bool>> {
        auto tx_rx = make_watch(false);
        auto& tx = tx_rx.first;
        auto& rx = tx_rx.second;
        std::vector<bool> out;
        EXPECT_FALSE(rx.has_changed());
        tx.send(true);
        // Copied before the change is consumed, so this reader starts with it still unseen.
        auto reader2 = rx;
        out.push_back(co_await rx.changed());  // consumes
        out.push_back(rx.value());
        EXPECT_FALSE(rx.has_changed());
        EXPECT_TRUE(reader2.has_changed());    // each reader has its own view
        tx.reset();
        out.push_back(co_await rx.changed());  // writer gone: completes, reports false
        co_return out;
    });
    EXPECT_EQ(r, (std::vector<bool>{true, true, false}));
}

TEST(WatchTest, WaitIsCancelledByTheTaskHandle) {
    auto ended = run_on_pool([](auto ex) -> asio::awaitable<bool> {
        auto tx_rx = make_watch(false);  // the writer stays alive in the pair
        auto& rx = tx_rx.second;
        auto task = quandrel::async::spawn(ex, [](auto rx) -> asio::awaitable<void> {
            co_await rx.changed();
            ADD_FAILURE() << "the wait should have been cancelled";
        }(rx));
        // Lets the task reach its wait, so that cancel ends a pending wait.
        co_await sleep_for(10ms);
        task.cancel();
        co_await task.join();
        co_return task.finished();
    });
    EXPECT_TRUE(ended);
}
