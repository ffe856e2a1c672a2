/*
 * Checks how dispatch_l2_message routes decoded messages into the feed channels, and how
 * track_sequence reports missing sequence numbers. The dispatch tests share a pattern: a coroutine
 * started through run_on_pool makes its own channels, awaits dispatch with the sender side, then
 * reads the receiver side and returns plain values for the test body to assert on. A returned true
 * means the caller should stop feeding messages, and some tests close receivers first to see which
 * of them cause that.
 */
#include "dispatch.hpp"

#include "async/task.hpp"
#include "log.hpp"
#include "log_capture.hpp"
#include "run_on_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace quandrel;

using quandrel::test::run_on_pool;

namespace {

// Takes what is already queued and never waits: the loop ends on the first try_recv result other
// than value, so an empty channel gives an empty vector. It suits tests where dispatch has
// finished before the read.
std::vector<DepthUpdate> drain(async::Receiver<DepthUpdate>& rx) {
    std::vector<DepthUpdate> out;
    std::optional<DepthUpdate> v;
    while (rx.try_recv(v) == async::TryRecv::value) out.push_back(std::move(*v));
    return out;
}

// Side, operation and position vary by test; the other fields stay fixed, so the mapping test can
// compare them with literals such as 5.01 and 300.
msg::Depth depth_msg(std::string side, std::int32_t op, std::int32_t position = 1) {
    return msg::Depth{"ABAT", position, op, std::move(side), 5.01, 300, "ARCA"};
}


}  // namespace

TEST(DispatchTest, DepthSideAndOperationMapping) {
    struct Case {
        const char* side;
        std::int32_t wire_op;
        Side want_side;
        std::uint8_t want_op;
    };
    // Sides match exactly: `bid` gives Side::bid, while `BID` and an empty text both give
    // Side::ask. Operation 0 is an insert and 2 a remove; the other numbers tried, 1, 3, 7 and -1,
    // become an update instead of being refused.
    const Case cases[] = {
        {"bid", 0, Side::bid, depth_op::insert}, {"bid", 1, Side::bid, depth_op::update},
        {"ask", 2, Side::ask, depth_op::remove}, {"BID", 0, Side::ask, depth_op::insert},
        {"", 7, Side::ask, depth_op::update},    {"bid", -1, Side::bid, depth_op::update},
        {"bid", 3, Side::bid, depth_op::update},
    };
    for (const auto& c : cases) {
        auto got = run_on_pool([&](auto) -> asio::awaitable<std::vector<DepthUpdate>> {
            auto ch = make_feed_channels();
            L2Message m = depth_msg(c.side, c.wire_op);
            const bool stop = co_await dispatch_l2_message(std::move(m), ch.senders);
            EXPECT_FALSE(stop);
            co_return drain(ch.receivers.depth);
        });
        // ASSERT rather than EXPECT, since the lines below index got[0] and an empty vector must
        // end the test at this point.
        ASSERT_EQ(got.size(), 1u) << c.side << " " << c.wire_op;
        EXPECT_EQ(got[0].side, c.want_side) << c.side;
        EXPECT_EQ(got[0].operation, c.want_op) << c.wire_op;
        EXPECT_EQ(got[0].position, 1);
        EXPECT_EQ(got[0].price, 5.01);
        EXPECT_EQ(got[0].size, 300);
        EXPECT_EQ(got[0].exchange, "ARCA");
    }
}

