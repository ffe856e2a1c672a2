// MessagePack encoding of the relay's Level II envelopes: one map per message holding "seq",
// "type" and the message's fields side by side. Independent of the transport: the caller frames
// the bytes (a WebSocket binary frame, a QUIC datagram or a length-prefixed stream frame).
#pragma once

#include "buffer.hpp"
#include "market.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quandrel::sim {

class EnvelopeEncoder {
public:
    explicit EnvelopeEncoder(std::string_view symbol);

    // A "depth", "trade" or "rt_volume" envelope for one market event. A depth row without a
    // venue is sent without the "exchange" key.
    void event(Buffer& out, std::uint64_t seq, const MarketEvent& e) const;
    void contract_info(Buffer& out, std::uint64_t seq, const CompanyDetails& c) const;
    // The whole book. Entries come in all three forms the relay uses: maps, 5-element arrays
    // and, for rows without a venue, 4-element arrays.
    void snapshot(Buffer& out, std::uint64_t seq, const Market& m) const;

    // The most bytes one event envelope can take.
    [[nodiscard]] std::size_t max_event_size() const noexcept { return 160 + symbol_field_.size(); }

private:
    std::string symbol_field_;  // the key "symbol" and the symbol, encoded once
};

// Low-level MessagePack writers, exposed for the tests and other encoders.
namespace mp {
void put_str(Buffer& out, std::string_view s);
void put_uint(Buffer& out, std::uint64_t v);
void put_int(Buffer& out, std::int64_t v);
void put_f64(Buffer& out, double v);
void put_map_header(Buffer& out, std::uint32_t n);
void put_array_header(Buffer& out, std::uint32_t n);
}  // namespace mp

}  // namespace quandrel::sim
