/*
 * Drives the background forwarder coroutines with records sent through real channels, then checks
 * the events they emit and what they leave in the shared state. A typical test queues records,
 * starts a forwarder on a small thread pool, and polls from the test thread until the expected
 * events have appeared. Depth changes are merged into one book and emitted on a 100 ms grid,
 * trades go out one by one, and volume figures are stored without an event. The test keeps the
 * sender half of each channel, because dropping it ends the stream; a stop signal or a
 * cancellation ends a forwarder too. State behind a lock is reached through a coroutine that the
 * test thread waits for.
 */
#include "forwarders.hpp"

#include "async/task.hpp"
#include "commands.hpp"
#include "session_support.hpp"
#include "startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quandrel::app {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

// Builds a change for one book row at a fixed venue. With the default op, writing to an occupied
// position replaces that row and does not push the others down: the burst test writes 500 inserts
// and still expects five rows a side.
DepthUpdate change(Side side, std::int32_t position, double price, std::int64_t size,
                   std::uint8_t op = depth_op::insert) {
    return DepthUpdate{"NSDQ", price, size, position, side, op};
}

// One forwarder at a time against a fresh state, fed through real channels.
class ForwardersTest : public ::testing::Test {
protected:
    // The stop signal starts as false and its writer is kept in the fixture, so a forwarder given
    // stop_ runs until its stream ends or it is cancelled.
    ForwardersTest() {
        auto signal = async::make_watch(false);
        stop_tx_ = std::move(signal.first);
        stop_ = std::move(signal.second);
    }
    // Forwarders use handle_ and state_, so each one is cancelled and then joined while those
    // members still exist. Cancelling alone would not be enough, since a task may still be running
    // on the pool when the call returns. Tasks that have already finished pass through here as
    // well.
    ~ForwardersTest() override {
        for (auto& t : tasks_) {
            t.cancel();
            run([&t]() -> boost::asio::awaitable<void> { co_await t.join(); });
        }
    }

    // Runs `f` on the pool and waits for it.
    template <typename F>
    void run(F f) {
        // The call blocks until the coroutine is done, which keeps `f` and whatever it captures by
        // reference alive for the coroutine's whole run. get() also rethrows an exception from the
        // coroutine in the test. Call it from the test thread: blocking a pool thread here would
        // take away one of the two that do the work.
        boost::asio::co_spawn(pool_, f(), boost::asio::use_future).get();
    }
    // Runs a page command through the real dispatcher and returns its reply text. A failed command
    // marks the test as failed and yields an empty string, so the caller carries on.
    std::string command(const std::string& name, const std::string& args = "{}") {
        auto r = test::call_command(pool_, dispatcher_, handle_, state_, name, args);
        EXPECT_TRUE(r.ok()) << name;
        return r ? r.value() : std::string();
    }
    // Registers the task so that the destructor ends it. Tests that need to see a task finish by
    // itself spawn it directly and keep the handle.
    void start(boost::asio::awaitable<void> task) {
        tasks_.push_back(async::spawn(pool_.get_executor(), std::move(task)));
    }
    // Sends without waiting, so a full channel is a test failure: size the channel for everything
    // queued before the forwarder starts. The assertion leaves only this helper, and the calling
    // test continues after a failure.
    void queue(async::Sender<DepthUpdate>& tx, DepthUpdate u) { ASSERT_TRUE(tx.try_send(u)); }
    // Parses each depth event recorded so far, in emission order, so index i here matches index i
    // of handle_.named(events::depth_update). It works on a snapshot, which is why waiting
    // predicates call it again on each attempt.
    std::vector<nlohmann::json> depth_updates() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : handle_.named(events::depth_update)) out.push_back(nlohmann::json::parse(e.payload_json));
        return out;
    }
    // Reads the count from the book itself, under its lock, to tell what was applied apart from
    // what was emitted.
    std::uint64_t book_count() {
        std::uint64_t n = 0;
        run([&]() -> boost::asio::awaitable<void> {
            auto book = co_await state_->book.lock();
            n = book->update_count();
        });
        return n;
    }

    // Declared first and therefore destroyed last: handle_ is built on its executor and the tasks
    // run on it.
    boost::asio::thread_pool pool_{2};
    test::TimedHandle handle_{pool_.get_executor()};
    Dispatcher dispatcher_{page_commands()};
    // Default arguments and empty settings give the starting values the tests rely on, such as 15
    // ladder rows in the first depth update and "ibkr_rows":10 in the status event.
    std::shared_ptr<AppState> state_ =
        make_app_state(AppSettings::merge({}, config::Args::defaults()), config::Args::defaults());
    // Must outlive the forwarders under test, because losing the writer counts as a stop just like
    // sending true.
    async::WatchSender<bool> stop_tx_;
    async::WatchReceiver<bool> stop_;
    std::vector<async::TaskHandle> tasks_;
};