TEST(DispatchTest, SnapshotBecomesInsertsBidsFirstWithEachEntrysOwnSide) {
    auto got = run_on_pool([](auto) -> asio::awaitable<std::vector<DepthUpdate>> {
        auto ch = make_feed_channels();
        // The bids list holds an entry marked `ask`, which separates list order from side: 4.99
        // stays second in the output, yet comes out as Side::ask.
        L2Message s = msg::Snapshot{
            "ABAT",
            {{0, "bid", 5.00, 100, "ARCA"}, {1, "ask", 4.99, 200, ""}, {2, "bid", 4.98, 300, "NSDQ"}},
            {{0, "ask", 5.01, 400, "EDGX"}, {1, "ask", 5.02, 500, "IEX"}}};
        EXPECT_FALSE(co_await dispatch_l2_message(std::move(s), ch.senders));
        co_return drain(ch.receivers.depth);
    });
    ASSERT_EQ(got.size(), 5u);
    const double prices[] = {5.00, 4.99, 4.98, 5.01, 5.02};
    const Side sides[] = {Side::bid, Side::ask, Side::bid, Side::ask, Side::ask};
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].price, prices[i]);
        EXPECT_EQ(got[i].side, sides[i]);  // the entry's side, not its list's
        EXPECT_EQ(got[i].operation, depth_op::insert);
    }
}

TEST(DispatchTest, GoneConsumersStopOnlyForDepthTradesAndVolume) {
    struct Outcome {
        bool trade_stop, info_stop, depth_after_info, volume_stop;
    };
    auto r = run_on_pool([](auto) -> asio::awaitable<Outcome> {
        auto ch = make_feed_channels();
        // Closed before the first dispatch: a missing company consumer must not end the feed, so
        // info_stop stays false and the depth message sent next still reaches its queue.
        ch.receivers.company.close();
        Outcome o{};
        L2Message info = msg::ContractInfo{"ABAT", "Long name of the company", "Industry", "Category"};
        L2Message depth = depth_msg("bid", 0);
        L2Message trade = msg::Trade{"ABAT", "09:30:00.000", 5.0, 100, ""};
        L2Message volume = msg::RtVolume{"ABAT", 1.0, 2.0};
        o.info_stop = co_await dispatch_l2_message(std::move(info), ch.senders);
        // Both halves are needed: dispatch must not ask to stop, and the one update must really be
        // waiting in the depth queue.
        o.depth_after_info = !co_await dispatch_l2_message(std::move(depth), ch.senders) &&
                             ch.receivers.depth.size() == 1;
        ch.receivers.trades.close();
        o.trade_stop = co_await dispatch_l2_message(std::move(trade), ch.senders);
        ch.receivers.rt_volume.close();
        o.volume_stop = co_await dispatch_l2_message(std::move(volume), ch.senders);
        co_return o;
    });
    EXPECT_FALSE(r.info_stop);
    EXPECT_TRUE(r.depth_after_info);
    EXPECT_TRUE(r.trade_stop);
    EXPECT_TRUE(r.volume_stop);
}

TEST(DispatchTest, SnapshotReplayStopsWhenDepthConsumerGoesButDispatchGoesOn) {
    auto stop = run_on_pool([](auto) -> asio::awaitable<std::pair<bool, bool>> {
        auto ch = make_feed_channels();
        ch.receivers.depth.close();
        L2Message s = msg::Snapshot{"ABAT", {{0, "bid", 5.0, 1, ""}}, {}};
        L2Message d = depth_msg("bid", 0);
        // Replaying a snapshot into a closed depth channel returns false, while the single depth
        // message sent after it returns true for the same closed channel.
        const bool snapshot_stop = co_await dispatch_l2_message(std::move(s), ch.senders);
        const bool depth_stop = co_await dispatch_l2_message(std::move(d), ch.senders);
        co_return std::pair{snapshot_stop, depth_stop};
    });
    EXPECT_FALSE(stop.first);
    EXPECT_TRUE(stop.second);
}

