/*
 * Tests decode_envelope, which turns one MessagePack payload into an L2Envelope or an error text.
 * Small writer functions build payloads byte by byte, so a case can choose its encoding, key
 * order, duplicates or a false length. Entry lists for typical messages are edited with with,
 * without and plus, then encoded by map_of, and the result is compared with a matching envelope or
 * an expected error. Several tests also run detail::decode_envelope_full on the same bytes and
 * require the same answer. The later tests cover truncation, huge declared lengths, deep nesting,
 * random edits and the limits on text and rows.
 */
#include "l2_types.hpp"

#include "msgpack_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace {

using quandrel::decode_envelope;
using quandrel::L2Envelope;
using quandrel::SnapshotEntry;
namespace msg = quandrel::msg;

// ---- A small MessagePack writer for building cases (every encoding chosen explicitly) ----

using Bytes = std::vector<std::uint8_t>;

// Writes the low n bytes of v, highest first, as MessagePack wants: 300 with n = 2 gives 0x01
// 0x2c. Higher bytes are dropped without notice. The signed writers rely on that, and for the
// others n must be wide enough for v.
void put_be(Bytes& b, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The common shape of the fixed-width encodings: a type byte, then a number of n bytes. For
// strings, binaries, arrays and maps that number is the length or count, and the caller appends
// the contents.
Bytes marker(std::uint8_t m, std::uint64_t v, int n) {
    Bytes b{m};
    put_be(b, v, n);
    return b;
}
// Takes ints so that literals such as 0xff can be listed without casts; each is cut to one byte.
// It serves for encodings the other writers do not make, such as extensions and headers with false
// lengths.
Bytes raw(std::initializer_list<int> bytes) {
    Bytes b;
    for (int x : bytes) b.push_back(static_cast<std::uint8_t>(x));
    return b;
}
// Joins the pieces as they are and adds no header or count.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The value is its own encoding, which holds only below 0x80; from there up the byte would be read
// as another type.
Bytes fixint(std::uint8_t v) { return {v}; }
Bytes u8(std::uint64_t v) { return marker(0xcc, v, 1); }
Bytes u16(std::uint64_t v) { return marker(0xcd, v, 2); }
Bytes u32(std::uint64_t v) { return marker(0xce, v, 4); }
Bytes u64(std::uint64_t v) { return marker(0xcf, v, 8); }
// The cast sign-extends to 64 bits and put_be then keeps the low bytes, which is the two's
// complement form: -5 as int 8 becomes 0xfb, and -300 as int 16 becomes 0xfe 0xd4.
Bytes i8(std::int64_t v) { return marker(0xd0, static_cast<std::uint64_t>(v), 1); }
Bytes i16(std::int64_t v) { return marker(0xd1, static_cast<std::uint64_t>(v), 2); }
Bytes i32(std::int64_t v) { return marker(0xd2, static_cast<std::uint64_t>(v), 4); }
Bytes i64(std::int64_t v) { return marker(0xd3, static_cast<std::uint64_t>(v), 8); }
// Picks the shortest unsigned form: 42 is one byte, 300 becomes uint 16 and 70000 uint 32. Cases
// that need a wider form for a small number call u8, u16, u32 or u64 directly.
Bytes uint(std::uint64_t v) {
    if (v < 0x80) return fixint(static_cast<std::uint8_t>(v));
    if (v <= 0xff) return u8(v);
    if (v <= 0xffff) return u16(v);
    if (v <= 0xffffffff) return u32(v);
    return u64(v);
}
// Copies the bit pattern with memcpy, since reading a double through an integer pointer is
// undefined; put_be then sets the byte order, whatever the host uses.
Bytes f64(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return marker(0xcb, bits, 8);
}
// The numbers passed to it in this test program, such as 10.5 and 9.5, are exact in 32 bits, so
// widening them gives the very double a case expects.
Bytes f32(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return marker(0xca, bits, 4);
}
Bytes nil() { return {0xc0}; }
Bytes boolean(bool v) { return {static_cast<std::uint8_t>(v ? 0xc3 : 0xc2)}; }

// The head must already carry the length of s; nothing in this function checks that the two agree.
Bytes with_bytes(Bytes head, std::string_view s) {
    head.insert(head.end(), s.begin(), s.end());
    return head;
}
// Shortest string form: up to 31 bytes the length sits in the type byte (`seq` starts with 0xa3),
// and beyond that 1, 2 or 4 length bytes follow. Field names written this way are what with and
// without look for.
Bytes str(std::string_view s) {
    if (s.size() < 32) return with_bytes({static_cast<std::uint8_t>(0xa0 | s.size())}, s);
    if (s.size() <= 0xff) return with_bytes(marker(0xd9, s.size(), 1), s);
    if (s.size() <= 0xffff) return with_bytes(marker(0xda, s.size(), 2), s);
    return with_bytes(marker(0xdb, s.size(), 4), s);
}
// These force a header size whatever the length, so a case can show that the width does not
// matter. The text must fit: str8 keeps just the low byte of the length and is good for up to 255
// bytes.
Bytes str8(std::string_view s) { return with_bytes(marker(0xd9, s.size(), 1), s); }
Bytes str16(std::string_view s) { return with_bytes(marker(0xda, s.size(), 2), s); }
Bytes str32(std::string_view s) { return with_bytes(marker(0xdb, s.size(), 4), s); }
// Binary instead of string type. The decoder is expected to take it for keys, tags and text fields
// alike, and still to require valid UTF-8 in text fields.
Bytes bin(std::string_view s) { return with_bytes(marker(0xc4, s.size(), 1), s); }
Bytes bin32(std::string_view s) { return with_bytes(marker(0xc6, s.size(), 4), s); }

// Each item must be one complete encoded value, as the count is simply the number of items. Below
// 16 it goes into the type byte, so five items start with 0x95; otherwise array 16 is used.
Bytes array_of(std::initializer_list<Bytes> items) {
    Bytes out = items.size() < 16 ? Bytes{static_cast<std::uint8_t>(0x90 | items.size())}
                                  : marker(0xdc, items.size(), 2);
    for (const auto& i : items) out.insert(out.end(), i.begin(), i.end());
    return out;
}

struct Entry {
    // Key and value are held as encoded bytes, and the entries in a list rather than a map, so a
    // case can have duplicate keys, keys that are not strings, and a chosen wire order.
    Bytes key;
    Bytes value;
};
using Entries = std::vector<Entry>;

// Width 0 means the shortest header: up to 15 entries fit the type byte, and more fall through to
// map 16. Width 16 forces map 16 even for a small map, and 32 forces map 32. Entries are written
// in list order, which several error cases depend on.
Bytes map_of(const Entries& entries, int width = 0) {
    Bytes out;
    const auto n = entries.size();
    if (width == 0 && n < 16) out.push_back(static_cast<std::uint8_t>(0x80 | n));
    else if (width <= 16) out = marker(0xde, n, 2);
    else out = marker(0xdf, n, 4);
    for (const auto& e : entries) {
        out.insert(out.end(), e.key.begin(), e.key.end());
        out.insert(out.end(), e.value.begin(), e.value.end());
    }
    return out;
}

// Replaces the value of the entry whose key is `key`, or appends the entry.
Entries with(Entries e, std::string_view key, Bytes value) {
    // Keys are compared in encoded form, so a field stored under a binary or integer key is not
    // found and a second entry is appended. A replaced value keeps its place in the wire order.
    for (auto& x : e) {
        if (x.key == str(key)) {
            x.value = std::move(value);
            return e;
        }
    }
    e.push_back({str(key), std::move(value)});
    return e;
}
Entries without(Entries e, std::string_view key) {
    // Removes every entry with this string key. Followed by plus, it moves a field to the end of
    // the map, which is how the cases with the type last are made.
    std::erase_if(e, [&](const Entry& x) { return x.key == str(key); });
    return e;
}
Entries plus(Entries e, Bytes key, Bytes value) {
    // Appends without looking for the key, so adding a name that is already present writes a
    // duplicate to the wire.
    e.push_back({std::move(key), std::move(value)});
    return e;
}

using quandrel::test::from_hex;

// ---- Typical messages ----

Entries depth_entries() {
    // Must describe the same message as depth_envelope below, field by field, since cases edit
    // these entries and expect that envelope with the same edit.
    return {{str("seq"), uint(42)},          {str("type"), str("depth")},    {str("symbol"), str("ABC")},
            {str("position"), uint(3)},      {str("operation"), uint(1)},    {str("side"), str("bid")},
            {str("price"), f64(10.5)},       {str("size"), uint(300)},       {str("exchange"), str("ARCA")}};
}
L2Envelope depth_envelope() { return {42, msg::Depth{"ABC", 3, 1, "bid", 10.5, 300, "ARCA"}}; }

Entries trade_entries() {
    return {{str("seq"), uint(5)},        {str("type"), str("trade")}, {str("symbol"), str("ABC")},
            {str("time"), str("09:30:01")}, {str("price"), f64(10.25)}, {str("size"), uint(100)},
            {str("exchange"), str("NSDQ")}};
}
L2Envelope trade_envelope() { return {5, msg::Trade{"ABC", "09:30:01", 10.25, 100, "NSDQ"}}; }

const std::string_view example_hex =
    "85 a3 73 65 71 07 a4 74 79 70 65 a9 72 74 5f 76 6f 6c 75 6d 65 a6 73 79 6d 62 6f 6c a3 41 42 43 "
    "ac 74 6f 74 61 6c 5f 76 6f 6c 75 6d 65 cb 40 97 70 00 00 00 00 00 a4 76 77 61 70 cb 40 24 80 00 "
    "00 00 00 00";

Entries example_entries() {
    // Encoded by map_of, this has to give example_hex byte for byte, so order and encodings are
    // part of the data: the volume 1500 is a float 64 here, even though an integer would decode to
    // the same value.
    return {{str("seq"), uint(7)},
            {str("type"), str("rt_volume")},
            {str("symbol"), str("ABC")},
            {str("total_volume"), f64(1500.0)},
            {str("vwap"), f64(10.25)}};
}
L2Envelope example_envelope() { return {7, msg::RtVolume{"ABC", 1500.0, 10.25}}; }

Bytes snapshot_payload() {
    // The bid is a map with named fields and the ask a five-element array, where the place gives
    // the meaning: position, side, price, size, exchange. Decoding this one payload therefore goes
    // through both entry forms.
    const Bytes bid_map = map_of({{str("position"), uint(0)},
                                  {str("side"), str("bid")},
                                  {str("price"), f64(10.0)},
                                  {str("size"), uint(200)},
                                  {str("exchange"), str("ARCA")}});
    const Bytes ask_array = array_of({uint(0), str("ask"), f64(10.5), uint(100), str("NSDQ")});
    return map_of({{str("seq"), uint(9)},
                   {str("type"), str("snapshot")},
                   {str("symbol"), str("ABC")},
                   {str("bids"), array_of({bid_map})},
                   {str("asks"), array_of({ask_array})}});
}

// Doubles by their bits, so that NaN (which random bytes easily make) equals itself.
std::string bits_of(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, 8);
    return std::to_string(b);
}
// Fields are split by `|` and entries end in `;`, so neighbouring numbers such as 1 and 23 cannot
// read the same as 12 and 3.
std::string repr(const std::vector<SnapshotEntry>& list) {
    std::string s;
    for (const auto& e : list) {
        s += std::to_string(e.position) + '|' + e.side + '|' + bits_of(e.price) + '|' + std::to_string(e.size) + '|' +
             e.exchange + ';';
    }
    return s;
}
std::string repr(const L2Envelope& env) {
    // The variant index goes in, so two messages of different kinds with the same field texts
    // still differ.
    std::string s = std::to_string(env.seq) + '/' + std::to_string(env.msg.index()) + '/';
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            s += m.symbol + '|';
            // Each branch is compiled only for its own message type, since the members differ. The
            // last one is for what remains, DepthStatus; a further message type without a
            // `message` member would fail to compile there.
            if constexpr (std::is_same_v<M, msg::Depth>) {
                s += std::to_string(m.position) + '|' + std::to_string(m.operation) + '|' + m.side + '|' +
                     bits_of(m.price) + '|' + std::to_string(m.size) + '|' + m.exchange;
            } else if constexpr (std::is_same_v<M, msg::Trade>) {
                s += m.time + '|' + bits_of(m.price) + '|' + std::to_string(m.size) + '|' + m.exchange;
            } else if constexpr (std::is_same_v<M, msg::RtVolume>) {
                s += bits_of(m.total_volume) + '|' + bits_of(m.vwap);
            } else if constexpr (std::is_same_v<M, msg::ContractInfo>) {
                s += m.long_name + '|' + m.industry + '|' + m.category;
            } else if constexpr (std::is_same_v<M, msg::Snapshot>) {
                s += repr(m.bids) + '|' + repr(m.asks);
            } else {
                s += m.message;
            }
        },
        env.msg);
    return s;
}