TEST_F(ForwardersTest, QueuedBurstIsAppliedBeforeTheFirstTickAndEmittedOnce) {
    auto ch = async::make_channel<DepthUpdate>(1000);
    // 500 changes on 5 positions: the ladder shows the last value of each.
    for (int i = 0; i < 500; ++i) {
        // Odd i goes to the bid and even i to the ask, at position i % 5. Position 0 is thus 9.99
        // on the bid and 10.01 on the ask, one cent further out per position. The whole burst is
        // in the channel before the forwarder starts, so one emission can cover it.
        queue(ch.first, change(i % 2 ? Side::bid : Side::ask, i % 5, 10.0 + (i % 2 ? -0.01 : 0.01) * (i % 5 + 1), i + 1));
    }
    start(ws_depth_background(handle_, state_, std::move(ch.second), stop_));

    ASSERT_TRUE(wait_until([&] { return handle_.count(events::depth_update) >= 1; }));
    std::this_thread::sleep_for(350ms);  // three more ticks, nothing new
    const auto updates = depth_updates();
    ASSERT_EQ(updates.size(), 1u);
    const auto& u = updates[0];
    EXPECT_EQ(u["update_count"], 500);
    ASSERT_EQ(u["bids"].size(), 5u);
    ASSERT_EQ(u["asks"].size(), 5u);
    // Exact comparison is intended: the expected price uses the same arithmetic as the queued one,
    // so any rounding along the way would show up.
    EXPECT_EQ(u["bids"][0]["price"].get<double>(), 10.0 + -0.01 * 1);
    EXPECT_EQ(u["asks"][0]["price"].get<double>(), 10.0 + 0.01 * 1);
    EXPECT_EQ(u["spread"].get<double>(), u["best_ask"].get<double>() - u["best_bid"].get<double>());
    // Each row holds its last size: position 0 was last written by change 495 (bid) and 490 (ask).
    EXPECT_EQ(u["bids"][0]["total_size"], 496);
    EXPECT_EQ(u["asks"][0]["total_size"], 491);
    EXPECT_TRUE(u["pressure_z"].is_null());  // first statistics update
}

TEST_F(ForwardersTest, NoChangeNoUpdateAndARefreshGivesExactlyOneAtTheNewDepth) {
    auto ch = async::make_channel<DepthUpdate>(1000);
    // Thirty rows are twice the starting depth, so both the cut to 15 and the later cut to 10 come
    // from the depth setting and not from a lack of rows.
    for (int i = 0; i < 30; ++i) queue(ch.first, change(Side::bid, i, 10.0 - 0.01 * i, 100));
    start(ws_depth_background(handle_, state_, std::move(ch.second), stop_));
    ASSERT_TRUE(wait_until([&] { return handle_.count(events::depth_update) == 1; }));
    EXPECT_EQ(depth_updates()[0]["bids"].size(), 15u);  // the command line's depth

    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(handle_.count(events::depth_update), 1u) << "no change, no update";

    command("set_depth", R"({"depth":3})");  // stored as 10
    ASSERT_TRUE(wait_until([&] { return handle_.count(events::depth_update) == 2; }));
    std::this_thread::sleep_for(300ms);
    const auto updates = depth_updates();
    ASSERT_EQ(updates.size(), 2u) << "one refresh, one update";
    EXPECT_EQ(updates[1]["bids"].size(), 10u);
    // The count is still 30, which shows that the second update came from the refresh and not from
    // a new change. The request flag is cleared once served, or each later tick would emit again.
    EXPECT_EQ(updates[1]["update_count"], 30);
    EXPECT_FALSE(state_->refresh_requested.load());
}

TEST_F(ForwardersTest, FirstTickSendsNothingWithoutAChange) {
    auto ch = async::make_channel<DepthUpdate>(10);
    start(ws_depth_background(handle_, state_, std::move(ch.second), stop_));
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(handle_.count(events::depth_update), 0u);
}

