/*
 * Carries decoded relay messages onto the four channels of a session. A feed client first checks
 * an envelope's sequence number, then hands its message to the dispatcher, which builds the
 * matching record and waits for room in the channel. A true result tells the client to stop
 * because a consumer has gone. Snapshot rows and the clearing of the book travel on the same depth
 * channel as live updates, so their order is kept.
 */
#include "dispatch.hpp"

#include "log.hpp"

#include <type_traits>
#include <utility>

// Every argument of an awaited call below is a named local: g++ 12 may destroy a temporary
// that lives in a co_await full-expression twice.

namespace quandrel {

FeedChannels make_feed_channels() {
    auto [depth_tx, depth_rx] = async::make_channel<DepthUpdate>(depth_channel_capacity);
    auto [trades_tx, trades_rx] = async::make_channel<TradeUpdate>(trades_channel_capacity);
    auto [vol_tx, vol_rx] = async::make_channel<RtVolumeUpdate>(rt_volume_channel_capacity);
    auto [info_tx, info_rx] = async::make_channel<CompanyInfoUpdate>(company_channel_capacity);
    // The recording and health pointers aren't listed, so they stay null until someone sets them
    // on the senders.
    return FeedChannels{
        FeedSenders{std::move(depth_tx), std::move(trades_tx), std::move(vol_tx), std::move(info_tx)},
        FeedReceivers{std::move(depth_rx), std::move(trades_rx), std::move(vol_rx), std::move(info_rx)}};
}

std::string_view transport_name(Transport t) noexcept { return t == Transport::quic ? "quic" : "ws"; }

std::uint64_t track_sequence(std::uint64_t seq, std::uint64_t& last_seq, Transport transport) {
    // `last_seq + 1` would wrap at the largest value; a step back after it is no gap either.
    std::uint64_t missed = 0;
    // Zero in `last_seq` means nothing seen yet, so a first message is no gap. With last 5 and got
    // 9, 9 - 5 - 1 = 3 messages (6, 7 and 8) are missing.
    if (last_seq != 0 && seq > last_seq && seq - last_seq > 1) {
        missed = seq - last_seq - 1;
        if (transport == Transport::websocket) {
            log::get(log::ws_client_target)
                ->warn("L2 seq gap: {} messages missed (last={}, got={})", missed, last_seq, seq);
        } else {
            log::get(log::quic_client_target)
                ->warn("L2 QUIC seq gap: {} messages missed (last={}, got={})", missed, last_seq, seq);
        }
    }
    // A lower or repeated number becomes the new base too, so counting carries on from a sequence
    // that started again.
    last_seq = seq;
    return missed;
}

namespace {

Side side_of(const std::string& text) { return text == "bid" ? Side::bid : Side::ask; }

std::uint8_t operation_of(std::int32_t wire) {
    if (wire == 0) return depth_op::insert;
    if (wire == 2) return depth_op::remove;
    // 1 and every unknown value count as an update.
    return depth_op::update;
}

}  // namespace

boost::asio::awaitable<void> replay_snapshot_entries(std::vector<SnapshotEntry> bids,
                                                     std::vector<SnapshotEntry> asks,
                                                     async::Sender<DepthUpdate>& depth) {
    for (auto* list : {&bids, &asks}) {
        for (auto& e : *list) {
            DepthUpdate u{std::move(e.exchange), e.price, e.size, e.position, side_of(e.side),
                          depth_op::insert};
            if (!co_await depth.send(std::move(u))) co_return;
        }
    }
}

// `message` is taken by value so that it lives in the coroutine frame: the references into it stay
// valid while a send waits. `senders` is only referenced and must outlive the awaitable.
boost::asio::awaitable<bool> dispatch_l2_message(L2Message message, FeedSenders& senders) {
    // The case numbers are positions of the alternatives in L2Message; reordering those without
    // this switch makes std::get throw.
    switch (message.index()) {
        case 0: {
            auto& m = std::get<msg::Depth>(message);
            DepthUpdate u{std::move(m.exchange), m.price, m.size, m.position, side_of(m.side),
                          operation_of(m.operation)};
            co_return !co_await senders.depth.send(std::move(u));
        }
        case 1: {
            auto& m = std::get<msg::Trade>(message);
            TradeUpdate t{std::move(m.time), m.price, m.size, std::move(m.exchange)};
            co_return !co_await senders.trades.send(std::move(t));
        }
        case 2: {
            auto& m = std::get<msg::RtVolume>(message);
            RtVolumeUpdate v{m.total_volume, m.vwap};
            co_return !co_await senders.rt_volume.send(std::move(v));
        }
        case 3: {
            auto& m = std::get<msg::ContractInfo>(message);
            CompanyInfoUpdate info(
                CompanyInfo{std::move(m.long_name), std::move(m.industry), std::move(m.category)});
            (void)co_await senders.company.send(std::move(info));
            // The send's result is dropped on purpose: prices keep flowing without a company
            // consumer.
            co_return false;
        }
        case 4: {
            auto& m = std::get<msg::Snapshot>(message);
            co_await replay_snapshot_entries(std::move(m.bids), std::move(m.asks), senders.depth);
            co_return false;
        }
        default:
            co_return false;  // depth_status: discarded
    }
}

boost::asio::awaitable<bool> send_clear_book(async::Sender<DepthUpdate>& depth) {
    DepthUpdate u;
    u.operation = depth_op::clear_book;
    co_return co_await depth.send(std::move(u));
}

}  // namespace quandrel