std::string decode_error(const Bytes& b) {
    // A payload that decodes gives `<decoded>`, which no error case expects, so wrongly accepted
    // bytes fail the comparison with a readable text.
    auto r = decode_envelope(b);
    return r.ok() ? std::string("<decoded>") : r.error();
}

// ---- The worked example ----

TEST(L2TypesTest, WorkedExampleDecodesByteForByte) {
    // These bytes do not come from the writer functions. If writer and decoder shared a mistake,
    // payloads built by the writer alone would not show it.
    const Bytes payload = from_hex(example_hex);
    ASSERT_EQ(payload.size(), 68u);
    EXPECT_EQ(payload, map_of(example_entries()));  // the test writer agrees with the example
    auto r = decode_envelope(payload);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), example_envelope());
    // The tag comes back as a C string, so the characters have to be compared; EXPECT_EQ would
    // compare the two pointers.
    EXPECT_STREQ(quandrel::message_tag(r->msg), "rt_volume");
}

TEST(L2TypesTest, WorkedExampleInEveryKeyOrderAndEncoding) {
    Entries e = example_entries();
    // next_permutation returns false after the last sorted order, so the list has to start
    // ascending to go through all 5! = 120 orders. The count is checked after the loop, as a
    // shorter run would otherwise pass unnoticed.
    std::vector<int> order = {0, 1, 2, 3, 4};
    int permutations = 0;
    do {
        Entries shuffled;
        for (int i : order) shuffled.push_back(e[static_cast<std::size_t>(i)]);
        auto r = decode_envelope(map_of(shuffled));
        ASSERT_TRUE(r.ok()) << r.error() << " order " << order[0] << order[1] << order[2] << order[3] << order[4];
        EXPECT_EQ(r.value(), example_envelope());
        ++permutations;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(permutations, 120);

    // The same message with other number encodings: total_volume sent as an integer, signed or
    // unsigned, must come out as the double 1500.0, and seq sent as uint 64 must still be 7.
    const std::vector<Entries> variants = {
        with(e, "seq", u64(7)),
        with(e, "total_volume", u16(1500)),
        with(e, "total_volume", uint(1500)),
        with(e, "total_volume", i32(1500)),
        with(e, "total_volume", u64(1500)),
        with(with(e, "seq", u64(7)), "total_volume", u16(1500)),
    };
    for (const auto& v : variants) {
        auto r = decode_envelope(map_of(v));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), example_envelope());
    }
}