TEST_F(ForwardersTest, EmissionsKeepTheGridWhileChangesStream) {
    auto ch = async::make_channel<DepthUpdate>(1000);
    start(ws_depth_background(handle_, state_, std::move(ch.second), stop_));
    // A change every 2 ms for 0.8 s.
    std::int64_t sent = 0;
    const auto end = test::Clock::now() + 800ms;
    while (test::Clock::now() < end) {
        ++sent;
        // The asks cycle through 20 positions at one price. What matters is update_count, which
        // must reach the number sent.
        queue(ch.first, change(Side::ask, static_cast<std::int32_t>(sent % 20), 11.0, sent));
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(wait_until([&] {
        const auto u = depth_updates();
        return !u.empty() && u.back()["update_count"] == sent;
    })) << "the last emission shows every change";
    const auto events = handle_.named(events::depth_update);
    // 0.8 s holds about eight ticks of 100 ms, so 5 to 11 leaves room for a slow machine and for
    // the last emission after the loop. An emission per change would give hundreds.
    ASSERT_GE(events.size(), 5u);
    ASSERT_LE(events.size(), 11u);
    for (std::size_t i = 1; i < events.size(); ++i) {
        // 20 ms below the tick length, to allow for a late emission followed by one that is on
        // time.
        EXPECT_GE(events[i].at - events[i - 1].at, 80ms) << "emission " << i;
    }
}

TEST_F(ForwardersTest, ASaturatingProducerStillGetsAnUpdateEveryTick) {
    // A producer that refills the channel as fast as it takes records (faster than any feed
    // client decodes them): the emission must keep its 100 ms grid, and every record must still
    // be applied.
    auto ch = async::make_channel<DepthUpdate>(1000);
    // 200 rows a side: i = 0 is the ask at position 0 and 10.01, i = 1 the bid at position 0 and
    // 10.00, i = 399 the bid at position 199 and 8.01. Later passes write the same values again,
    // yet each record still raises update_count.
    std::vector<DepthUpdate> pattern;
    for (int i = 0; i < 400; ++i) {
        pattern.push_back(change(i % 2 ? Side::bid : Side::ask, i / 2, i % 2 ? 10.0 - 0.01 * (i / 2) : 10.01 + 0.01 * (i / 2),
                                 100 + i));
    }
    for (std::size_t i = 0; i < 1000; ++i) queue(ch.first, pattern[i % pattern.size()]);
    std::uint64_t sent = 1000;
    std::uint64_t full = 0;  // refused sends: the channel was full at that moment
    start(ws_depth_background(handle_, state_, std::move(ch.second), stop_));
    const auto end = test::Clock::now() + 1500ms;
    while (test::Clock::now() < end) {
        for (int k = 0; k < 64; ++k) {
            // A copy, so the pattern stays intact whatever the send does with its argument. `sent`
            // advances only on an accepted send, so a refused record is tried again and the
            // sequence has no holes: after the first 1000 records the next is pattern[200].
            DepthUpdate u = pattern[sent % pattern.size()];
            if (ch.first.try_send(u)) {
                ++sent;
            } else {
                ++full;
            }
        }
    }
    // Emissions after this moment no longer compete with the producer and say nothing about
    // starvation, so the loop below stops there.
    const auto produced_until = test::Clock::now();
    ASSERT_TRUE(wait_until([&] {
        const auto u = depth_updates();
        return !u.empty() && u.back()["update_count"] == sent;
    })) << "the last emission shows every change (" << sent << " sent)";
    EXPECT_EQ(book_count(), sent);

    // Taken before `updates`, so that `updates` cannot be the shorter list and the index is valid
    // in both.
    const auto events = handle_.named(events::depth_update);
    const auto updates = depth_updates();
    std::size_t during = 0;
    auto longest = test::Clock::duration::zero();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].at > produced_until) break;
        ++during;
        if (i > 0) {
            longest = std::max(longest, events[i].at - events[i - 1].at);
            EXPECT_GT(updates[i]["update_count"], updates[i - 1]["update_count"]) << i;
        }
    }
    EXPECT_GT(full, 0u) << "the producer never found the channel full: nothing was shown";
    // 1.5 s holds about 15 ticks; ten are enough to show that the timer gets its turn.
    EXPECT_GE(during, 10u) << "emissions while the channel was kept full (" << sent << " changes, " << full
                           << " refused sends)";
    // A starved timer would leave the whole run without an emission; a slow (sanitised, busy)
    // machine may stretch one tick.
    EXPECT_LE(longest, 600ms) << "longest gap between two emissions";
}