TEST(DispatchTest, FullChannelHoldsDispatchUntilConsumerTakesAndLosesNothing) {
    auto got = run_on_pool([](auto ex) -> asio::awaitable<std::vector<std::int32_t>> {
        auto ch = make_feed_channels();
        // 500 more than the channel holds, so the producer has to wait before it can finish.
        const int total = static_cast<int>(depth_channel_capacity) + 500;
        // The senders move into the producer's coroutine, so they go away when it returns and the
        // recv loop below can reach its end. They are parameters rather than captures: parameters
        // live in the coroutine frame, whereas captures would be lost with the temporary lambda.
        auto producer = async::spawn(ex, [](FeedSenders s, int n) -> asio::awaitable<void> {
            for (int i = 0; i < n; ++i) {
                L2Message m = depth_msg("bid", 1, i);
                if (co_await dispatch_l2_message(std::move(m), s)) co_return;
            }
        }(std::move(ch.senders), total));
        // Gives the producer time to fill the channel. With nothing taken yet, the size can settle
        // at the capacity but must not pass it.
        asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_EQ(ch.receivers.depth.size(), depth_channel_capacity);  // the producer waits
        std::vector<std::int32_t> positions;
        while (auto u = co_await ch.receivers.depth.recv()) positions.push_back(u->position);
        co_await producer.join();
        co_return positions;
    });
    ASSERT_EQ(got.size(), depth_channel_capacity + 500);
    // Position i was sent as message i, so equality at each index rules out loss, duplicates and
    // reordering at once.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<std::int32_t>(i));
}

TEST(DispatchTest, DepthStatusIsDiscarded) {
    auto sizes = run_on_pool([](auto) -> asio::awaitable<std::size_t> {
        auto ch = make_feed_channels();
        L2Message m = msg::DepthStatus{"ABAT", "trading halted on the primary listing exchange"};
        EXPECT_FALSE(co_await dispatch_l2_message(std::move(m), ch.senders));
        co_return ch.receivers.depth.size() + ch.receivers.trades.size() +
            ch.receivers.rt_volume.size() + ch.receivers.company.size();
    });
    EXPECT_EQ(sizes, 0u);
}

TEST(TrackSequenceTest, GapsAreWarnedWithTheRightNumbers) {
    constexpr std::uint64_t max_seq = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        Transport transport;
        std::vector<std::uint64_t> seqs;
        std::vector<std::string> want_lines;
        std::uint64_t want_last;
    };
    // A gap is got - last - 1: from 6 to 9 misses 7 and 8, hence 2. Repeats and steps back log
    // nothing but still move last, so 5, 5, 4, 7 is measured from 4 and also reports 2. The
    // transport decides the wording of the line.
    const Case cases[] = {
        {Transport::websocket, {5, 6, 9}, {"warning L2 seq gap: 2 messages missed (last=6, got=9)"}, 9},
        {Transport::websocket, {5, 5, 4, 7}, {"warning L2 seq gap: 2 messages missed (last=4, got=7)"}, 7},
        {Transport::quic, {5, 9}, {"warning L2 QUIC seq gap: 3 messages missed (last=5, got=9)"}, 9},
        {Transport::quic, {9, 7}, {}, 7},
        {Transport::websocket, {1000}, {}, 1000},  // first of a connection: never a gap
        {Transport::websocket, {0, 5}, {}, 5},     // after a 0: no gap
        // The largest sequence number: nothing can be more than one ahead of it, and what
        // follows it (the relay's counter starting again) is a step back.
        {Transport::websocket, {max_seq, 1}, {}, 1},
        {Transport::quic, {max_seq, 0, 1}, {}, 1},
        {Transport::websocket, {max_seq - 1, max_seq}, {}, max_seq},
        {Transport::websocket, {max_seq - 3, max_seq},
         {"warning L2 seq gap: 2 messages missed (last=18446744073709551612, got=18446744073709551615)"},
         max_seq},
    };
    for (const auto& c : cases) {
        const test::LogCapture logs({log::ws_client_target, log::quic_client_target});
        // 0 stands for no number seen yet, which is why a first value of 1000 gives no warning.
        // track_sequence updates last through the reference, carrying it from one call to the
        // next.
        std::uint64_t last = 0;
        for (auto s : c.seqs) track_sequence(s, last, c.transport);
        EXPECT_EQ(last, c.want_last);
        std::string expected;
        for (const auto& l : c.want_lines) expected += l + "\n";
        std::string logged;
        for (const auto& l : logs.entries()) {
            logged += std::string(spdlog::level::to_string_view(l.level).data()) + " " + l.text + "\n";
        }
        // Compares the whole log, so an extra line fails as surely as a missing or misnumbered
        // one.
        EXPECT_EQ(logged, expected);
    }
}