// ---- Accepted payloads ----

struct GoodCase {
    const char* name;
    Bytes payload;
    L2Envelope want;
};

TEST(L2TypesTest, AcceptedPayloads) {
    const L2Envelope depth = depth_envelope();
    // Copies the standard depth envelope and lets the caller alter just the members the case is
    // about. std::get throws if the message is not a Depth.
    auto depth_with = [&](auto change) {
        L2Envelope e = depth;
        change(std::get<msg::Depth>(e.msg));
        return e;
    };
    const Entries d = depth_entries();
    const Entries t = trade_entries();
    const Bytes skipped_value_kinds = cat({
        array_of({array_of({array_of({nil()})}), map_of({{uint(1), boolean(true)}})}),  // nested
        raw({0xd4, 0x01, 0xaa}),                                                         // fixext 1
        raw({0xd8, 0x02, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),        // fixext 16
        raw({0xc7, 0x02, 0x05, 0xaa, 0xbb}),                                             // ext 8
        raw({0xc9, 0, 0, 0, 1, 0x05, 0xaa}),                                             // ext 32
        bin32("\xff\xfe"),                                                               // any bytes
        str("\xff"),                                                                      // bad UTF-8
        f32(1.5f),
    });

    // Numbers are judged by value, not width: seq 42 may come as uint 16 or int 64, and a price as
    // an integer, where uint 64 max becomes the nearest double, 2^64. Fields may also be named by
    // index: for depth, 0 is symbol, 3 side and 6 exchange, while 7 names nothing and is skipped.
    // Type takes an index too, with 3 for contract_info, 4 for snapshot and 5 for depth_status. A
    // missing exchange is no error and gives an empty text. Bytes after the top-level map are
    // ignored.
    const std::vector<GoodCase> cases = {
        {"depth", map_of(d), depth},
        {"depth without exchange", map_of(without(d, "exchange")),
         depth_with([](msg::Depth& m) { m.exchange.clear(); })},
        {"depth with type last", map_of(plus(without(d, "type"), str("type"), str("depth"))), depth},
        {"depth with type last and seq between fields",
         map_of(plus(plus(without(without(d, "type"), "seq"), str("seq"), uint(42)), str("type"), str("depth"))),
         depth},
        {"depth in map 16", map_of(d, 16), depth},
        {"depth in map 32", map_of(d, 32), depth},
        {"seq 0", map_of(with(d, "seq", uint(0))), [&] { auto e = depth; e.seq = 0; return e; }()},
        {"seq as uint 64 max", map_of(with(d, "seq", u64(std::numeric_limits<std::uint64_t>::max()))),
         [&] { auto e = depth; e.seq = std::numeric_limits<std::uint64_t>::max(); return e; }()},
        {"seq as uint 16", map_of(with(d, "seq", u16(42))), depth},
        {"seq as uint 32", map_of(with(d, "seq", u32(42))), depth},
        {"seq as int 8", map_of(with(d, "seq", i8(42))), depth},
        {"seq as int 64", map_of(with(d, "seq", i64(42))), depth},
        {"price as positive fixint", map_of(with(d, "price", uint(10))),
         depth_with([](msg::Depth& m) { m.price = 10.0; })},
        {"price as negative fixint", map_of(with(d, "price", raw({0xff}))),
         depth_with([](msg::Depth& m) { m.price = -1.0; })},
        {"price as int 16", map_of(with(d, "price", i16(-300))),
         depth_with([](msg::Depth& m) { m.price = -300.0; })},
        {"price as uint 64 max (nearest double)",
         map_of(with(d, "price", u64(std::numeric_limits<std::uint64_t>::max()))),
         depth_with([](msg::Depth& m) { m.price = 18446744073709551616.0; })},
        {"price as float 32", map_of(with(d, "price", f32(10.5f))), depth},
        {"size as int 64 min", map_of(with(d, "size", i64(std::numeric_limits<std::int64_t>::min()))),
         depth_with([](msg::Depth& m) { m.size = std::numeric_limits<std::int64_t>::min(); })},
        {"size as uint 64 max i64", map_of(with(d, "size", u64(0x7fffffffffffffffULL))),
         depth_with([](msg::Depth& m) { m.size = std::numeric_limits<std::int64_t>::max(); })},
        {"position at i32 bounds", map_of(with(with(d, "position", u32(0x7fffffff)), "operation", i32(-2147483648LL))),
         depth_with([](msg::Depth& m) {
             // 0x7fffffff arrives as uint 32 and still fits, because the i32 check looks at the
             // value; one more is refused in RejectsBadFields.
             m.position = std::numeric_limits<std::int32_t>::max();
             m.operation = std::numeric_limits<std::int32_t>::min();
         })},
        {"position as int 64 holding -1", map_of(with(d, "position", i64(-1))),
         depth_with([](msg::Depth& m) { m.position = -1; })},
        {"operation outside 0..2", map_of(with(d, "operation", uint(7))),
         depth_with([](msg::Depth& m) { m.operation = 7; })},
        {"texts as binary and str 8/16/32",
         map_of(with(with(with(d, "symbol", bin("ABC")), "side", str16("bid")), "exchange", str32("ARCA"))), depth},
        {"keys as binary and str 8", map_of({{bin("seq"), uint(42)},
                                              {str8("type"), str("depth")},
                                              {bin("symbol"), str("ABC")},
                                              {str8("position"), uint(3)},
                                              {str("operation"), uint(1)},
                                              {str("side"), str("bid")},
                                              {str("price"), f64(10.5)},
                                              {str("size"), uint(300)}}),
         depth_with([](msg::Depth& m) { m.exchange.clear(); })},
        {"multi-byte UTF-8 texts", map_of(with(d, "exchange", str("\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"))),
         depth_with([](msg::Depth& m) { m.exchange = "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"; })},
        {"field keys as positive fixint, uint 8 and uint 64",
         map_of({{str("seq"), uint(42)},
                 {str("type"), str("depth")},
                 {fixint(0), str("ABC")},
                 {u8(1), uint(3)},
                 {u64(2), uint(1)},
                 {fixint(3), str("bid")},
                 {fixint(4), f64(10.5)},
                 {fixint(5), uint(300)},
                 {fixint(6), str("ARCA")}}),
         depth},
        {"integer keys naming no field are skipped", map_of(plus(plus(d, fixint(7), nil()), u64(1000), nil())), depth},
        {"trade with keys of other variants", map_of(plus(plus(plus(with(t, "position", str("x")), str("bids"),
                                                                         array_of({nil()})),
                                                                    str("long_name"), map_of({})),
                                                               str("unknown"), skipped_value_kinds)),
         trade_envelope()},
        {"trade without exchange", map_of(without(t, "exchange")),
         [] { auto e = trade_envelope(); std::get<msg::Trade>(e.msg).exchange.clear(); return e; }()},
        {"trailing bytes", cat({map_of(t), raw({0xc1, 0x00, 0xdb, 0xff})}), trade_envelope()},
        {"type as positive fixint 4 (snapshot)",
         map_of({{str("seq"), uint(1)}, {str("type"), fixint(4)}, {str("symbol"), str("X")},
                 {str("bids"), array_of({})}, {str("asks"), array_of({})}}),
         {1, msg::Snapshot{"X", {}, {}}}},
        {"type as uint 8 and binary", map_of({{str("seq"), uint(1)}, {str("type"), u8(5)},
                                               {str("symbol"), str("X")}, {str("message"), bin("ok")}}),
         {1, msg::DepthStatus{"X", "ok"}}},
        {"type as uint 64", map_of({{str("seq"), uint(1)}, {str("type"), u64(3)}, {str("symbol"), str("X")},
                                     {str("long_name"), str("X Corp")}, {str("industry"), str("Tech")},
                                     {str("category"), str("Software")}}),
         {1, msg::ContractInfo{"X", "X Corp", "Tech", "Software"}}},
        {"type as binary", map_of({{str("seq"), uint(1)}, {str("type"), bin("rt_volume")},
                                    {str("symbol"), str("X")}, {str("total_volume"), uint(0)},
                                    {str("vwap"), f64(-0.5)}}),
         {1, msg::RtVolume{"X", 0.0, -0.5}}},
        {"snapshot with both entry forms", snapshot_payload(),
         {9, msg::Snapshot{"ABC", {SnapshotEntry{0, "bid", 10.0, 200, "ARCA"}},
                           {SnapshotEntry{0, "ask", 10.5, 100, "NSDQ"}}}}},
        {"snapshot entries: 4-element array, map with unknown keys, integer keys, no exchange",
         map_of({{str("seq"), uint(2)},
                 {str("type"), str("snapshot")},
                 {str("symbol"), str("ABC")},
                 {str("bids"), array_of({array_of({uint(1), str("bid"), uint(9), i8(-5)}),
                                         map_of({{str("size"), uint(7)},
                                                 {str("junk"), array_of({map_of({{nil(), nil()}})})},
                                                 {str("price"), f32(9.5f)},
                                                 {str("side"), bin("bid")},
                                                 {str("position"), uint(2)}}),
                                         map_of({{fixint(0), uint(3)}, {u8(1), str("bid")}, {u64(2), uint(8)},
                                                 {fixint(3), uint(1)}, {fixint(4), str("X")},
                                                 {fixint(9), nil()}})})},
                 {str("asks"), array_of({})}}),
         {2, msg::Snapshot{"ABC",
                           {SnapshotEntry{1, "bid", 9.0, -5, ""}, SnapshotEntry{2, "bid", 9.5, 7, ""},
                            SnapshotEntry{3, "bid", 8.0, 1, "X"}},
                           {}}}},
    };
    for (const auto& c : cases) {
        auto r = decode_envelope(c.payload);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
        EXPECT_EQ(r.value(), c.want) << c.name;
        // decode_envelope may answer on its fast path, so the full decoder is also called directly
        // and held to the same envelope.
        auto full = quandrel::detail::decode_envelope_full(c.payload);
        ASSERT_TRUE(full.ok()) << c.name << ": " << full.error();
        EXPECT_EQ(full.value(), c.want) << c.name;
    }
}

// ---- Rejected payloads ----

struct BadCase {
    const char* name;
    Bytes payload;
    std::string error;  // the whole text, or its start when it ends in '*'
};

void expect_errors(const std::vector<BadCase>& cases) {
    for (const auto& c : cases) {
        const std::string got = decode_error(c.payload);
        // A trailing `*` asks for a match on the start alone, for errors whose ending the case
        // does not spell out. The empty check comes first because back() on an empty string is
        // undefined. If got is shorter than the prefix, substr returns what there is and the
        // comparison fails instead of throwing.
        if (!c.error.empty() && c.error.back() == '*') {
            const std::string prefix = c.error.substr(0, c.error.size() - 1);
            EXPECT_EQ(got.substr(0, prefix.size()), prefix) << c.name << ": " << got;
        } else {
            EXPECT_EQ(got, c.error) << c.name;
        }
    }
}

TEST(L2TypesTest, RejectsBadEnvelopes) {
    const Entries d = depth_entries();
    // The tags stand in index order, so `depth` is 0 and `depth_status` 5, in line with the
    // `expected 0 to 5` of the index error.
    const std::string unknown_tail =
        ", expected one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, `depth_status`";
    // Problems are ranked, not reported as met: seq first, then type, then the fields. In the last
    // case size is nil early in the map and a second seq comes at the end, yet the answer is the
    // duplicate seq. An integer tag is taken as positive fixint, uint 8 or uint 64, so 0 as uint
    // 16 is refused for its type while 6 as uint 64 is refused as an index. Unprintable bytes in
    // an unknown tag are shown as escapes, such as \x0a for a newline.
    expect_errors({
        {"empty payload", {}, "truncated MessagePack"},
        {"top-level array", array_of({uint(1)}), "invalid type: array, expected a map (envelope)"},
        {"top-level string", str("seq"), "invalid type: string, expected a map (envelope)"},
        {"top-level nil", nil(), "invalid type: nil, expected a map (envelope)"},
        {"message in a nested map",
         map_of({{str("seq"), uint(1)}, {str("msg"), map_of(without(d, "seq"))}}), "missing field `type`"},
        {"missing seq", map_of(without(d, "seq")), "missing field `seq`"},
        {"duplicate seq", map_of(plus(d, str("seq"), uint(43))), "duplicate field `seq`"},
        {"duplicate seq as binary key", map_of(plus(d, bin("seq"), uint(43))), "duplicate field `seq`"},
        {"negative seq", map_of(with(d, "seq", raw({0xff}))), "invalid value: -1 out of range for u64 field `seq`"},
        {"negative seq as int 64", map_of(with(d, "seq", i64(-5))),
         "invalid value: -5 out of range for u64 field `seq`"},
        {"seq as float", map_of(with(d, "seq", f64(1.0))), "invalid type: float, expected u64 for field `seq`"},
        {"seq as string", map_of(with(d, "seq", str("1"))), "invalid type: string, expected u64 for field `seq`"},
        {"seq as nil", map_of(with(d, "seq", nil())), "invalid type: nil, expected u64 for field `seq`"},
        {"seq as boolean", map_of(with(d, "seq", boolean(true))),
         "invalid type: boolean, expected u64 for field `seq`"},
        {"missing type", map_of(without(d, "type")), "missing field `type`"},
        {"duplicate type", map_of(plus(d, str("type"), str("depth"))), "duplicate field `type`"},
        {"unknown variant", map_of(with(d, "type", str("foo"))), "unknown variant `foo`" + unknown_tail},
        {"unknown variant shown printable", map_of(with(d, "type", bin("a\xff\n"))),
         "unknown variant `a\\xff\\x0a`" + unknown_tail},
        {"tag is case-sensitive", map_of(with(d, "type", str("Depth"))), "unknown variant `Depth`" + unknown_tail},
        {"tag index 6", map_of(with(d, "type", fixint(6))), "unknown variant index 6, expected 0 to 5"},
        {"tag index 6 as uint 64", map_of(with(d, "type", u64(6))), "unknown variant index 6, expected 0 to 5"},
        {"tag as uint 16", map_of(with(d, "type", u16(0))), "invalid type: integer (uint 16)*"},
        {"tag as uint 32", map_of(with(d, "type", u32(0))), "invalid type: integer (uint 32)*"},
        {"tag as int 8", map_of(with(d, "type", i8(0))), "invalid type: integer (int 8)*"},
        {"tag as negative fixint", map_of(with(d, "type", raw({0xff}))), "invalid type: integer (negative fixint)*"},
        {"tag as nil", map_of(with(d, "type", nil())), "invalid type: nil, expected a variant tag*"},
        {"tag as map", map_of(with(d, "type", map_of({{str("depth"), nil()}}))), "invalid type: map*"},
        {"seq problems come before type problems", map_of(with(without(d, "seq"), "type", str("foo"))),
         "missing field `seq`"},
        {"type problems come before field problems", map_of(with(plus(d, str("type"), str("x")), "size", nil())),
         "duplicate field `type`"},
        {"later seq problem outranks an earlier field problem",
         map_of(plus(with(d, "size", nil()), str("seq"), uint(1))), "duplicate field `seq`"},
    });
}

TEST(L2TypesTest, RejectsBadFields) {
    const Entries d = depth_entries();
    // With the type at the end, the decoder meets the fields before it knows which message they
    // belong to. The errors must be the same as with the type near the front.
    const Entries type_last = plus(without(d, "type"), str("type"), str("depth"));
    // Limits are tested one step outside: 2^63 for i64, 2^31 and -2^31 - 1 for i32. An integer
    // field refuses floats, even 100.0, whereas a float field accepts integers. A duplicate counts
    // by field and not by spelling, so index key 0 after `symbol` is one. Among bad fields the
    // first on the wire is reported: position comes before size, so its nil is the one named.
    expect_errors({
        {"depth without side", map_of(without(d, "side")), "missing field `side`"},
        {"depth without symbol", map_of(without(d, "symbol")), "missing field `symbol`"},
        {"trade without time", map_of(without(trade_entries(), "time")), "missing field `time`"},
        {"size as float", map_of(with(d, "size", f64(100.0))), "invalid type: float, expected i64 for field `size`"},
        {"size as string", map_of(with(d, "size", str("100"))),
         "invalid type: string, expected i64 for field `size`"},
        {"size as uint 64 2^63", map_of(with(d, "size", u64(0x8000000000000000ULL))),
         "invalid value: 9223372036854775808 out of range for i64 field `size`"},
        {"position 2^31", map_of(with(d, "position", u32(0x80000000))),
         "invalid value: 2147483648 out of range for i32 field `position`"},
        {"position -2^31-1", map_of(with(d, "position", i64(-2147483649LL))),
         "invalid value: -2147483649 out of range for i32 field `position`"},
        {"operation as float", map_of(with(d, "operation", f32(1.0f))),
         "invalid type: float, expected i32 for field `operation`"},
        {"price as nil", map_of(with(d, "price", nil())), "invalid type: nil, expected f64 for field `price`"},
        {"price as string", map_of(with(d, "price", str("1.5"))),
         "invalid type: string, expected f64 for field `price`"},
        {"price as boolean", map_of(with(d, "price", boolean(false))),
         "invalid type: boolean, expected f64 for field `price`"},
        {"symbol as nil", map_of(with(d, "symbol", nil())), "invalid type: nil, expected a string for field `symbol`"},
        {"symbol as integer", map_of(with(d, "symbol", uint(1))),
         "invalid type: integer, expected a string for field `symbol`"},
        {"side as array", map_of(with(d, "side", array_of({str("bid")}))),
         "invalid type: array, expected a string for field `side`"},
        {"invalid UTF-8: stray continuation", map_of(with(d, "exchange", str("A\x80"))),
         "invalid value: text is not valid UTF-8 for field `exchange`"},
        {"invalid UTF-8: overlong", map_of(with(d, "exchange", str("\xc0\xaf"))),
         "invalid value: text is not valid UTF-8 for field `exchange`"},
        {"invalid UTF-8: surrogate", map_of(with(d, "exchange", str("\xed\xa0\x80"))),
         "invalid value: text is not valid UTF-8 for field `exchange`"},
        {"invalid UTF-8: above U+10FFFF", map_of(with(d, "exchange", str("\xf4\x90\x80\x80"))),
         "invalid value: text is not valid UTF-8 for field `exchange`"},
        {"invalid UTF-8: cut sequence", map_of(with(d, "exchange", str("ABCDEFGH\xe2\x82"))),
         "invalid value: text is not valid UTF-8 for field `exchange`"},
        {"invalid UTF-8 in binary", map_of(with(d, "symbol", bin("\xff"))),
         "invalid value: text is not valid UTF-8 for field `symbol`"},
        {"duplicate field", map_of(plus(d, str("size"), uint(1))), "duplicate field `size`"},
        {"duplicate field by index key", map_of(plus(d, fixint(0), str("ABC"))), "duplicate field `symbol`"},
        {"duplicate field by binary key", map_of(plus(d, bin("price"), f64(1.0))), "duplicate field `price`"},
        {"duplicate optional field", map_of(plus(d, str("exchange"), str("X"))), "duplicate field `exchange`"},
        {"duplicate field with type last", map_of(plus(type_last, str("size"), uint(1))), "duplicate field `size`"},
        {"bad field with type last", map_of(with(type_last, "size", f64(1.0))),
         "invalid type: float, expected i64 for field `size`"},
        {"first bad field in wire order wins", map_of(with(with(type_last, "position", nil()), "size", nil())),
         "invalid type: nil, expected i32 for field `position`"},
        {"missing field with type last", map_of(without(type_last, "price")), "missing field `price`"},
    });
}

TEST(L2TypesTest, RejectsBadKeys) {
    const Entries d = depth_entries();
    // A key with an unknown name is skipped together with its value, but a key of the wrong type
    // fails the envelope. Integer keys follow the same three encodings as integer tags, so 0 as
    // uint 8 names a field and 0 as uint 16 is an error.
    const std::string expected = ", expected a field name (string, or positive fixint, uint 8 or uint 64)";
    // Each bad key is added to an otherwise good depth message, so nothing else can cause the
    // error. One case then moves the type behind the bad key, and the key must still be what is
    // reported.
    expect_errors({
        {"uint 16 key", map_of(plus(d, u16(0), str("x"))), "invalid type: integer (uint 16)" + expected},
        {"uint 32 key", map_of(plus(d, u32(1), str("x"))), "invalid type: integer (uint 32)" + expected},
        {"int 8 key", map_of(plus(d, i8(1), str("x"))), "invalid type: integer (int 8)" + expected},
        {"negative fixint key", map_of(plus(d, raw({0xff}), str("x"))),
         "invalid type: integer (negative fixint)" + expected},
        {"nil key", map_of(plus(d, nil(), str("x"))), "invalid type: nil" + expected},
        {"boolean key", map_of(plus(d, boolean(true), str("x"))), "invalid type: boolean" + expected},
        {"float key", map_of(plus(d, f64(0.0), str("x"))), "invalid type: float" + expected},
        {"array key", map_of(plus(d, array_of({str("symbol")}), str("x"))), "invalid type: array" + expected},
        {"map key", map_of(plus(d, map_of({{str("a"), nil()}}), str("x"))), "invalid type: map" + expected},
        {"bad key before type", map_of(plus(without(plus(d, nil(), nil()), "type"), str("type"), str("depth"))),
         "invalid type: nil" + expected},
        {"extension key", map_of(plus(d, raw({0xd4, 0x01, 0x00}), str("x"))), "invalid type: extension" + expected},
    });
}

TEST(L2TypesTest, RejectsBadSnapshots) {
    // Both sides are passed in encoded form, so a case can replace a whole list with a value of
    // another type, as `bids as map` does.
    auto snapshot = [](Bytes bids, Bytes asks) {
        return map_of({{str("seq"), uint(1)}, {str("type"), str("snapshot")}, {str("symbol"), str("ABC")},
                       {str("bids"), std::move(bids)}, {str("asks"), std::move(asks)}});
    };
    // Four elements, so an entry without exchange, which is allowed. Placed first, it moves the
    // bad entry to index 1 and shows that the error names the entry's own place.
    const Bytes good = array_of({uint(0), str("bid"), f64(1.0), uint(1)});
    // An array entry is checked by its length, a map entry by its fields. Inside an entry the
    // indexes differ from those of depth: 1 is side, so fixint key 1 collides with the named
    // `side`, while in a depth message 1 is position. The missing, duplicate and range errors end
    // with the list name and a zero-based entry index; a list of the wrong type is reported as a
    // field.
    expect_errors({
        {"6-element entry", snapshot(array_of({good, array_of({uint(0), str("bid"), f64(1.0), uint(1), str("X"),
                                                               nil()})}),
                                     array_of({})),
         "invalid length 6 for snapshot entry, expected 4 or 5 elements in `bids` entry 1"},
        {"3-element entry", snapshot(array_of({}), array_of({array_of({uint(0), str("ask"), f64(1.0)})})),
         "invalid length 3 for snapshot entry, expected 4 or 5 elements in `asks` entry 0"},
        {"entry as nil", snapshot(array_of({nil()}), array_of({})),
         "invalid type: nil, expected a snapshot entry (map or array) in `bids` entry 0"},
        {"bids as map", snapshot(map_of({}), array_of({})),
         "invalid type: map, expected an array of snapshot entries for field `bids`"},
        {"asks missing", map_of({{str("seq"), uint(1)}, {str("type"), str("snapshot")}, {str("symbol"), str("A")},
                                  {str("bids"), array_of({})}}),
         "missing field `asks`"},
        {"map entry without price", snapshot(array_of({map_of({{str("position"), uint(0)}, {str("side"), str("b")},
                                                                {str("size"), uint(1)}})}),
                                             array_of({})),
         "missing field `price` in `bids` entry 0"},
        {"map entry with duplicate side",
         snapshot(array_of({map_of({{str("position"), uint(0)}, {str("side"), str("b")}, {str("price"), uint(1)},
                                    {str("size"), uint(1)}, {fixint(1), str("b")}})}),
                  array_of({})),
         "duplicate field `side` in `bids` entry 0"},
        {"map entry with nil key",
         snapshot(array_of({map_of({{nil(), uint(0)}})}), array_of({})), "invalid type: nil, expected a field name*"},
        {"array entry with float size",
         snapshot(array_of({}), array_of({good, array_of({uint(0), str("ask"), f64(1.0), f64(1.0)})})),
         "invalid type: float, expected i64 for field `size` in `asks` entry 1"},
        {"array entry with position out of range",
         snapshot(array_of({array_of({i64(-3000000000LL), str("bid"), f64(1.0), uint(1)})}), array_of({})),
         "invalid value: -3000000000 out of range for i32 field `position` in `bids` entry 0"},
    });
}

// ---- Hostile input ----

TEST(L2TypesTest, TruncationAtEveryOffsetIsAnError) {
    // Each payload is well formed and has no bytes after its map, so every shorter prefix really
    // lacks something. The third holds the type back to the end, and the fourth puts extensions
    // and a str 32 under an unknown key, so cuts also fall inside values that are skipped.
    const std::vector<Bytes> payloads = {
        from_hex(example_hex),
        map_of(depth_entries()),
        map_of(plus(without(depth_entries(), "type"), str("type"), str("depth"))),
        map_of(plus(trade_entries(), str("x"),
                    array_of({cat({raw({0xd8, 1}), Bytes(16, 0)}), raw({0xc9, 0, 0, 0, 2, 1, 2, 3}),
                              map_of({{uint(1), str32("abc")}})}))),
        snapshot_payload(),
    };
    for (const auto& p : payloads) {
        // Without this, a payload that is bad in itself could pass the loop for the wrong reason.
        ASSERT_TRUE(decode_envelope(p).ok());
        // Starts at 0, the empty payload, and stops one byte short of the whole. A cut that has
        // lost a required field must still be called truncation and not a missing field.
        for (std::size_t n = 0; n < p.size(); ++n) {
            // The copy ends where the cut is, so a read past it leaves the buffer instead of
            // finding the remaining bytes.
            const Bytes cut(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_EQ(decode_error(cut), "truncated MessagePack") << "cut at " << n << " of " << p.size();
        }
    }
}

TEST(L2TypesTest, DeclaredLengthsBeyondThePayloadAreTruncation) {
    const Entries d = depth_entries();
    // Takes the raw bytes of the bids value, so its header can promise more than follows.
    auto snapshot_bids = [](Bytes bids) {
        return map_of({{str("seq"), uint(1)}, {str("type"), str("snapshot")}, {str("symbol"), str("A")},
                       {str("bids"), std::move(bids)}, {str("asks"), array_of({})}});
    };
    // The headers claim up to 2^32 - 1 bytes or elements while the payload ends soon after, in
    // values that are read, in a key and in values that are skipped. Truncation also beats type
    // errors: in the 65535-entry case the `asks` key stands where the second entry should be, yet
    // the answer is truncation and not a bad entry. The reserved byte 0xc1 is an error even in a
    // skipped value, unlike after the top-level map, where AcceptedPayloads has it ignored.
    expect_errors({
        {"map 32 of 2^32-1 entries", cat({raw({0xdf, 0xff, 0xff, 0xff, 0xff}), str("seq"), uint(1)}),
         "truncated MessagePack"},
        {"str 32 of 4 GiB", map_of(with(d, "symbol", raw({0xdb, 0xff, 0xff, 0xff, 0xff, 'A'}))),
         "truncated MessagePack"},
        {"bin 32 of 4 GiB", map_of(with(d, "symbol", raw({0xc6, 0xff, 0xff, 0xff, 0xff, 'A'}))),
         "truncated MessagePack"},
        {"str 32 key of 4 GiB", cat({raw({0x81, 0xdb, 0xff, 0xff, 0xff, 0xff}), str("seq")}), "truncated MessagePack"},
        {"skipped array 32 of 2^32-1", map_of(plus(d, str("x"), raw({0xdd, 0xff, 0xff, 0xff, 0xff, 0x00}))),
         "truncated MessagePack"},
        {"skipped map 32 of 2^32-1", map_of(plus(d, str("x"), raw({0xdf, 0xff, 0xff, 0xff, 0xff, 0x00}))),
         "truncated MessagePack"},
        {"skipped ext 32 of 4 GiB", map_of(plus(d, str("x"), raw({0xc9, 0xff, 0xff, 0xff, 0xff, 0x01}))),
         "truncated MessagePack"},
        {"bids array 32 of 2^32-1", snapshot_bids(raw({0xdd, 0xff, 0xff, 0xff, 0xff})), "truncated MessagePack"},
        {"bids array 16 of 65535 with one entry",
         snapshot_bids(cat({raw({0xdc, 0xff, 0xff}), array_of({uint(0), str("b"), uint(1), uint(1)})})),
         "truncated MessagePack"},
        {"entry map 32 of 2^32-1", snapshot_bids(array_of({raw({0xdf, 0xff, 0xff, 0xff, 0xff})})),
         "truncated MessagePack"},
        {"reserved byte in a skipped value", map_of(plus(d, str("x"), array_of({raw({0xc1})}))),
         "malformed MessagePack: reserved byte 0xc1"},
        {"reserved byte as a field value", map_of(with(d, "size", raw({0xc1}))),
         "malformed MessagePack: reserved byte 0xc1"},
        {"reserved byte as the top level", raw({0xc1}), "malformed MessagePack: reserved byte 0xc1"},
    });
}

TEST(L2TypesTest, DeepNestingIsSkippedWithoutRecursion) {
    // A million levels would overflow a usual stack if skipping called itself once per level, so
    // the decoder has to keep track of open containers some other way.
    constexpr std::size_t depth = 1'000'000;
    // 0x91 is an array of one element, so each byte opens a level; the nil pushed next is the
    // innermost value and completes all of them at once.
    Bytes arrays(depth, 0x91);
    arrays.push_back(0xc0);
    Bytes maps;
    for (std::size_t i = 0; i < depth; ++i) {
        // 0x81 0x00 is a one-entry map with key 0, whose value is the next map. This makes two
        // bytes per level instead of one.
        maps.push_back(0x81);
        maps.push_back(0x00);
    }
    maps.push_back(0xc0);
    // Pointers, because an initializer list of Bytes would copy both large buffers. The address
    // also tells the loop body which kind of container it has and so which error to expect.
    for (const Bytes* nested : {&arrays, &maps}) {
        // Skipped as the value of an unknown key: the envelope decodes.
        auto ok = decode_envelope(map_of(plus(trade_entries(), str("deep"), *nested)));
        ASSERT_TRUE(ok.ok()) << ok.error();
        EXPECT_EQ(ok.value(), trade_envelope());
        // As a field value it is a type error; cut short it is truncation.
        EXPECT_EQ(decode_error(map_of(with(trade_entries(), "time", *nested))),
                  std::string("invalid type: ") + (nested == &arrays ? "array" : "map") +
                      ", expected a string for field `time`");
        // Dropping the last nil leaves one missing value at the innermost level. `deep` is the
        // last entry of the map, so no later bytes can be taken for it.
        const Bytes cut(nested->begin(), nested->end() - 1);
        EXPECT_EQ(decode_error(map_of(plus(trade_entries(), str("deep"), cut))), "truncated MessagePack");
    }
}

TEST(L2TypesTest, RandomMutationsNeverCrashAndBothPathsAgree) {
    // Whatever the bytes, the decoder answers, and its fast path gives the full decoder's answer;
    // under the sanitizer build any stray read fails here.
    const std::vector<Bytes> seeds = {from_hex(example_hex), map_of(depth_entries()), snapshot_payload(),
                                      map_of(plus(without(trade_entries(), "type"), str("type"), fixint(1)))};
    // A fixed seed gives the same edits on each run, so a failure can be repeated. The standard
    // fixes the output of mt19937 but not that of its distributions, so drawing with % also keeps
    // the edits the same across standard libraries.
    std::mt19937 rng(12345);
    int decoded = 0;
    for (int round = 0; round < 20000; ++round) {
        // Goes through the four seeds in turn, 5000 rounds each. It is a copy, so edits do not
        // pile up from one round to the next.
        Bytes b = seeds[static_cast<std::size_t>(round) % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = rng() % b.size();
            // Overwrites, erases or inserts one byte. The first keeps the length; the other two
            // shift what follows, so that lengths and counts no longer match their contents.
            switch (rng() % 3) {
                case 0: b[at] = static_cast<std::uint8_t>(rng()); break;
                case 1: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
                default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
            }
            // The next edit computes rng() % b.size(), which would divide by zero on an empty
            // buffer. 0x80 is an empty map.
            if (b.empty()) b.push_back(0x80);
        }
        auto r = decode_envelope(b);
        auto full = quandrel::detail::decode_envelope_full(b);
        // ASSERT, since the lines below read either the values or the errors of both results and
        // need them to agree on which. On a mismatch the message shows the error of the side that
        // failed.
        ASSERT_EQ(r.ok(), full.ok()) << (r.ok() ? full.error() : r.error());
        if (r.ok()) {
            ++decoded;
            // Compared through repr, which writes doubles by their bits; with ==, a NaN price
            // would differ from itself.
            EXPECT_EQ(repr(r.value()), repr(full.value()));
        } else {
            EXPECT_EQ(r.error(), full.error());
        }
    }
    // If no edited payload decoded, the loop would have compared errors alone and shown nothing
    // about values.
    EXPECT_GT(decoded, 0);
}

// Texts beyond the text bound are cut at a character boundary (and counted), in every field
// and encoding; texts within it are kept whole on both the fast and the full path.
TEST(L2TypesTest, TextsAreCutToTheirBound) {
    std::string e_acute;
    for (int i = 0; i < 150; ++i) e_acute += "\xc3\xa9";  // 300 bytes, 150 characters
    const std::string ascii_300(300, 'N');
    const std::string ascii_255(255, 'T');
    struct Case {
        const char* name;
        Bytes payload;
        std::string want;
        // How many texts of the envelope were shortened, not how many bytes were lost: 300 bytes
        // cut to 256 count as 1.
        std::uint32_t cut;
    };
    // The other texts are one character long, so a count in texts_cut can come only from
    // long_name.
    auto info = [](Bytes name) {
        return map_of({{str("seq"), uint(1)}, {str("type"), str("contract_info")}, {str("symbol"), str("A")},
                       {str("long_name"), std::move(name)}, {str("industry"), str("I")}, {str("category"), str("C")}});
    };
    // The bound of 256 is inclusive: 256 bytes stay whole with a count of 0, whatever the header
    // width. With two-byte characters, 256 bytes are exactly 128 of them, so no byte has to be
    // given up at the edge.
    const std::vector<Case> cases = {
        {"ascii name, str16", info(str16(ascii_300)), std::string(256, 'N'), 1},
        {"two-byte characters: the cut falls between them", info(str16(e_acute)), e_acute.substr(0, 256), 1},
        {"255 bytes, str8 (fast path): kept", info(str8(ascii_255)), ascii_255, 0},
        {"256 bytes, str32: kept", info(str32(std::string(256, 'B'))), std::string(256, 'B'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The braces hold both results, so one loop body checks decode_envelope and the full
        // decoder alike.
        for (const auto& r : {decode_envelope(c.payload), quandrel::detail::decode_envelope_full(c.payload)}) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(std::get<msg::ContractInfo>(r.value().msg).long_name, c.want);
            EXPECT_EQ(r.value().texts_cut, c.cut);
        }
    }
    // A three-byte character across the bound: the text ends before it.
    std::string euro = std::string(255, 'x') + "\xe2\x82\xac";
    // 255 + 3 makes 258 bytes. A cut at 256 would fall after the first byte of the last character,
    // so the text goes back to 255.
    auto r = decode_envelope(info(str16(euro)));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::get<msg::ContractInfo>(r.value().msg).long_name, std::string(255, 'x'));
    // Every text of a trade is cut, each counted.
    auto t = decode_envelope(map_of({{str("seq"), uint(1)}, {str("type"), str("trade")}, {str("symbol"), str("A")},
                                     {str("time"), str16(ascii_300)}, {str("price"), f64(1.0)}, {str("size"), uint(1)},
                                     {str("exchange"), str16(ascii_300)}}));
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(std::get<msg::Trade>(t.value().msg).time.size(), 256U);
    EXPECT_EQ(std::get<msg::Trade>(t.value().msg).exchange.size(), 256U);
    // time and exchange count one each; the one-letter symbol stays whole and adds nothing.
    EXPECT_EQ(t.value().texts_cut, 2U);
}

// A snapshot side keeps its first entries up to the row bound; the rest are counted and still
// checked, so a bad entry beyond the bound still fails the envelope.
TEST(L2TypesTest, SnapshotSidesKeepTheirFirstEntriesUpToTheRowBound) {
    constexpr std::size_t bound = 10000;
    // array_of needs its items listed in the source, so a list of n entries is put together by
    // hand. The array 16 header holds counts up to 65535, enough for the 10500 used at most. With
    // bad_last the final entry has three elements instead of four.
    auto entries = [](std::size_t n, bool bad_last) {
        Bytes b = marker(0xdc, n, 2);
        for (std::size_t i = 0; i < n; ++i) {
            const bool bad = bad_last && i + 1 == n;
            const Bytes e = bad ? array_of({uint(i), str("bid"), f64(1.0)})
                                : array_of({uint(i), str("bid"), f64(1.0), uint(1)});
            b.insert(b.end(), e.begin(), e.end());
        }
        return b;
    };
    auto snapshot = [](Bytes bids) {
        return map_of({{str("seq"), uint(1)}, {str("type"), str("snapshot")}, {str("symbol"), str("A")},
                       {str("bids"), std::move(bids)}, {str("asks"), array_of({})}});
    };
    // At the bound, one past it and well past it: rows_dropped has to be 0, 1 and 500 while the
    // kept list stays at 10000.
    for (const std::size_t n : {bound, bound + 1, bound + 500}) {
        SCOPED_TRACE(n);
        auto r = decode_envelope(snapshot(entries(n, false)));
        ASSERT_TRUE(r.ok()) << r.error();
        const auto& bids = std::get<msg::Snapshot>(r.value().msg).bids;
        ASSERT_EQ(bids.size(), bound);
        // Each position equals the entry's place on the wire, so 9999 at the back shows that the
        // first entries were kept and not the last.
        EXPECT_EQ(bids.back().position, static_cast<std::int32_t>(bound - 1));
        EXPECT_EQ(r.value().rows_dropped, n - bound);
    }
    // 10003 entries put the bad one at index 10002, past the last kept row. The index in the error
    // counts entries on the wire, dropped ones included.
    auto bad = decode_envelope(snapshot(entries(bound + 3, true)));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "invalid length 3 for snapshot entry, expected 4 or 5 elements in `bids` entry 10002");
}

}  // namespace
