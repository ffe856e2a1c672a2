/*
 * Turns market events, company details and whole books into MessagePack maps appended to a Buffer.
 * The raw writers store through a bare pointer and return it advanced, while the mp functions wrap
 * them with a prepare and commit of their own. The event path reserves its worst case once and
 * uses raw writers throughout; the contract information and the snapshot, whose lengths vary, go
 * field by field through mp. Each envelope begins with the sequence number, the type and the
 * symbol field that the constructor encoded. Headers announce their counts before the contents, so
 * a count and the fields written after it must change together.
 */
#include "envelope.hpp"

#include <bit>
#include <cstring>

namespace quandrel::sim {
namespace {

// Raw writers: the caller has made room with Buffer::prepare.
inline std::uint8_t* raw(std::uint8_t* p, std::string_view bytes) noexcept {
    std::memcpy(p, bytes.data(), bytes.size());
    return p + bytes.size();
}

// Picks the shortest header that holds the length, from one byte up to five, so the caller needs
// room for s.size() + 5. A 31-byte text starts with 0xbf, a 32-byte one with 0xd9 0x20.
inline std::uint8_t* raw_str(std::uint8_t* p, std::string_view s) noexcept {
    const std::size_t n = s.size();
    if (n < 32) {
        *p++ = static_cast<std::uint8_t>(0xa0 | n);
    } else if (n < 256) {
        *p++ = 0xd9;
        *p++ = static_cast<std::uint8_t>(n);
    } else if (n < 65536) {
        *p++ = 0xda;
        *p++ = static_cast<std::uint8_t>(n >> 8);
        *p++ = static_cast<std::uint8_t>(n);
    } else {
        *p++ = 0xdb;
        for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(n >> shift);
    }
    return raw(p, s);
}

// Uses the smallest unsigned form: 127 is one byte, 200 is cc c8 and 300 is cd 01 2c. At most 9
// bytes are written.
inline std::uint8_t* raw_uint(std::uint8_t* p, std::uint64_t v) noexcept {
    if (v < 128) {
        *p++ = static_cast<std::uint8_t>(v);
        return p;
    }
    int bytes;
    if (v < 0x100) {
        *p++ = 0xcc;
        bytes = 1;
    } else if (v < 0x10000) {
        *p++ = 0xcd;
        bytes = 2;
    } else if (v < 0x100000000ULL) {
        *p++ = 0xce;
        bytes = 4;
    } else {
        *p++ = 0xcf;
        bytes = 8;
    }
    // MessagePack numbers are big-endian; shifting gives that order on any host.
    for (int i = bytes - 1; i >= 0; --i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
    return p;
}

// Non-negative values share the compact unsigned forms. From -32 to -1 the low byte of the two's
// complement is already the encoding (-1 is 0xff, -32 is 0xe0); anything lower takes the full 9
// bytes, even -33.
inline std::uint8_t* raw_int(std::uint8_t* p, std::int64_t v) noexcept {
    if (v >= 0) return raw_uint(p, static_cast<std::uint64_t>(v));
    if (v >= -32) {
        *p++ = static_cast<std::uint8_t>(v);
        return p;
    }
    *p++ = 0xd3;
    const auto u = static_cast<std::uint64_t>(v);
    for (int i = 7; i >= 0; --i) *p++ = static_cast<std::uint8_t>(u >> (8 * i));
    return p;
}

inline std::uint8_t* raw_f64(std::uint8_t* p, double v) noexcept {
    *p++ = 0xcb;
    // The bit pattern is moved into an integer so that the same shifts put it in big-endian order.
    const auto u = std::bit_cast<std::uint64_t>(v);
    for (int i = 7; i >= 0; --i) *p++ = static_cast<std::uint8_t>(u >> (8 * i));
    return p;
}

// Keys and fixed values, encoded by hand once: fixstr headers are 0xa0 | length.
constexpr std::string_view k_seq = "\xa3seq";
// Split in two because a hex escape takes in every hex digit that follows: the "de" of "depth"
// would become part of \xa5. The same holds before "bid", "ask" and "exchange".
constexpr std::string_view k_type_depth = "\xa4type\xa5"
                                          "depth";
constexpr std::string_view k_type_trade = "\xa4type\xa5trade";
constexpr std::string_view k_type_rt_volume = "\xa4type\xa9rt_volume";
constexpr std::string_view k_position = "\xa8position";
constexpr std::string_view k_operation = "\xa9operation";
constexpr std::string_view k_side_bid = "\xa4side\xa3"
                                        "bid";
constexpr std::string_view k_side_ask = "\xa4side\xa3"
                                        "ask";
constexpr std::string_view k_price = "\xa5price";
constexpr std::string_view k_size = "\xa4size";
constexpr std::string_view k_exchange = "\xa8"
                                        "exchange";
// The trailing \xac is the header of the value, so the 12 characters must follow raw, without a
// header of their own.
constexpr std::string_view k_time = "\xa4time\xac";  // the value is always 12 characters
constexpr std::string_view k_total_volume = "\xac"
                                            "total_volume";
constexpr std::string_view k_vwap = "\xa4vwap";

std::string_view side_text(BookSide s) { return s == BookSide::bid ? "bid" : "ask"; }

}  // namespace

namespace mp {
// 5 is the longest string header: a marker and a 32-bit length.
void put_str(Buffer& out, std::string_view s) { out.commit_to(raw_str(out.prepare(s.size() + 5), s)); }
// 9 bytes hold the widest number, a marker and 8 bytes of value.
void put_uint(Buffer& out, std::uint64_t v) { out.commit_to(raw_uint(out.prepare(9), v)); }
void put_int(Buffer& out, std::int64_t v) { out.commit_to(raw_int(out.prepare(9), v)); }
void put_f64(Buffer& out, double v) { out.commit_to(raw_f64(out.prepare(9), v)); }
// n counts key and value pairs, not single elements. Up to 15 fit in the marker byte itself, so 5
// pairs give 0x85.
void put_map_header(Buffer& out, std::uint32_t n) {
    std::uint8_t* p = out.prepare(5);
    if (n < 16) {
        *p++ = static_cast<std::uint8_t>(0x80 | n);
    } else if (n < 65536) {
        *p++ = 0xde;
        *p++ = static_cast<std::uint8_t>(n >> 8);
        *p++ = static_cast<std::uint8_t>(n);
    } else {
        *p++ = 0xdf;
        for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(n >> shift);
    }
    out.commit_to(p);
}
void put_array_header(Buffer& out, std::uint32_t n) {
    std::uint8_t* p = out.prepare(5);
    if (n < 16) {
        *p++ = static_cast<std::uint8_t>(0x90 | n);
    } else if (n < 65536) {
        *p++ = 0xdc;
        *p++ = static_cast<std::uint8_t>(n >> 8);
        *p++ = static_cast<std::uint8_t>(n);
    } else {
        *p++ = 0xdd;
        for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(n >> shift);
    }
    out.commit_to(p);
}
}  // namespace mp

// Encodes key and value together in a scratch buffer, so that every envelope copies them in one
// go. For "ABAT" the field is 7 + 5 = 12 bytes.
EnvelopeEncoder::EnvelopeEncoder(std::string_view symbol) {
    Buffer b;
    mp::put_str(b, "symbol");
    mp::put_str(b, symbol);
    symbol_field_.assign(b.view());
}

// The single prepare must cover the whole envelope, as the raw writers check no bounds. A field
// added here has to fit within max_event_size.
void EnvelopeEncoder::event(Buffer& out, std::uint64_t seq, const MarketEvent& e) const {
    std::uint8_t* p = out.prepare(max_event_size());
    const std::string_view venue = venue_codes()[e.venue];
    switch (e.kind) {
        // Eight pairs without a venue, nine with one; the count in the header has to match the
        // fields written below.
        case EventKind::depth:
            *p++ = static_cast<std::uint8_t>(0x80 | (venue.empty() ? 8 : 9));
            p = raw_uint(raw(p, k_seq), seq);
            p = raw(p, k_type_depth);
            p = raw(p, symbol_field_);
            p = raw_int(raw(p, k_position), e.position);
            p = raw_int(raw(p, k_operation), e.operation);
            p = raw(p, e.side == BookSide::bid ? k_side_bid : k_side_ask);
            p = raw_f64(raw(p, k_price), to_dollars(e.price));
            p = raw_int(raw(p, k_size), e.size);
            if (!venue.empty()) p = raw_str(raw(p, k_exchange), venue);
            break;
        case EventKind::trade:
            *p++ = static_cast<std::uint8_t>(0x80 | 7);
            p = raw_uint(raw(p, k_seq), seq);
            p = raw(p, k_type_trade);
            p = raw(p, symbol_field_);
            // Written without raw_str because k_time already ends in the string header.
            p = raw(raw(p, k_time), std::string_view(e.time.data(), e.time.size()));
            p = raw_f64(raw(p, k_price), to_dollars(e.price));
            p = raw_int(raw(p, k_size), e.size);
            // Written unconditionally to match the fixed count of 7; Market gives each trade an
            // exchange, so the venue is not empty here.
            p = raw_str(raw(p, k_exchange), venue);
            break;
        case EventKind::rt_volume:
            *p++ = static_cast<std::uint8_t>(0x80 | 5);
            p = raw_uint(raw(p, k_seq), seq);
            p = raw(p, k_type_rt_volume);
            p = raw(p, symbol_field_);
            p = raw_f64(raw(p, k_total_volume), e.total_volume);
            p = raw_f64(raw(p, k_vwap), e.vwap);
            break;
    }
    // Only now do the bytes become part of the buffer, up to where p has advanced.
    out.commit_to(p);
}

void EnvelopeEncoder::contract_info(Buffer& out, std::uint64_t seq, const CompanyDetails& c) const {
    mp::put_map_header(out, 6);
    out.append(k_seq);
    mp::put_uint(out, seq);
    mp::put_str(out, "type");
    mp::put_str(out, "contract_info");
    out.append(symbol_field_);
    mp::put_str(out, "long_name");
    mp::put_str(out, c.long_name);
    mp::put_str(out, "industry");
    mp::put_str(out, c.industry);
    mp::put_str(out, "category");
    mp::put_str(out, c.category);
}

// The map has five pairs: the three common ones, then "bids" and "asks", each holding an array of
// rows.
void EnvelopeEncoder::snapshot(Buffer& out, std::uint64_t seq, const Market& m) const {
    mp::put_map_header(out, 5);
    out.append(k_seq);
    mp::put_uint(out, seq);
    mp::put_str(out, "type");
    mp::put_str(out, "snapshot");
    out.append(symbol_field_);
    for (BookSide s : {BookSide::bid, BookSide::ask}) {
        mp::put_str(out, s == BookSide::bid ? "bids" : "asks");
        // The length goes out before the rows, so row_count must equal the number of used rows the
        // loop below finds; otherwise the decoder loses its place.
        mp::put_array_header(out, static_cast<std::uint32_t>(m.row_count(s)));
        const SideRows& rows = m.rows(s);
        for (int pos = 0; pos < max_rows; ++pos) {
            const Row& r = rows[static_cast<std::size_t>(pos)];
            if (!r.used) continue;
            const std::string_view venue = venue_codes()[r.venue];
            // The position decides the form: 0, 3, 6 and so on are sent as maps, the others as
            // arrays. Market's constructor puts its row without a venue at a position such as 1 or
            // 4, so an opening snapshot includes a 4-element array.
            if (pos % 3 == 0) {
                mp::put_map_header(out, venue.empty() ? 4 : 5);
                mp::put_str(out, "position");
                mp::put_int(out, pos);
                mp::put_str(out, "side");
                mp::put_str(out, side_text(s));
                mp::put_str(out, "price");
                mp::put_f64(out, to_dollars(r.price));
                mp::put_str(out, "size");
                mp::put_int(out, r.size);
                if (!venue.empty()) {
                    mp::put_str(out, "exchange");
                    mp::put_str(out, venue);
                }
            } else {
                // Without keys the order carries the meaning: position, side, price, size, then
                // the venue if there is one. The length alone tells a reader that it is absent.
                mp::put_array_header(out, venue.empty() ? 4 : 5);
                mp::put_int(out, pos);
                mp::put_str(out, side_text(s));
                mp::put_f64(out, to_dollars(r.price));
                mp::put_int(out, r.size);
                if (!venue.empty()) mp::put_str(out, venue);
            }
        }
    }
}

}  // namespace quandrel::sim
