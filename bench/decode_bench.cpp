// Envelope decoding, nanoseconds per message: our direct reader against two general MessagePack
// libraries doing the same job (same payloads, same output struct, same checks: kinds, integer
// ranges, UTF-8, duplicate and missing fields).
//   msgpack-cxx: unpack into a reused zone, strings referenced in place, fields read by hand.
//   msgpuck:     mp_check over the whole value, then the fields read with the decode calls.
// The peers only handle what these payloads hold (string keys; "depth" and "rt_volume").
#include "l2_types.hpp"
#include "msgpack_writer.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if QUANDREL_HAVE_MSGPACK_CXX
#include <msgpack.hpp>
#endif
extern "C" {
#include <msgpuck.h>
}

namespace {

using quandrel::L2Envelope;
using quandrel::Result;
namespace msg = quandrel::msg;

using Bytes = std::vector<std::uint8_t>;

using quandrel::test::from_hex;

// The 68-byte rt_volume example: seq 7, "ABC", total_volume 1500.0, vwap 10.25.
const Bytes rt_volume_payload = from_hex(
    "85 a3 73 65 71 07 a4 74 79 70 65 a9 72 74 5f 76 6f 6c 75 6d 65 a6 73 79 6d 62 6f 6c a3 41 42 43 "
    "ac 74 6f 74 61 6c 5f 76 6f 6c 75 6d 65 cb 40 97 70 00 00 00 00 00 a4 76 77 61 70 cb 40 24 80 00 "
    "00 00 00 00");

// A typical depth update as the relay sends it (97 bytes): seq as uint 16, the message's keys
// after "type".
Bytes make_depth_payload() {
    Bytes b;
    auto str = [&](std::string_view s) {
        // A short string's header is one byte, 0xa0 with the length in the low five bits, so this
        // works up to 31 bytes. The longest text here, "operation", has 9 and gets 0xa9.
        b.push_back(static_cast<std::uint8_t>(0xa0 | s.size()));
        b.insert(b.end(), s.begin(), s.end());
    };
    // A map header with its entry count in the low four bits: seq, type and the seven depth fields
    // make nine. Adding or removing a field means changing this byte too.
    b.push_back(0x89);
    str("seq");
    // Wider numbers are a marker byte followed by the value, high byte first. The size below works
    // the same way: 0x01, 0x2c is 256 + 44 = 300.
    b.insert(b.end(), {0xcd, 0x12, 0x34});
    str("type");
    str("depth");
    str("symbol");
    str("AMD");
    str("position");
    // Integers from 0 to 127 are their own single-byte encoding, so no marker is needed here or
    // for the operation.
    b.push_back(3);
    str("operation");
    b.push_back(1);
    str("side");
    str("bid");
    str("price");
    b.insert(b.end(), {0xcb, 0x40, 0x63, 0xa8, 0x00, 0x00, 0x00, 0x00, 0x00});  // 157.25
    str("size");
    b.insert(b.end(), {0xcd, 0x01, 0x2c});  // 300
    str("exchange");
    str("ARCA");
    return b;
}
// Objects at namespace scope in one source file are initialised in the order they are defined.
// `peers_agree` reads this payload during initialisation, so the payload must stay above it.
const Bytes depth_payload = make_depth_payload();

// Called once before each timed loop. A decoder that refuses its payload returns early and would
// look fast; after the error is set, the loop body does not run.
void check_decodes(benchmark::State& state, const Result<L2Envelope>& r) {
    if (!r.ok()) state.SkipWithError(r.error().c_str());
}

// ---- ours ----

void bm_ours(benchmark::State& state, const Bytes& payload) {
    check_decodes(state, quandrel::decode_envelope(payload));
    for (auto _ : state) {
        // The result is built and destroyed inside the loop, so the cost of its strings is part of
        // the time, as it is for the peers.
        auto r = quandrel::decode_envelope(payload);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
    state.counters["payload_bytes"] = static_cast<double>(payload.size());
}

// ---- shared by the peers ----

bool utf8_ok(const char* p, std::size_t n) {
    // Where plain `char` is signed, a byte such as 0xa9 would be negative and pass the `< 0xa0`
    // test below; unsigned bytes compare as meant.
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the sequence's length. Continuation bytes (0x80 to 0xbf) and 0xc0,
        // 0xc1, which could only start overlong forms, give 0 and are refused. "ß" is c3 9f:
        // length 2, and a text that ends after c3 fails because one byte is left.
        std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        if (len == 0 || c > 0xf4 || n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
        }
        // Four lead bytes allow a narrower second byte. After e0 and f0 a low one would be an
        // overlong form, after ed a high one a surrogate (ed a0 80 is U+D800), and after f4 a high
        // one a value above U+10FFFF. The length test above has already shown that `s[i + 1]`
        // exists.
        if ((c == 0xe0 && s[i + 1] < 0xa0) || (c == 0xed && s[i + 1] >= 0xa0) || (c == 0xf0 && s[i + 1] < 0x90) ||
            (c == 0xf4 && s[i + 1] >= 0x90)) {
            return false;
        }
        i += len;
    }
    return true;
}

// The order is a contract: a key's index selects its case in `set_field` and its bit in the
// decoders' `seen` mask. The optional "exchange" comes last so that the required fields fill bits
// 0 to 5.
constexpr std::string_view depth_keys[] = {"symbol", "position", "operation", "side", "price", "size", "exchange"};
constexpr std::string_view rt_keys[] = {"symbol", "total_volume", "vwap"};

// Returns -1 for a key that is not in the table. Callers must test for that before they shift by
// the index or pass it to `set_field`.
template <std::size_t N>
int key_index(const std::string_view (&keys)[N], std::string_view k) {
    for (std::size_t i = 0; i < N; ++i) {
        if (keys[i] == k) return static_cast<int>(i);
    }
    return -1;
}

Result<L2Envelope> fail(const char* text) { return Result<L2Envelope>::failure(text); }

// Reads one field of a depth or rt_volume message from a value accessor `V` (per library).
template <typename V>
bool set_field(L2Envelope& env, int tag, int index, const V& v) {
    // `std::get` throws unless `env.msg` already holds the matching alternative, so the decoders
    // emplace it before their second pass. The `default` cases stand for the last key of each
    // table; a key added to a table needs a case of its own.
    if (tag == 0) {
        auto& m = std::get<msg::Depth>(env.msg);
        switch (index) {
            case 0: return v.text(m.symbol);
            case 1: return v.i32(m.position);
            case 2: return v.i32(m.operation);
            case 3: return v.text(m.side);
            case 4: return v.f64(m.price);
            case 5: return v.i64(m.size);
            default: return v.text(m.exchange);
        }
    }
    auto& m = std::get<msg::RtVolume>(env.msg);
    switch (index) {
        case 0: return v.text(m.symbol);
        case 1: return v.f64(m.total_volume);
        default: return v.f64(m.vwap);
    }
}

// The range is tested before narrowing, and `out` is left alone on failure: 3000000000 is above
// 2147483647 and is refused, not wrapped.
bool i32_from(std::int64_t v, std::int32_t& out) {
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

// The decoders also use -1 for "no type seen yet", so a variant's tag must not be negative.
int tag_of(std::string_view t) {
    if (t == "depth") return 0;
    if (t == "rt_volume") return 2;
    return -1;  // the other variants are beyond this benchmark
}

// ---- msgpack-cxx ----

#if QUANDREL_HAVE_MSGPACK_CXX

bool reference_in_place(msgpack::type::object_type, std::size_t, void*) { return true; }

// A view of one object in the zone, used for a single `set_field` call. Each accessor returns
// false when the value has the wrong kind or range, which the decoder reports as a bad field.
// Texts are copied out, because the object's strings point into the payload.
struct CxxValue {
    const msgpack::object& o;
    bool text(std::string& out) const {
        if (o.type == msgpack::type::STR) {
            if (!utf8_ok(o.via.str.ptr, o.via.str.size)) return false;
            out.assign(o.via.str.ptr, o.via.str.size);
            return true;
        }
        if (o.type == msgpack::type::BIN) {
            if (!utf8_ok(o.via.bin.ptr, o.via.bin.size)) return false;
            out.assign(o.via.bin.ptr, o.via.bin.size);
            return true;
        }
        return false;
    }
    bool i64(std::int64_t& out) const {
        if (o.type == msgpack::type::POSITIVE_INTEGER) {
            // An unsigned value above 2^63 - 1 has no signed counterpart; without this test the
            // cast would turn it negative.
            if (o.via.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
            out = static_cast<std::int64_t>(o.via.u64);
            return true;
        }
        if (o.type == msgpack::type::NEGATIVE_INTEGER) {
            out = o.via.i64;
            return true;
        }
        return false;
    }
    bool i32(std::int32_t& out) const {
        std::int64_t v = 0;
        return i64(v) && i32_from(v, out);
    }
    // Integers are accepted for a floating-point field, so a volume sent as 1500 reads as 1500.0.
    // Beyond 2^53 the conversion may round.
    bool f64(double& out) const {
        switch (o.type) {
            case msgpack::type::FLOAT32:
            case msgpack::type::FLOAT64: out = o.via.f64; return true;
            case msgpack::type::POSITIVE_INTEGER: out = static_cast<double>(o.via.u64); return true;
            case msgpack::type::NEGATIVE_INTEGER: out = static_cast<double>(o.via.i64); return true;
            default: return false;
        }
    }
};

// The view points into the payload, with no copy and no UTF-8 check; a key matters only if it
// equals one of the known names.
bool cxx_key(const msgpack::object& k, std::string_view& out) {
    if (k.type == msgpack::type::STR) out = {k.via.str.ptr, k.via.str.size};
    else if (k.type == msgpack::type::BIN) out = {k.via.bin.ptr, k.via.bin.size};
    else return false;
    return true;
}

// Goes over the map twice, because "type" may come after the fields it governs. The first pass
// finds seq and type, the second fills the message that the type selects.
Result<L2Envelope> decode_msgpack_cxx(msgpack::zone& zone, const Bytes& payload) {
    // Ends the life of the objects from the previous call. Results already returned are
    // unaffected, since `text` copied their strings.
    zone.clear();
    msgpack::object root;
    try {
        std::size_t off = 0;
        root = msgpack::unpack(zone, reinterpret_cast<const char*>(payload.data()), payload.size(), off,
                               reference_in_place);
    } catch (const std::exception&) {
        return fail("malformed MessagePack");
    }
    if (root.type != msgpack::type::MAP) return fail("not a map");
    const auto& map = root.via.map;
    Result<L2Envelope> out{L2Envelope{}};
    auto& env = out.value();
    bool have_seq = false;
    int tag = -1;
    for (std::uint32_t i = 0; i < map.size; ++i) {
        std::string_view k;
        // A key that is not text is passed over here and refused in the second pass, so a missing
        // seq or type is reported ahead of it.
        if (!cxx_key(map.ptr[i].key, k)) continue;
        const auto& v = map.ptr[i].val;
        if (k == "seq") {
            if (have_seq || v.type != msgpack::type::POSITIVE_INTEGER) return fail("bad seq");
            env.seq = v.via.u64;
            have_seq = true;
        } else if (k == "type") {
            std::string_view t;
            // The order of the tests matters: `tag >= 0` catches a second "type" before the
            // assignment overwrites the first one's tag.
            if (tag >= 0 || !cxx_key(v, t) || (tag = tag_of(t)) < 0) return fail("bad type");
        }
    }
    if (!have_seq || tag < 0) return fail("missing seq or type");
    if (tag == 0) env.msg.emplace<msg::Depth>();
    else env.msg.emplace<msg::RtVolume>();
    std::uint32_t seen = 0;
    for (std::uint32_t i = 0; i < map.size; ++i) {
        const auto& key = map.ptr[i].key;
        std::string_view k;
        if (!cxx_key(key, k)) return fail("bad key");
        const int index = tag == 0 ? key_index(depth_keys, k) : key_index(rt_keys, k);
        // "seq" and "type" are in neither table, so they are skipped here along with unknown keys.
        if (index < 0) continue;
        // One bit per field: "size" has index 5 and sets 0x20, so a second "size" finds the bit
        // taken.
        if (seen & (1u << index)) return fail("duplicate field");
        seen |= 1u << index;
        if (!set_field(env, tag, index, CxxValue{map.ptr[i].val})) return fail("bad field");
    }
    // Bits 0 to 5 are required for depth, and bit 6, "exchange", may be absent. A message with
    // everything but "size" gives 0x5f; masked with 0x3f that is 0x1f, so it is refused.
    const std::uint32_t required = tag == 0 ? 0x3fu : 0x07u;
    if ((seen & required) != required) return fail("missing field");
    return out;
}

void bm_msgpack_cxx(benchmark::State& state, const Bytes& payload) {
    // Kept outside the loop so that its memory is reused from one message to the next.
    msgpack::zone zone;
    check_decodes(state, decode_msgpack_cxx(zone, payload));
    for (auto _ : state) {
        auto r = decode_msgpack_cxx(zone, payload);
        benchmark::DoNotOptimize(r);
    }
    state.counters["payload_bytes"] = static_cast<double>(payload.size());
}

#endif

// ---- msgpuck ----

struct PuckValue {
    const char* p;  // inside a value mp_check has already bounded
    bool text(std::string& out) const {
        const auto t = mp_typeof(*p);
        if (t != MP_STR && t != MP_BIN) return false;
        // Decoding moves the pointer it is given, so the accessors work on a copy. `p` stays at
        // the start of the value, and the decoder steps over it afterwards.
        const char* q = p;
        std::uint32_t n = 0;
        const char* s = mp_decode_strbin(&q, &n);
        if (!utf8_ok(s, n)) return false;
        out.assign(s, n);
        return true;
    }
    bool i64(std::int64_t& out) const {
        const char* q = p;
        switch (mp_typeof(*p)) {
            case MP_UINT: {
                const std::uint64_t u = mp_decode_uint(&q);
                if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
                out = static_cast<std::int64_t>(u);
                return true;
            }
            case MP_INT: out = mp_decode_int(&q); return true;
            default: return false;
        }
    }
    bool i32(std::int32_t& out) const {
        std::int64_t v = 0;
        return i64(v) && i32_from(v, out);
    }
    bool f64(double& out) const {
        const char* q = p;
        switch (mp_typeof(*p)) {
            case MP_DOUBLE: out = mp_decode_double(&q); return true;
            case MP_FLOAT: out = mp_decode_float(&q); return true;
            case MP_UINT: out = static_cast<double>(mp_decode_uint(&q)); return true;
            case MP_INT: out = static_cast<double>(mp_decode_int(&q)); return true;
            default: return false;
        }
    }
};

// On success `p` has moved past the string. On failure it has not moved, and the caller must skip
// the value itself.
bool puck_key(const char*& p, std::string_view& out) {
    const auto t = mp_typeof(*p);
    if (t != MP_STR && t != MP_BIN) return false;
    std::uint32_t n = 0;
    const char* s = mp_decode_strbin(&p, &n);
    out = {s, n};
    return true;
}

// Follows the same two passes as `decode_msgpack_cxx`, but walks the bytes directly instead of
// building objects first. The two must keep the same rules for the comparison to be like for like.
Result<L2Envelope> decode_msgpuck(const Bytes& payload) {
    const char* p = reinterpret_cast<const char*>(payload.data());
    const char* end = p + payload.size();
    if (p == end) return fail("empty");
    // `mp_check` moves its pointer to the end of the value, so it gets a copy. It must come before
    // the decode calls, which are not told where the payload ends and rely on its bounds.
    const char* check = p;
    if (mp_check(&check, end) != 0) return fail("malformed MessagePack");
    if (mp_typeof(*p) != MP_MAP) return fail("not a map");
    const std::uint32_t n = mp_decode_map(&p);
    // Remembers the first key, since the first pass uses up `p`.
    const char* entries = p;
    Result<L2Envelope> out{L2Envelope{}};
    auto& env = out.value();
    bool have_seq = false;
    int tag = -1;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::string_view k;
        if (!puck_key(p, k)) {
            // The key was not consumed, so two steps are needed: one over the key, one over its
            // value.
            mp_next(&p);
            mp_next(&p);
            continue;
        }
        if (k == "seq") {
            if (have_seq || mp_typeof(*p) != MP_UINT) return fail("bad seq");
            env.seq = mp_decode_uint(&p);
            have_seq = true;
        } else if (k == "type") {
            std::string_view t;
            if (tag >= 0 || !puck_key(p, t) || (tag = tag_of(t)) < 0) return fail("bad type");
        } else {
            // Each branch must leave `p` on the next key. The two above do so by decoding their
            // value; here it is skipped.
            mp_next(&p);
        }
    }
    if (!have_seq || tag < 0) return fail("missing seq or type");
    if (tag == 0) env.msg.emplace<msg::Depth>();
    else env.msg.emplace<msg::RtVolume>();
    std::uint32_t seen = 0;
    p = entries;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::string_view k;
        if (!puck_key(p, k)) return fail("bad key");
        const int index = tag == 0 ? key_index(depth_keys, k) : key_index(rt_keys, k);
        if (index >= 0) {
            if (seen & (1u << index)) return fail("duplicate field");
            seen |= 1u << index;
            if (!set_field(env, tag, index, PuckValue{p})) return fail("bad field");
        }
        // `set_field` read through a copy of `p`, so known and unknown values alike are stepped
        // over here.
        mp_next(&p);
    }
    const std::uint32_t required = tag == 0 ? 0x3fu : 0x07u;
    if ((seen & required) != required) return fail("missing field");
    return out;
}

void bm_msgpuck(benchmark::State& state, const Bytes& payload) {
    check_decodes(state, decode_msgpuck(payload));
    for (auto _ : state) {
        auto r = decode_msgpuck(payload);
        benchmark::DoNotOptimize(r);
    }
    state.counters["payload_bytes"] = static_cast<double>(payload.size());
}

// The peers must agree with us on what they decode, or the comparison means nothing.
[[maybe_unused]] const bool peers_agree = [] {
    // Runs before `main`: a refusal or a difference in the decoded envelopes aborts the program
    // before anything is timed.
    for (const Bytes* p : {&rt_volume_payload, &depth_payload}) {
        const auto ours = quandrel::decode_envelope(*p);
        const auto puck = decode_msgpuck(*p);
        if (!ours.ok() || !puck.ok() || !(ours.value() == puck.value())) std::abort();
#if QUANDREL_HAVE_MSGPACK_CXX
        msgpack::zone zone;
        const auto cxx = decode_msgpack_cxx(zone, *p);
        if (!cxx.ok() || !(ours.value() == cxx.value())) std::abort();
#endif
    }
    return true;
}();

}  // namespace

// The sizes in the names are plain text and do not follow the payloads; the `payload_bytes`
// counter shows the real size.
BENCHMARK_CAPTURE(bm_ours, rt_volume_68B, rt_volume_payload);
BENCHMARK_CAPTURE(bm_ours, depth_97B, depth_payload);
#if QUANDREL_HAVE_MSGPACK_CXX
// Registered under the same condition that defines `bm_msgpack_cxx`, so a build without the
// library still compares the other two.
BENCHMARK_CAPTURE(bm_msgpack_cxx, rt_volume_68B, rt_volume_payload);
BENCHMARK_CAPTURE(bm_msgpack_cxx, depth_97B, depth_payload);
#endif
BENCHMARK_CAPTURE(bm_msgpuck, rt_volume_68B, rt_volume_payload);
BENCHMARK_CAPTURE(bm_msgpuck, depth_97B, depth_payload);

BENCHMARK_MAIN();