TEST_F(ForwardersTest, StopSignalWinsOverQueuedChanges) {
    // Both ways a stop can arrive: a value of true, or the writer disappearing while the value is
    // still false.
    const std::pair<const char*, bool> cases[] = {{"true sent", true}, {"writer gone", false}};
    for (const auto& [name, send_true] : cases) {
        auto signal = async::make_watch(false);
        auto ch = async::make_channel<DepthUpdate>(1000);
        // The changes and the stop are both ready before the task starts, so its first look at its
        // sources has to choose between them. An untouched book shows that the stop was taken
        // first.
        for (int i = 0; i < 100; ++i) queue(ch.first, change(Side::bid, i, 10.0, 1));
        if (send_true) {
            signal.first.send(true);
        } else {
            signal.first.reset();
        }
        test::LogCapture logs;
        auto task = async::spawn(pool_.get_executor(),
                                 ws_depth_background(handle_, state_, std::move(ch.second), signal.second));
        ASSERT_TRUE(wait_until([&] { return task.finished(); })) << name;
        EXPECT_EQ(book_count(), 0u) << name;
        EXPECT_TRUE(ch.first.is_closed()) << name << ": the receiver is released";
        EXPECT_TRUE(logs.contains("WS depth background task shutting down")) << name;
    }
    EXPECT_EQ(handle_.count(events::depth_update), 0u);
}

TEST_F(ForwardersTest, EndOfStreamReportsTheDisconnection) {
    // Starts from a connected state with a symbol, so the false in the event and in get_state can
    // only come from the forwarder's handling of the ended stream.
    run([&]() -> boost::asio::awaitable<void> {
        *co_await state_->connected.lock() = true;
        *co_await state_->symbol.lock() = "ABAT";
    });
    auto ch = async::make_channel<DepthUpdate>(10);
    test::LogCapture logs;
    auto task = async::spawn(pool_.get_executor(),
                             ws_depth_background(handle_, state_, std::move(ch.second), stop_));
    // Dropping the sender ends the stream, while the stop signal stays false.
    ch.first.reset();
    ASSERT_TRUE(wait_until([&] { return task.finished(); }));
    const auto status = handle_.named(events::connection_status);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].payload_json, R"({"connected":false,"symbol":"ABAT","ibkr_rows":10})");
    EXPECT_NE(command("get_state").find(R"("connected":false)"), std::string::npos);
    EXPECT_TRUE(logs.contains("INFO quandrel_gui: WS depth stream ended"));
}

TEST_F(ForwardersTest, ClearBookDropsTheRowsOfThePreviousConnection) {
    auto ch = async::make_channel<DepthUpdate>(1000);
    start(ws_depth_background(handle_, state_, std::move(ch.second), stop_));
    for (int i = 0; i < 8; ++i) queue(ch.first, change(Side::bid, i, 10.0 - 0.01 * i, 100));
    for (int i = 0; i < 8; ++i) queue(ch.first, change(Side::ask, i, 10.1 + 0.01 * i, 100));
    ASSERT_TRUE(wait_until([&] { return handle_.count(events::depth_update) == 1; }));
    // A new connection: clear, then a snapshot naming fewer rows.
    queue(ch.first, change(Side::bid, 0, 0.0, 0, depth_op::clear_book));
    queue(ch.first, change(Side::bid, 0, 9.5, 7));
    queue(ch.first, change(Side::ask, 0, 9.6, 8));
    ASSERT_TRUE(wait_until([&] { return handle_.count(events::depth_update) == 2; }));
    const auto u = depth_updates()[1];
    EXPECT_EQ(u["bids"], nlohmann::json::parse(R"([{"price":9.5,"total_size":7,"exchanges":[["NSDQ",7]]}])"));
    EXPECT_EQ(u["asks"], nlohmann::json::parse(R"([{"price":9.6,"total_size":8,"exchanges":[["NSDQ",8]]}])"));
    // 16 rows from the first snapshot plus 2 from the second.
    EXPECT_EQ(u["update_count"], 18);  // the clear is not a relay change
}

