// One connection's Level II feed: the market of the subscribed symbol, the envelope encoder and
// the connection's sequence numbers. Transport-independent: the caller frames each envelope.
#pragma once

#include "buffer.hpp"
#include "envelope.hpp"
#include "market.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quandrel::sim {

// The most envelopes a paced stream writes at once, however far behind its rate it is.
inline constexpr std::uint64_t max_paced_batch = 8192;
// The payload of a "garbage" fault: 0xc1 is never used in MessagePack, so no decoder accepts it.
inline constexpr std::string_view garbage_payload = "\xc1\xc1 undecodable";

struct FeedOptions {
    std::uint64_t seed = 1;
    Price start_price = 0;        // 0: derived from the symbol
    std::uint64_t gap_every = 0;  // every Nth envelope skips one sequence number; 0 never
    // A trade's time text is the wall-clock time (UTC, to the millisecond) at which its envelope
    // is written, instead of the market's simulated clock: a client on the same machine can
    // tell how long a trade took from the relay to its screen.
    bool stamp_trade_time = false;
};

// What was appended.
struct Sent {
    std::uint64_t seq = 0;
    bool gap = false;  // a sequence number was skipped before this envelope
    EventKind kind = EventKind::depth;
};

class Feed {
public:
    explicit Feed(FeedOptions options) : options_(options) {}

    // Starts (or switches to) the market of `symbol`. Sequence numbers go on from where they
    // were: they count per connection, not per symbol.
    void subscribe(std::string_view symbol);
    [[nodiscard]] bool subscribed() const noexcept { return market_ != nullptr; }
    [[nodiscard]] const Market& market() const noexcept { return *market_; }

    // The two envelopes that open a subscription, then the stream. Each appends one envelope.
    Sent contract_info(Buffer& out);
    Sent snapshot(Buffer& out);
    Sent next(Buffer& out);

    [[nodiscard]] std::uint64_t envelopes() const noexcept { return envelopes_; }
    [[nodiscard]] std::uint64_t last_seq() const noexcept { return seq_; }

    // The simulator's own book as a JSON text: {"type":"BookDump","symbol":…,"seq":…,
    // "bids":[[position,price,size,exchange],…],"asks":[…]}, rows in position order. Not part
    // of the relay's protocol: clients that do not ask for it treat it as an unknown text.
    [[nodiscard]] std::string book_dump() const;

private:
    std::uint64_t take_seq(bool& gap) noexcept;

    FeedOptions options_;
    std::unique_ptr<Market> market_;
    std::unique_ptr<EnvelopeEncoder> encoder_;
    std::uint64_t seq_ = 0;
    std::uint64_t envelopes_ = 0;
    MarketEvent event_;
};

// The book dump of a fresh connection's feed for `symbol` after the contract information, the
// snapshot and `messages` stream messages: what a client that received exactly those holds.
[[nodiscard]] std::string book_after(const FeedOptions& options, std::string_view symbol, std::uint64_t messages);

// {"type":"Luld","data":{"symbol":…,"limit_up":…,"limit_down":…,"indicator":…}}
[[nodiscard]] std::string luld_band_json(const Market& m, std::string_view indicator);
// {"type":"Status","status":…,"symbol":…,"message":…}
[[nodiscard]] std::string status_json(std::string_view status, std::string_view symbol, std::string_view message);

}  // namespace quandrel::sim
