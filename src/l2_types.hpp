// The relay's Level II wire messages (MessagePack envelopes) and their decoder.
#pragma once

#include "result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quandrel {

struct SnapshotEntry {
    std::int32_t position = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;

    bool operator==(const SnapshotEntry&) const = default;
};

namespace msg {

struct Depth {
    std::string symbol;
    std::int32_t position = 0;
    std::int32_t operation = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;

    bool operator==(const Depth&) const = default;
};

struct Trade {
    std::string symbol;
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;

    bool operator==(const Trade&) const = default;
};

struct RtVolume {
    std::string symbol;
    double total_volume = 0.0;
    double vwap = 0.0;

    bool operator==(const RtVolume&) const = default;
};

struct ContractInfo {
    std::string symbol;
    std::string long_name;
    std::string industry;
    std::string category;

    bool operator==(const ContractInfo&) const = default;
};

struct Snapshot {
    std::string symbol;
    std::vector<SnapshotEntry> bids;
    std::vector<SnapshotEntry> asks;

    bool operator==(const Snapshot&) const = default;
};

struct DepthStatus {
    std::string symbol;
    std::string message;

    bool operator==(const DepthStatus&) const = default;
};

}  // namespace msg

// The variant's index is the tag's index on the wire: 0 "depth" … 5 "depth_status".
using L2Message =
    std::variant<msg::Depth, msg::Trade, msg::RtVolume, msg::ContractInfo, msg::Snapshot, msg::DepthStatus>;

// The wire tag ("depth", "trade", …) of a message.
[[nodiscard]] const char* message_tag(const L2Message& m) noexcept;

struct L2Envelope {
    std::uint64_t seq = 0;
    L2Message msg;
    // What the decoder left out to keep within feed_bounds.hpp: texts cut to the text bound,
    // snapshot entries beyond the book's row bound (per side).
    std::uint32_t texts_cut = 0;
    std::uint32_t rows_dropped = 0;

    bool operator==(const L2Envelope&) const = default;
};

// Decodes one complete payload (one WebSocket frame, QUIC datagram or stream frame), keeping
// within the bounds of feed_bounds.hpp: each text is cut to bounds::max_text_bytes at a
// character boundary, and a snapshot keeps the first bounds::max_book_rows entries of each side
// (the rest are still checked); the envelope counts both. Bytes
// after the first complete MessagePack value are ignored. Never reads out of bounds, never
// allocates more than the payload can hold and never recurses, whatever the input. Pure: no
// state is kept between calls, so any thread may call it.
//
// On failure the text names the problem and the field, e.g. "missing field `seq`", "duplicate
// field `type`", "unknown variant `foo`, expected one of …", "invalid type: string, expected i64
// for field `size`", "invalid value: 2147483648 out of range for i32 field `position`",
// "invalid length 6 for snapshot entry, expected 4 or 5 elements in `bids` entry 0",
// "truncated MessagePack". When a payload has several problems the first in this order is
// named: malformed MessagePack, then "seq", then "type", then the first bad entry in wire
// order, then the first missing field.
[[nodiscard]] Result<L2Envelope> decode_envelope(std::span<const std::uint8_t> payload);

namespace detail {
// The same decoding without the fast path that `decode_envelope` tries first, so that tests can
// check that both give the same answer.
[[nodiscard]] Result<L2Envelope> decode_envelope_full(std::span<const std::uint8_t> payload);
}  // namespace detail

}  // namespace quandrel