TEST_F(ForwardersTest, TradesAreForwardedOneByOneUnchanged) {
    auto ch = async::make_channel<TradeUpdate>(1000);
    for (int i = 0; i < 50; ++i) {
        // The values cover what forwarding might alter: quotation marks that JSON must escape, a
        // size of 0 in the first trade, and an empty exchange in each odd one.
        TradeUpdate t{"2026-12-14 09:30:0" + std::to_string(i % 10) + ".5 \"ET\"", 10.0 + i, i, i % 2 ? "" : "ARCA"};
        ASSERT_TRUE(ch.first.try_send(t));
    }
    start(ws_trades_background(handle_, state_, std::move(ch.second), stop_));
    ASSERT_TRUE(wait_until([&] { return handle_.count(events::trade_update) == 50; }));
    const auto trades = handle_.named(events::trade_update);
    EXPECT_EQ(trades[0].payload_json,
              R"({"time":"2026-12-14 09:30:00.5 \"ET\"","price":10.0,"size":0,"exchange":"ARCA"})");
    EXPECT_EQ(trades[49].payload_json,
              R"({"time":"2026-12-14 09:30:09.5 \"ET\"","price":59.0,"size":49,"exchange":""})");
    EXPECT_EQ(handle_.count(events::depth_update), 0u);
}

TEST_F(ForwardersTest, TradesCarryTheirQuoteOnlyWhileTheTapeColoursByQuote) {
    // Fills the book directly, without a depth forwarder, giving a best bid of 10.00 and a best
    // ask of 10.02. The second bid row must not affect the result.
    run([this]() -> boost::asio::awaitable<void> {
        auto book = co_await state_->book.lock();
        book->apply(change(Side::bid, 0, 10.00, 100));
        book->apply(change(Side::bid, 1, 9.99, 100));
        book->apply(change(Side::ask, 0, 10.02, 100));
    });
    auto ch = async::make_channel<TradeUpdate>(10);
    start(ws_trades_background(handle_, state_, std::move(ch.second), stop_));
    const auto trade = [&](double price) {
        TradeUpdate t{"09:30:00", price, 100, "ARCA"};
        ASSERT_TRUE(ch.first.try_send(t));
    };
    trade(10.02);
    // The first trade has to be out before the setting changes, or it could be handled under the
    // new one and carry a quote.
    ASSERT_TRUE(wait_until([&] { return handle_.count(events::trade_update) == 1; }));
    EXPECT_EQ(handle_.named(events::trade_update)[0].payload_json,
              R"({"time":"09:30:00","price":10.02,"size":100,"exchange":"ARCA"})");

    command("save_display", R"({"tape_min":0,"large_print":10000,"tape_colours":"quote","tape_rows":200,"high_contrast":false})");
    // Against 10.00 / 10.02, a trade at or above the ask is "up" (10.02, 10.03), one at or below
    // the bid is "down" (10.00, 9.95), and one in between is "flat" (10.01). The leading "-"
    // expected below is the trade sent before the switch.
    for (double price : {10.02, 10.03, 10.00, 9.95, 10.01}) trade(price);
    ASSERT_TRUE(wait_until([&] { return handle_.count(events::trade_update) == 6; }));
    std::vector<std::string> quotes;
    for (const auto& e : handle_.named(events::trade_update)) {
        const auto j = nlohmann::json::parse(e.payload_json);
        quotes.push_back(j.contains("quote") ? j["quote"].get<std::string>() : "-");
    }
    EXPECT_EQ(quotes, (std::vector<std::string>{"-", "up", "up", "down", "down", "flat"}));
}

