// Turning decoded relay messages into records on a session's channels, and the sequence check.
// Shared by both feed clients; the transports differ only in the wording of the gap line.
#pragma once

#include "async/channel.hpp"
#include "book_types.hpp"
#include "ibkr.hpp"
#include "l2_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace quandrel {

namespace recording {
class Hook;
}
class FeedHealth;

// The four outputs of a feed client; releasing them closes the channels for the forwarders.
struct FeedSenders {
    async::Sender<DepthUpdate> depth;
    async::Sender<TradeUpdate> trades;
    async::Sender<RtVolumeUpdate> rt_volume;
    async::Sender<CompanyInfoUpdate> company;
    // Where the client records what it receives (recording.hpp); null: nothing records.
    std::shared_ptr<recording::Hook> recording = nullptr;
    // Where the client reports its connections, arrivals and gaps (feed_health.hpp); null:
    // nobody watches.
    std::shared_ptr<FeedHealth> health = nullptr;
};

// The receiving ends, for whoever consumes a feed (the session's forwarders, the tap).
struct FeedReceivers {
    async::Receiver<DepthUpdate> depth;
    async::Receiver<TradeUpdate> trades;
    async::Receiver<RtVolumeUpdate> rt_volume;
    async::Receiver<CompanyInfoUpdate> company;
};

// Channel capacities of a session: depth, trades, real-time volume, company information.
inline constexpr std::size_t depth_channel_capacity = 1000;
inline constexpr std::size_t trades_channel_capacity = 1000;
inline constexpr std::size_t rt_volume_channel_capacity = 200;
inline constexpr std::size_t company_channel_capacity = 4;

struct FeedChannels {
    FeedSenders senders;
    FeedReceivers receivers;
};
[[nodiscard]] FeedChannels make_feed_channels();

enum class Transport {
    websocket,
    quic
};

// The transport's one name, as the settings' `protocol`, the command line, the events and the
// tools write it: "ws" or "quic".
[[nodiscard]] std::string_view transport_name(Transport t) noexcept;

// Logs the transport's gap warning when `seq` skips numbers after a non-zero `last_seq`; then
// `last_seq` = `seq`, always. Returns the number of messages missed (0: no gap).
std::uint64_t track_sequence(std::uint64_t seq, std::uint64_t& last_seq, Transport transport);

// Sends the message's record(s), waiting for room. Returns stop = true when the depth, trades
// or real-time-volume consumer is gone.
[[nodiscard]] boost::asio::awaitable<bool> dispatch_l2_message(L2Message msg, FeedSenders& senders);

// One insert per snapshot entry, bids then asks, each list in order; stops at a failed send.
boost::asio::awaitable<void> replay_snapshot_entries(std::vector<SnapshotEntry> bids,
                                                     std::vector<SnapshotEntry> asks,
                                                     async::Sender<DepthUpdate>& depth);

// Tells the depth consumer, in order, to drop both sides of the book: sent by a feed client
// when a connection has been (re)established and subscribed. Returns false when the depth
// consumer is gone.
[[nodiscard]] boost::asio::awaitable<bool> send_clear_book(async::Sender<DepthUpdate>& depth);

}  // namespace quandrel