TEST_F(ForwardersTest, FlowMembersComeAndGoWithSetFlowAndChangesAgeOut) {
    auto ch = async::make_channel<DepthUpdate>(100);
    queue(ch.first, change(Side::bid, 0, 10.00, 100));
    start(ws_depth_background(handle_, state_, std::move(ch.second), stop_));
    ASSERT_TRUE(wait_until([&] { return handle_.count(events::depth_update) >= 1; }));
    EXPECT_FALSE(depth_updates().back().contains("bid_flow"));

    // Looks at the newest update alone, so members seen in an older emission do not satisfy a wait
    // after they have gone.
    const auto latest_with = [&](const char* key) -> std::optional<nlohmann::json> {
        const auto all = depth_updates();
        if (all.empty() || !all.back().contains(key)) return std::nullopt;
        return all.back();
    };
    command("set_flow", R"({"on":true})");
    // Emitted for the switch alone (the book has not changed), members last.
    ASSERT_TRUE(wait_until([&] { return latest_with("bid_flow").has_value(); }));
    const auto raw = handle_.named(events::depth_update).back().payload_json;
    // The expected tail is exactly 30 characters long. The bid has one row without a change, hence
    // [0], and the ask side has no rows, hence [].
    EXPECT_EQ(raw.substr(raw.size() - 30), R"(,"bid_flow":[0],"ask_flow":[]})") << raw;

    // The bid row goes from 100 to 300, a flow of 200. The ask row is new and reports null at
    // first. The two may land in different ticks, so the wait looks for one update that shows
    // both.
    queue(ch.first, change(Side::bid, 0, 10.00, 300));
    queue(ch.first, change(Side::ask, 0, 10.02, 50));
    ASSERT_TRUE(wait_until([&] {
        const auto u = latest_with("bid_flow");
        return u && (*u)["bid_flow"] == nlohmann::json::parse("[200]") &&
               (*u)["ask_flow"] == nlohmann::json::parse("[null]");
    }));
    // Nothing changes in the book from here: the changes age out of the five seconds and the
    // ladder says so without a book change.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto u = latest_with("bid_flow");
            return u && (*u)["bid_flow"] == nlohmann::json::parse("[0]") &&
                   (*u)["ask_flow"] == nlohmann::json::parse("[0]");
        },
        15s));

    command("set_flow", R"({"on":false})");
    ASSERT_TRUE(wait_until([&] { return !depth_updates().back().contains("bid_flow"); }));
    const auto count = handle_.count(events::depth_update);
    std::this_thread::sleep_for(300ms);  // off and settled: no emissions without a change
    EXPECT_EQ(handle_.count(events::depth_update), count);
}

// How the session's disconnect ends them: cancellation ends each forwarder while it waits on its
// sources, although none of them closes or signals.
TEST_F(ForwardersTest, CancellationEndsEachForwarderWaitingOnOpenSources) {
    // The four senders stay alive in this scope and stop_ stays false, which leaves cancellation
    // as the one thing that can end the tasks.
    auto depth = async::make_channel<DepthUpdate>(10);
    auto trades = async::make_channel<TradeUpdate>(10);
    auto volume = async::make_channel<RtVolumeUpdate>(10);
    auto company = async::make_channel<CompanyInfoUpdate>(10);
    start(ws_depth_background(handle_, state_, std::move(depth.second), stop_));
    start(ws_trades_background(handle_, state_, std::move(trades.second), stop_));
    start(ws_rtvolume_background(state_, std::move(volume.second), stop_));
    start(ws_info_background(handle_, state_, std::move(company.second), stop_));
    // One element through the depth and trades forwarders: both have waited and been woken.
    queue(depth.first, change(Side::bid, 0, 10.0, 100));
    TradeUpdate t{"09:30:00", 10.0, 1, "ARCA"};
    ASSERT_TRUE(trades.first.try_send(t));
    ASSERT_TRUE(wait_until([&] {
        return handle_.count(events::trade_update) == 1 && handle_.count(events::depth_update) == 1;
    }));

    // Cancels all of them before waiting for any, as each must end without help from another.
    for (auto& task : tasks_) task.cancel();
    EXPECT_TRUE(wait_until([&] {
        return std::all_of(tasks_.begin(), tasks_.end(), [](const auto& task) { return task.finished(); });
    }, 10s));
    EXPECT_TRUE(trades.first.is_closed() && depth.first.is_closed() && volume.first.is_closed() &&
                company.first.is_closed())
        << "an ended forwarder drops its channel";
}

TEST_F(ForwardersTest, VolumeAndVwapKeepTheirValueUnlessAboveZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each step's records, then the stored values once they are handled. A record that must
    // change nothing is followed by one that changes a single member, so its effect shows.
    struct Step {
        std::vector<RtVolumeUpdate> in;
        double volume, vwap;
    };
    // Volume and VWAP are judged separately: {0.0, 10.5} keeps 1500 and still updates the VWAP.
    // Negative values are ignored, and so is NaN, for which a comparison with zero is false. Each
    // step builds on the values left by the one before.
    const Step steps[] = {
        {{{1500.0, 10.25}}, 1500.0, 10.25},
        {{{0.0, 10.5}}, 1500.0, 10.5},
        {{{2000.0, 0.0}}, 2000.0, 10.5},
        {{{-1.0, -2.0}, {0.0, 11.0}}, 2000.0, 11.0},
        {{{nan, nan}, {2500.0, 0.0}}, 2500.0, 11.0},
    };
    auto ch = async::make_channel<RtVolumeUpdate>(200);
    start(ws_rtvolume_background(state_, std::move(ch.second), stop_));
    for (const auto& step : steps) {
        for (auto v : step.in) ASSERT_TRUE(ch.first.try_send(v));
        // No step expects -1, so it marks a value not yet read in the failure message.
        double volume = -1, vwap = -1;
        EXPECT_TRUE(wait_until([&] {
            // The two locks are taken one after the other, so a read may mix values from before
            // and after a record. The wait repeats until both match.
            run([&]() -> boost::asio::awaitable<void> {
                volume = *co_await state_->total_volume.lock();
                vwap = *co_await state_->vwap.lock();
            });
            return volume == step.volume && vwap == step.vwap;
        })) << step.volume << " " << step.vwap << " → " << volume << " " << vwap;
    }
    EXPECT_TRUE(handle_.events().empty());
}

TEST_F(ForwardersTest, CompanyNoticesReplaceTheStoredOneAndAnAbsentOneEndsTheTask) {
    auto ch = async::make_channel<CompanyInfoUpdate>(4);
    for (const char* name : {"Alpha Inc", "Beta Corp"}) {
        CompanyInfoUpdate notice = CompanyInfo{name, "Tech", "Software"};
        ASSERT_TRUE(ch.first.try_send(notice));
    }
    // A default-made notice holds no company. It is queued last, behind two real ones, to show
    // that those are handled first and that the task then ends although the sender is still open.
    CompanyInfoUpdate absent;
    ASSERT_TRUE(ch.first.try_send(absent));
    auto task = async::spawn(pool_.get_executor(),
                             ws_info_background(handle_, state_, std::move(ch.second), stop_));
    ASSERT_TRUE(wait_until([&] { return task.finished(); }));
    const auto info = handle_.named(events::company_info);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[1].payload_json, R"({"long_name":"Beta Corp","industry":"Tech","category":"Software"})");
    EXPECT_NE(command("get_state").find(R"("company_info":{"long_name":"Beta Corp")"), std::string::npos);
    EXPECT_TRUE(ch.first.is_closed());
}


TEST_F(ForwardersTest, LevelsShownWithTheirVenuesCutAreHitsOfTheVenuesBound) {
    // (venues at the best bid, levels cut in each emission)
    for (const auto& [venues, cut] : {std::pair{50, 0}, std::pair{60, 1}}) {
        SCOPED_TRACE(venues);
        // A new counter for each case, so the hits of one do not add to the next. The book and the
        // recorded events are shared between the cases, which is why each begins with a clear and
        // remembers the event count.
        auto health = std::make_shared<FeedHealth>(Transport::websocket);
        auto ch = async::make_channel<DepthUpdate>(1000);
        queue(ch.first, DepthUpdate{"", 0.0, 0, 0, Side::bid, depth_op::clear_book});  // as a new connection does
        for (int i = 0; i < venues; ++i) {
            // All venues quote the same price at different positions, so the rows join into one
            // level with many venues.
            queue(ch.first, DepthUpdate{"V" + std::to_string(i), 10.0, 100, i, Side::bid, depth_op::insert});
        }
        queue(ch.first, change(Side::ask, 0, 10.01, 5));
        const std::size_t before = handle_.count(events::depth_update);
        start(ws_depth_background(handle_, state_, std::move(ch.second), stop_, health));
        ASSERT_TRUE(wait_until([&] { return handle_.count(events::depth_update) > before; }));
        const auto u = depth_updates().back();
        const auto shown = std::min<std::size_t>(static_cast<std::size_t>(venues), bounds::max_level_venues);
        // A cut level lists the venues up to the bound and one entry more; an uncut level lists
        // just its own.
        ASSERT_EQ(u["bids"][0]["exchanges"].size(), shown + (cut ? 1 : 0));
        EXPECT_EQ(health->bounds().count(Bound::venues), static_cast<std::uint64_t>(cut));
        // The forwarder must be gone before the next case starts, as it works on the same state
        // and handle. Clearing the list keeps the finished tasks out of the next round.
        for (auto& t : tasks_) t.cancel();
        for (auto& t : tasks_) run([&t]() -> boost::asio::awaitable<void> { co_await t.join(); });
        tasks_.clear();
    }
}

}  // namespace
}  // namespace quandrel::app
