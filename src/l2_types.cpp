// A direct MessagePack reader for the relay's envelopes, no object tree, in two layers:
//   - a fast path (bottom of the file) for the relay's usual layout: "seq" and "type" first, then
//     the fields under fixstr keys, read straight into the message; it never reports an error,
//     it gives up and leaves the payload to
//   - the full decoder (`Decoder`), which implements every rule: one pass when "type" comes
//     ahead of the message's fields, a second pass over the entries that came before it otherwise.
//
// Errors have a precedence that follows the decoding steps, so the text names the first problem
// in that order whatever the wire order: malformed or truncated MessagePack, then "seq", then
// "type", then the first bad field in wire order, then the first missing field. After a problem
// of a lower rank the walk goes on, only checking structure, "seq" and "type".
#include "l2_types.hpp"

#include "feed_bounds.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

namespace quandrel {

namespace {

using u8 = std::uint8_t;

// The position in this list is the tag number everywhere: the alternative's index in L2Message,
// the number a numeric "type" may carry, the row in `required_fields`, and the case in
// `field_name`, `match_field`, `on_type` and `variant_field`. A new or moved tag has to change in
// all of them together. This copy holds C strings because `message_tag` returns one.
constexpr std::array<const char*, 6> tag_texts = {"depth", "trade", "rt_volume",
                                                  "contract_info", "snapshot", "depth_status"};
// The same names as string views, whose length is known at compile time; the name tables are built
// from these. Both lists must keep the same order.
constexpr std::array<std::string_view, 6> tag_names = {"depth", "trade", "rt_volume",
                                                       "contract_info", "snapshot", "depth_status"};

// A field's position in its list is its index: the number an index key carries on the wire, its
// bit in the `seen` masks, and its case in `variant_field` and `FastFields::read`. Reordering a
// list without those would put values into the wrong members.
constexpr std::array<std::string_view, 7> depth_fields = {"symbol", "position", "operation", "side",
                                                          "price", "size", "exchange"};
constexpr std::array<std::string_view, 5> trade_fields = {"symbol", "time", "price", "size", "exchange"};
constexpr std::array<std::string_view, 3> rt_volume_fields = {"symbol", "total_volume", "vwap"};
constexpr std::array<std::string_view, 4> contract_fields = {"symbol", "long_name", "industry",
                                                             "category"};
constexpr std::array<std::string_view, 3> snapshot_fields = {"symbol", "bids", "asks"};
constexpr std::array<std::string_view, 2> status_fields = {"symbol", "message"};
// The order also fixes the array form of an entry: element 0 is the position, element 4 the
// exchange.
constexpr std::array<std::string_view, 5> entry_fields = {"position", "side", "price", "size",
                                                          "exchange"};

// Bit i set: field i must be present. "exchange" is optional in depth, trade and entries.
constexpr std::array<std::uint32_t, 6> required_fields = {0x3f, 0x0f, 0x07, 0x0f, 0x07, 0x03};
// Bits 0 to 3 stand for position, side, price and size. Bit 4, `exchange`, is left out, which
// agrees with the array form accepting four elements as well as five.
constexpr std::uint32_t entry_required = 0x0f;

// Serves the error texts. `index` must be one that `match_field` returned, or the lowest missing
// bit of the tag's required mask, since the lists are indexed without a check.
std::string_view field_name(int tag, int index) {
    switch (tag) {
        case 0: return depth_fields[static_cast<std::size_t>(index)];
        case 1: return trade_fields[static_cast<std::size_t>(index)];
        case 2: return rt_volume_fields[static_cast<std::size_t>(index)];
        case 3: return contract_fields[static_cast<std::size_t>(index)];
        case 4: return snapshot_fields[static_cast<std::size_t>(index)];
        default: return status_fields[static_cast<std::size_t>(index)];
    }
}

std::size_t field_count(int tag) {
    // The bound for index keys: in a depth message 0 to 6 name a field, and 7 or more is an
    // unknown field whose value is skipped.
    constexpr std::array<std::size_t, 6> counts = {depth_fields.size(), trade_fields.size(),
                                                   rt_volume_fields.size(), contract_fields.size(),
                                                   snapshot_fields.size(), status_fields.size()};
    return counts[static_cast<std::size_t>(tag)];
}

// Names are compared as two little-endian words (first and last eight bytes) plus the length:
// every name here is at most 16 bytes long, so a key matches a name exactly when all three agree.
struct Words {
    std::uint32_t len = 0;
    // The first eight bytes, the first of them in the lowest bits, with zeros above a shorter
    // name.
    std::uint64_t lo = 0;
    // The last eight bytes of a name longer than eight, otherwise zero. The two words may overlap:
    // `total_volume` gives `total_vo` and `l_volume`.
    std::uint64_t hi = 0;
};

// Places byte i at bit 8 * i, so "seq" becomes 0x716573. That is what a little-endian load of the
// same bytes yields, but it can run at compile time, where the memcpy loads below cannot.
constexpr std::uint64_t pack(std::string_view s, std::size_t from, std::size_t n) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{static_cast<unsigned char>(s[from + i])} << (8 * i);
    return w;
}
// Must build exactly the words that `key_words` builds from received bytes; if the two differed
// for some length, names of that length would stop matching.
constexpr Words words_of(std::string_view s) {
    return {static_cast<std::uint32_t>(s.size()), pack(s, 0, std::min<std::size_t>(s.size(), 8)),
            s.size() > 8 ? pack(s, s.size() - 8, 8) : 0};
}
template <std::size_t N>
constexpr std::array<Words, N> words_of(const std::array<std::string_view, N>& names) {
    std::array<Words, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = words_of(names[i]);
    return out;
}

// The memcpy allows any alignment. The value comes out in the machine's own byte order, so the
// name holds on a little-endian machine, which the byte swaps in `load32` and `load64` count on
// too.
inline std::uint64_t load64le(const u8* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
// Returned as 64 bits so that `key_words` can shift it up by as much as 24 bits without losing the
// top bytes.
inline std::uint64_t load32le(const u8* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The words of `len` bytes at `s`, reading only those bytes. Longer keys than 16 bytes keep their
// length, which no name has.
[[gnu::always_inline]] inline Words key_words(const u8* s, std::uint32_t len) {
    Words w;
    w.len = len;
    // The words stay zero, so such a key must be told apart by its length, which `same` compares.
    if (len > 16) return w;
    if (len >= 8) {
        w.lo = load64le(s);
        // With exactly eight bytes `hi` stays zero, as in `words_of`.
        if (len > 8) w.hi = load64le(s + len - 8);
    } else if (len >= 4) {
        // Two four-byte loads that overlap for lengths 5 to 7. For `price` they are `pric` and
        // `rice`, the second shifted by 8 bits; the shared bytes land on the same places, so the
        // OR leaves them unchanged.
        w.lo = load32le(s) | (load32le(s + len - 4) << (8 * (len - 4)));
    } else if (len > 0) {
        // First, middle and last byte cover lengths 1 to 3 without a branch. With length 2 the
        // middle and the last are both s[1] at shift 8; with length 1 all three are s[0] at shift
        // 0.
        w.lo = std::uint64_t{s[0]} | (std::uint64_t{s[len / 2]} << (8 * (len / 2))) |
               (std::uint64_t{s[len - 1]} << (8 * (len - 1)));
    }
    return w;
}

// The length has to take part: "seq" followed by a zero byte has the same two words as "seq".
constexpr bool same(const Words& a, const Words& b) { return a.len == b.len && a.lo == b.lo && a.hi == b.hi; }

constexpr Words seq_words = words_of("seq");
constexpr Words type_words = words_of("type");

// All name tables in one array (separate small arrays make GCC 12 warn falsely about bounds once
// the loops are unrolled); each list is a slice of it.
struct NameTables {
    // 35 is the sum of the list sizes, 6 + 7 + 5 + 3 + 4 + 3 + 2 + 5. A field added to any list
    // changes this size, the count of its slice and the start of each slice after it.
    std::array<Words, 35> all{};
    constexpr NameTables() {
        std::size_t at = 0;
        auto add = [&](const auto& names) {
            for (auto n : names) all[at++] = words_of(n);
        };
        // The order of these calls is the order the slices below assume.
        add(tag_names);
        add(depth_fields);
        add(trade_fields);
        add(rt_volume_fields);
        add(contract_fields);
        add(snapshot_fields);
        add(status_fields);
        add(entry_fields);
    }
};
constexpr NameTables name_tables;

// A run of names within `name_tables.all`. `match_name` returns positions relative to `begin`,
// which makes them field indexes or tag numbers directly.
struct Slice {
    std::size_t begin;
    std::size_t count;
};
// Each start is the previous start plus the previous count: 0 + 6 = 6, 6 + 7 = 13, 13 + 5 = 18,
// and so on up to 30 + 5 = 35, the end of the array.
constexpr Slice tag_slice{0, 6};
constexpr Slice depth_slice{6, 7};
constexpr Slice trade_slice{13, 5};
constexpr Slice rt_volume_slice{18, 3};
constexpr Slice contract_slice{21, 4};
constexpr Slice snapshot_slice{25, 3};
constexpr Slice status_slice{28, 2};
constexpr Slice entry_slice{30, 5};

// Each list gets a 32-slot table indexed by a hash of the words: one probe and one compare per
// key. The multiplier was picked so that no two names of a list share a slot, which the
// construction checks at compile time.
constexpr unsigned hash_slot(const Words& w) {
    // The shift by 59 keeps the top five bits of the wrapped product, hence a slot from 0 to 31.
    // The length is mixed into the top byte; `hi` is not hashed, so two names of one list with
    // equal length and equal first eight bytes would collide and fail the build.
    return static_cast<unsigned>(((w.lo ^ (std::uint64_t{w.len} << 56)) * 0xc4647159c324c985ULL) >> 59);
}

struct SlotTable {
    // Position within the list of the name that owns the slot, or -1 for a slot without one.
    std::array<std::int8_t, 32> slot{};
    bool collision = false;
};

constexpr SlotTable slot_table(Slice s) {
    SlotTable t;
    for (auto& x : t.slot) x = -1;
    for (std::size_t i = 0; i < s.count; ++i) {
        auto& x = t.slot[hash_slot(name_tables.all[s.begin + i])];
        // Only recorded here; `SliceTable` turns it into a build error, so a table with an
        // overwritten slot cannot be used.
        if (x >= 0) t.collision = true;
        x = static_cast<std::int8_t>(i);
    }
    return t;
}

// Takes the two numbers rather than the slice, so the table and its check are made once for each
// list that `match_name` is used with.
template <std::size_t Begin, std::size_t Count>
struct SliceTable {
    static constexpr SlotTable table = slot_table(Slice{Begin, Count});
    static_assert(!table.collision, "two names of one list share a hash slot: change the hash");
};

template <const Slice& S>
[[gnu::always_inline]] inline int match_name(const Words& k) {
    // An unknown key can land on an occupied slot, so the hash only proposes a candidate and the
    // full compare decides. The result is -1 when the slot is free or holds another name.
    const int i = SliceTable<S.begin, S.count>::table.slot[hash_slot(k)];
    if (i < 0 || !same(name_tables.all[S.begin + static_cast<std::size_t>(i)], k)) return -1;
    return i;
}

// MessagePack stores numbers big-endian; this and the next two loads return them as native values.
// None of them checks bounds, so the caller must have made sure that the bytes are there.
inline std::uint16_t load16(const u8* p) {
    return static_cast<std::uint16_t>((static_cast<unsigned>(p[0]) << 8) | p[1]);
}
inline std::uint32_t load32(const u8* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline std::uint64_t load64(const u8* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// From the first byte that is not ASCII on.
[[gnu::noinline]] bool valid_utf8_from(const u8* s, std::size_t n, std::size_t i) {
    // `i` must be at the start of a character. Callers pass 0 or a position with nothing but ASCII
    // before it; starting in the middle of a character would reject valid text.
    while (i < n) {
        const u8 c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Reads s[i + k] unchecked, which is why the length test stands first in each condition
        // below.
        auto cont = [&](std::size_t k) { return (s[i + k] & 0xc0) == 0x80; };
        if (c < 0xc2) return false;  // stray continuation byte or overlong two-byte form
        if (c < 0xe0) {
            if (n - i < 2 || !cont(1)) return false;
            i += 2;
        } else if (c < 0xf0) {
            if (n - i < 3 || !cont(1) || !cont(2)) return false;
            if (c == 0xe0 && s[i + 1] < 0xa0) return false;   // overlong
            if (c == 0xed && s[i + 1] >= 0xa0) return false;  // surrogate
            i += 3;
        } else if (c < 0xf5) {
            // Lead bytes from 0xf5 up would encode values above U+10FFFF and are refused by the
            // last branch.
            if (n - i < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
            if (c == 0xf0 && s[i + 1] < 0x90) return false;   // overlong
            if (c == 0xf4 && s[i + 1] >= 0x90) return false;  // above U+10FFFF
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

// ASCII is checked eight bytes at a time; anything else goes the long way.
[[gnu::always_inline]] inline bool valid_utf8(const u8* s, std::size_t n) {
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    // Eight-byte loads would run past a short text, so `key_words` gathers its bytes instead;
    // below length 8 they all sit in `lo`. An empty text gives zero and is valid.
    if (n < 8) return (key_words(s, static_cast<std::uint32_t>(n)).lo & high) == 0 || valid_utf8_from(s, n, 0);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Everything before i is ASCII, so i starts a character and the slow check can begin
        // there.
        if (load64le(s + i) & high) return valid_utf8_from(s, n, i);
    }
    // The remaining 1 to 7 bytes are tested with one load that ends at the end of the text. With n
    // = 11 the loop covered bytes 0 to 7 and this load reads 3 to 10. The bytes read twice are
    // known to be ASCII, so a high bit can come only from the tail, and the slow check starts at
    // i.
    if (i < n && (load64le(s + n - 8) & high)) return valid_utf8_from(s, n, i);
    return true;
}

const char* kind_name(u8 m) {
    // Each test relies on the ones before it: after the fixints are gone, up to 0x8f is a fixmap,
    // up to 0x9f a fixarray and up to 0xbf a fixstr.
    if (m <= 0x7f || m >= 0xe0) return "integer";
    if (m <= 0x8f) return "map";
    if (m <= 0x9f) return "array";
    if (m <= 0xbf) return "string";
    switch (m) {
        case 0xc0: return "nil";
        case 0xc2:
        case 0xc3: return "boolean";
        case 0xc4:
        case 0xc5:
        case 0xc6: return "binary";
        case 0xca:
        case 0xcb: return "float";
        case 0xd9:
        case 0xda:
        case 0xdb: return "string";
        case 0xdc:
        case 0xdd: return "array";
        case 0xde:
        case 0xdf: return "map";
        case 0xc1: return "reserved byte 0xc1";
        // What is left is 0xcc to 0xd3, the integers, and the ext and fixext markers 0xc7 to 0xc9
        // and 0xd4 to 0xd8.
        default:
            if (m >= 0xcc && m <= 0xd3) return "integer";
            return "extension";
    }
}

// Integers named with their encoding, for keys and tags where the encoding decides.
std::string kind_detail(u8 m) {
    if (m <= 0x7f) return "integer (positive fixint)";
    if (m >= 0xe0) return "integer (negative fixint)";
    switch (m) {
        case 0xcc: return "integer (uint 8)";
        case 0xcd: return "integer (uint 16)";
        case 0xce: return "integer (uint 32)";
        case 0xcf: return "integer (uint 64)";
        case 0xd0: return "integer (int 8)";
        case 0xd1: return "integer (int 16)";
        case 0xd2: return "integer (int 32)";
        case 0xd3: return "integer (int 64)";
        default: return kind_name(m);
    }
}

// A received tag for an error text: printable ASCII kept, other bytes as \xNN, at most 64 bytes.
std::string printable(const u8* s, std::size_t n) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // The limit applies to received bytes, not to output: 64 bytes that all need escaping give 256
    // characters, plus the dots.
    const std::size_t shown = std::min<std::size_t>(n, 64);
    for (std::size_t i = 0; i < shown; ++i) {
        const u8 c = s[i];
        // The backslash is escaped too, as \x5c, so a literal `\x41` in the tag cannot be confused
        // with an escaped byte.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    if (shown < n) out += "...";
    return out;
}

// How a read left the cursor. `ok`: the value was consumed. `bad`: a problem was recorded and the
// cursor may be inside the value, so whoever wants to go on must rewind and skip. `fatal`: the
// structure is broken and the walk has to stop. `ok` does not promise that no problem was
// recorded: `on_seq` and `on_type` return it after a bad value they have stepped over.
enum class St : u8 {
    ok,
    bad,
    fatal
};

// Declared from weakest to strongest, because `fail` and `run` compare the enumerators by their
// order.
enum class Rank : u8 {
    none,
    field,
    type,
    seq,
    structure
};

// Holds the full range of both signed and unsigned 64-bit integers, which no single integer type
// of that width does. A non-negative value is in `u` whatever its encoding, so callers test `neg`
// first and then look at one member.
struct Int {
    bool neg = false;
    std::uint64_t u = 0;  // the value when !neg
    std::int64_t s = 0;   // the value when neg
};

// `other` means that the key has not been consumed: the cursor still points at its marker.
enum class KeyKind : u8 {
    name,
    index,
    other
};

struct Key {
    KeyKind kind = KeyKind::other;
    // Points into the payload, not to a copy, and is set for names only.
    const u8* data = nullptr;
    Words words;  // of a name
    std::uint64_t index = 0;
};

// Decodes one payload and is then spent: cursor, seen fields and error all carry over, so a second
// `run` would not start afresh. The payload is borrowed and must stay alive during the run. `run`
// steers the walk over the map, `on_seq` and `on_type` take the two envelope entries, and
// `variant_entry` takes the rest.
class Decoder {
public:
    explicit Decoder(std::span<const u8> in) : p_(in.data()), end_(in.data() + in.size()) {}

    // On false the reason is in `take_error` and `env` may be partly filled.
    bool run(L2Envelope& env);
    // Moves the text out, so it is there for one call.
    std::string take_error() { return std::move(err_); }
    [[nodiscard]] std::uint32_t texts_cut() const noexcept { return texts_cut_; }
    [[nodiscard]] std::uint32_t rows_dropped() const noexcept { return rows_dropped_; }

private:
    // The cursor never passes `end_`, since each advance follows a bounds check; otherwise this
    // cast would turn a negative distance into a huge count.
    [[nodiscard]] std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
    [[nodiscard]] bool need(std::size_t n) const { return left() >= n; }

    // Keeps the first problem of the highest rank.
    [[gnu::noinline, gnu::cold]] void fail(Rank rank, std::string text) {
        // The strict comparison keeps the earlier of two equal problems. If a bad `price` is
        // followed by a bad `size`, the price stays; a missing `seq` found later still replaces
        // it.
        if (rank > rank_) {
            rank_ = rank;
            err_ = std::move(text);
        }
    }
    [[gnu::noinline, gnu::cold]] St truncated() {
        fail(Rank::structure, "truncated MessagePack");
        return St::fatal;
    }
    [[gnu::noinline, gnu::cold]] St malformed() {
        fail(Rank::structure, "malformed MessagePack: reserved byte 0xc1");
        return St::fatal;
    }
    // " for field `x`", plus the snapshot entry being read, if any.
    std::string where(std::string_view field) const {
        std::string s = " for field `";
        s += field;
        s += '`';
        s += entry_suffix();
        return s;
    }
    std::string entry_suffix() const {
        // Outside a snapshot entry nothing is added. Inside, the fourth row of the bids gives " in
        // `bids` entry 3", as entries are counted from 0.
        if (list_ == nullptr) return {};
        return std::string(" in `") + list_ + "` entry " + std::to_string(entry_);
    }
    [[gnu::noinline, gnu::cold]] St type_error(u8 marker, const char* expected, std::string_view field) {
        fail(Rank::field, std::string("invalid type: ") + kind_name(marker) + ", expected " + expected +
                              where(field));
        // The marker may have been consumed already without the rest of its value, so the caller
        // gets `bad` and must not read on from here.
        return St::bad;
    }
    // A template so that the offending number prints correctly both as a signed and as an unsigned
    // 64-bit value.
    template <typename V>
    [[gnu::noinline, gnu::cold]] St range_error(V v, const char* type, std::string_view field) {
        fail(Rank::field, "invalid value: " + std::to_string(v) + " out of range for " + type + " field `" +
                              std::string(field) + '`' + entry_suffix());
        return St::bad;
    }

    St skip(std::uint64_t count);
    [[gnu::always_inline]] inline St read_int(Int& v, u8& marker, bool& is_int);
    [[gnu::always_inline]] inline St read_key(Key& k);

    [[gnu::always_inline]] inline St read_text(std::string& out, std::string_view field);
    [[gnu::always_inline]] inline St read_f64(double& out, std::string_view field);
    [[gnu::always_inline]] inline St read_i64(std::int64_t& out, std::string_view field);
    [[gnu::always_inline]] inline St read_i32(std::int32_t& out, std::string_view field);
    St read_entries(std::vector<SnapshotEntry>& out, const char* list);
    St read_entry(SnapshotEntry& e);
    St entry_field(SnapshotEntry& e, int index);

    St on_seq(L2Envelope& env);
    St on_type(L2Envelope& env);
    [[gnu::always_inline]] inline St variant_entry(const Key& k);
    [[gnu::always_inline]] inline St variant_field(int index);
    [[gnu::always_inline]] inline int match_field(const Key& k) const;

    const u8* p_;
    const u8* end_;
    Rank rank_ = Rank::none;
    std::string err_;

    // Set as soon as the key is met, even when its value turns out bad. A bad `seq` is therefore
    // not also reported as missing, and a second one counts as a duplicate. `have_type_` works the
    // same way.
    bool have_seq_ = false;
    bool have_type_ = false;
    // Stays -1 until a valid tag is read; the field functions index and switch on it and must not
    // run before that.
    int tag_ = -1;
    // Untyped, so it is valid only together with `tag_`: `on_type` sets both, and `variant_field`
    // casts by the tag.
    void* target_ = nullptr;  // the selected alternative inside the envelope
    // One bit per field of the selected message, used both to catch duplicates and to find what is
    // missing at the end.
    std::uint32_t seen_ = 0;
    const char* list_ = nullptr;  // "bids"/"asks" while reading a snapshot entry
    std::uint64_t entry_ = 0;
    std::uint32_t texts_cut_ = 0;
    std::uint32_t rows_dropped_ = 0;
};

// Skips `count` complete values without recursion: nested containers only add to the count, and
// since every pending value needs at least one byte, a count above the bytes left is truncation.
St Decoder::skip(std::uint64_t count) {
    // Example: 92 01 a1 78, an array of 1 and "x". The array marker takes the count from 1 to 0
    // and adds 2; 01 brings it to 1; a1 brings it to 0 and advances over the one text byte,
    // leaving the cursor just after the value.
    while (count != 0) {
        if (p_ == end_) return truncated();
        const u8 m = *p_++;
        --count;
        std::uint64_t advance = 0;
        // A fixint is complete in its marker, so there is nothing to add or to step over.
        if (m <= 0x7f || m >= 0xe0) {
        } else if (m <= 0x8f) {
            // A map holds a key and a value per pair, both of which count as values to skip.
            count += 2u * (m & 0x0fu);
        } else if (m <= 0x9f) {
            count += m & 0x0fu;
        } else if (m <= 0xbf) {
            advance = m & 0x1fu;
        } else {
            switch (m) {
                case 0xc0:
                case 0xc2:
                case 0xc3: break;
                case 0xc1: return malformed();
                case 0xc4:
                case 0xd9:
                    if (!need(1)) return truncated();
                    // The length byte itself is included in the advance; the wider forms add their
                    // two or four length bytes likewise.
                    advance = 1u + p_[0];
                    break;
                case 0xc5:
                case 0xda:
                    if (!need(2)) return truncated();
                    advance = 2u + load16(p_);
                    break;
                case 0xc6:
                case 0xdb:
                    if (!need(4)) return truncated();
                    // Widened first, because 4 plus a 32-bit length near the maximum would wrap to
                    // a small advance.
                    advance = 4u + std::uint64_t{load32(p_)};
                    break;
                case 0xc7:  // ext 8: length, type, data
                    if (!need(1)) return truncated();
                    // One length byte and one type byte come on top of the data; the two wider ext
                    // forms add 3 and 5 for the same reason.
                    advance = 2u + p_[0];
                    break;
                case 0xc8:
                    if (!need(2)) return truncated();
                    advance = 3u + load16(p_);
                    break;
                case 0xc9:
                    if (!need(4)) return truncated();
                    advance = 5u + std::uint64_t{load32(p_)};
                    break;
                case 0xca: advance = 4; break;
                case 0xcb: advance = 8; break;
                case 0xcc: advance = 1; break;
                case 0xcd: advance = 2; break;
                case 0xce: advance = 4; break;
                case 0xcf: advance = 8; break;
                case 0xd0: advance = 1; break;
                case 0xd1: advance = 2; break;
                case 0xd2: advance = 4; break;
                case 0xd3: advance = 8; break;
                case 0xd4: advance = 2; break;  // fixext: type byte and 1, 2, 4, 8 or 16 data bytes
                case 0xd5: advance = 3; break;
                case 0xd6: advance = 5; break;
                case 0xd7: advance = 9; break;
                case 0xd8: advance = 17; break;
                case 0xdc:
                    if (!need(2)) return truncated();
                    count += load16(p_);
                    advance = 2;
                    break;
                case 0xdd:
                    if (!need(4)) return truncated();
                    count += load32(p_);
                    advance = 4;
                    break;
                case 0xde:
                    if (!need(2)) return truncated();
                    count += 2u * std::uint64_t{load16(p_)};
                    advance = 2;
                    break;
                default:  // 0xdf
                    if (!need(4)) return truncated();
                    count += 2u * std::uint64_t{load32(p_)};
                    advance = 4;
                    break;
            }
        }
        // Checked before the cursor moves, so `p_` cannot be pushed beyond the end.
        if (advance > left()) return truncated();
        p_ += advance;
        // This is also what bounds the work: an array marker claiming four billion elements in a
        // short payload fails here at once instead of looping. It keeps `count` small enough that
        // the next addition cannot overflow.
        if (count > left()) return truncated();
    }
    return St::ok;
}

// Reads one value's marker and, when it is an integer, the integer. `is_int` false: another kind
// (the marker is consumed; the caller rewinds to skip the value).
St Decoder::read_int(Int& v, u8& marker, bool& is_int) {
    // Expects a freshly made `v`, because `neg` is set to true for negatives but not cleared
    // otherwise. Returns `ok` or `fatal`, not `bad`; a value of another kind is `ok` with `is_int`
    // false.
    if (p_ == end_) return truncated();
    const u8 m = *p_++;
    marker = m;
    is_int = true;
    if (m <= 0x7f) {
        v.u = m;
        return St::ok;
    }
    if (m >= 0xe0) {
        v.neg = true;
        // The cast gives the marker its sign: 0xff is -1 and 0xe0 is -32.
        v.s = static_cast<std::int8_t>(m);
        return St::ok;
    }
    std::int64_t s = 0;
    switch (m) {
        case 0xcc:
            if (!need(1)) return truncated();
            v.u = p_[0];
            p_ += 1;
            return St::ok;
        case 0xcd:
            if (!need(2)) return truncated();
            v.u = load16(p_);
            p_ += 2;
            return St::ok;
        case 0xce:
            if (!need(4)) return truncated();
            v.u = load32(p_);
            p_ += 4;
            return St::ok;
        case 0xcf:
            if (!need(8)) return truncated();
            v.u = load64(p_);
            p_ += 8;
            return St::ok;
        case 0xd0:
            if (!need(1)) return truncated();
            // The narrow signed cast comes before the widening, so 0xfe becomes -2 and not 254.
            // The two wider cases below do the same.
            s = static_cast<std::int8_t>(p_[0]);
            p_ += 1;
            break;
        case 0xd1:
            if (!need(2)) return truncated();
            s = static_cast<std::int16_t>(load16(p_));
            p_ += 2;
            break;
        case 0xd2:
            if (!need(4)) return truncated();
            s = static_cast<std::int32_t>(load32(p_));
            p_ += 4;
            break;
        case 0xd3:
            if (!need(8)) return truncated();
            s = static_cast<std::int64_t>(load64(p_));
            p_ += 8;
            break;
        default:
            // The reserved byte is broken structure, not merely a value of the wrong kind, so it
            // ends the decoding.
            if (m == 0xc1) return malformed();
            is_int = false;
            return St::ok;
    }
    // A signed encoding of a non-negative number is filed as unsigned: d0 05 gives u = 5, just as
    // the single byte 05 does. A `seq` sent that way is accepted.
    if (s < 0) {
        v.neg = true;
        v.s = s;
    } else {
        v.u = static_cast<std::uint64_t>(s);
    }
    return St::ok;
}

// Names (string or binary) and index keys (positive fixint, uint 8, uint 64) are read; any other
// key is left unread (p_ at the key) with kind `other`.
St Decoder::read_key(Key& k) {
    // Reads tags as well as keys, since `on_type` accepts the same encodings. The lengths tested
    // below include the marker, because the cursor stays on it until the key is known to be
    // complete.
    if (p_ == end_) return truncated();
    const u8 m = *p_;
    std::uint32_t len = 0;
    std::size_t hdr = 1;
    if ((m & 0xe0) == 0xa0) {
        len = m & 0x1fu;
    } else if (m <= 0x7f) {
        k.kind = KeyKind::index;
        k.index = m;
        ++p_;
        return St::ok;
    } else {
        switch (m) {
            case 0xd9:
            // Binary shares the length layout of the string forms, so c4 is read like d9, c5 like
            // da and c6 like db.
            case 0xc4:
                if (!need(2)) return truncated();
                len = p_[1];
                hdr = 2;
                break;
            case 0xda:
            case 0xc5:
                if (!need(3)) return truncated();
                len = load16(p_ + 1);
                hdr = 3;
                break;
            case 0xdb:
            case 0xc6:
                if (!need(5)) return truncated();
                len = load32(p_ + 1);
                hdr = 5;
                break;
            case 0xcc:
                if (!need(2)) return truncated();
                k.kind = KeyKind::index;
                k.index = p_[1];
                p_ += 2;
                return St::ok;
            case 0xcf:
                if (!need(9)) return truncated();
                k.kind = KeyKind::index;
                k.index = load64(p_ + 1);
                p_ += 9;
                return St::ok;
            case 0xc1: return malformed();
            // Integers in other encodings, such as uint 16, end up here too. The cursor stays at
            // the marker so that the caller can name its kind with `kind_detail(*p_)` or skip the
            // whole key.
            default: k.kind = KeyKind::other; return St::ok;
        }
    }
    // The header is known to be present, so the subtraction cannot go below zero, and comparing
    // this way round avoids adding to a length taken from the payload.
    if (left() - hdr < len) return truncated();
    k.kind = KeyKind::name;
    k.data = p_ + hdr;
    k.words = key_words(k.data, len);
    p_ += hdr + len;
    return St::ok;
}

// Accepts string and binary alike, checks the whole text, then stores at most
// `bounds::max_text_bytes` of it.
St Decoder::read_text(std::string& out, std::string_view field) {
    if (p_ == end_) return truncated();
    const u8 m = *p_++;
    std::uint32_t len = 0;
    if ((m & 0xe0) == 0xa0) {
        len = m & 0x1fu;
    } else {
        switch (m) {
            case 0xd9:
            case 0xc4:
                if (!need(1)) return truncated();
                len = p_[0];
                p_ += 1;
                break;
            case 0xda:
            case 0xc5:
                if (!need(2)) return truncated();
                len = load16(p_);
                p_ += 2;
                break;
            case 0xdb:
            case 0xc6:
                if (!need(4)) return truncated();
                len = load32(p_);
                p_ += 4;
                break;
            default: return type_error(m, "a string", field);
        }
    }
    if (!need(len)) return truncated();
    // The check covers the bytes that will be cut off as well, so a text that is invalid beyond
    // the bound is still an error, not a shortened value.
    if (!valid_utf8(p_, len)) {
        fail(Rank::field, "invalid value: text is not valid UTF-8" + where(field));
        return St::bad;
    }
    std::size_t kept = len;
    if (len > bounds::max_text_bytes) [[unlikely]] {
        kept = utf8_prefix_length(std::string_view(reinterpret_cast<const char*>(p_), len),
                                  bounds::max_text_bytes);
        ++texts_cut_;
    }
    out.assign(reinterpret_cast<const char*>(p_), kept);
    // Advances by the received length, not by `kept`; otherwise the cut-off remainder would be
    // read as the next key.
    p_ += len;
    return St::ok;
}

St Decoder::read_f64(double& out, std::string_view field) {
    if (p_ == end_) return truncated();
    // Only looked at, not consumed, because `read_int` below has to see the marker again when it
    // is not a float.
    const u8 m = *p_;
    if (m == 0xcb) {
        if (!need(9)) return truncated();
        const std::uint64_t bits = load64(p_ + 1);
        std::memcpy(&out, &bits, 8);
        p_ += 9;
        return St::ok;
    }
    if (m == 0xca) {
        if (!need(5)) return truncated();
        const std::uint32_t bits = load32(p_ + 1);
        float f;
        std::memcpy(&f, &bits, 4);
        // Widening a float is exact, so 0.5 stays 0.5, while a price sent as float 32 keeps that
        // format's rounding.
        out = static_cast<double>(f);
        p_ += 5;
        return St::ok;
    }
    Int v;
    u8 marker = 0;
    bool is_int = false;
    if (read_int(v, marker, is_int) == St::fatal) return St::fatal;
    if (!is_int) return type_error(marker, "f64", field);
    // Whole numbers are valid here: the byte 64 hex reads as 100.0. Beyond 2 to the power 53 the
    // conversion may round.
    out = v.neg ? static_cast<double>(v.s) : static_cast<double>(v.u);
    return St::ok;
}

St Decoder::read_i64(std::int64_t& out, std::string_view field) {
    Int v;
    u8 marker = 0;
    bool is_int = false;
    if (read_int(v, marker, is_int) == St::fatal) return St::fatal;
    if (!is_int) return type_error(marker, "i64", field);
    if (v.neg) {
        out = v.s;
    } else {
        // Only a uint 64 can be this large. It must be caught before the cast, which would make it
        // negative.
        if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return range_error(v.u, "i64", field);
        }
        out = static_cast<std::int64_t>(v.u);
    }
    return St::ok;
}

St Decoder::read_i32(std::int32_t& out, std::string_view field) {
    Int v;
    u8 marker = 0;
    bool is_int = false;
    if (read_int(v, marker, is_int) == St::fatal) return St::fatal;
    if (!is_int) return type_error(marker, "i32", field);
    if (v.neg) {
        // Compared as 64 bits, before narrowing, so that an out-of-range number is reported with
        // its real value.
        if (v.s < std::numeric_limits<std::int32_t>::min()) return range_error(v.s, "i32", field);
        out = static_cast<std::int32_t>(v.s);
    } else {
        if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return range_error(v.u, "i32", field);
        }
        out = static_cast<std::int32_t>(v.u);
    }
    return St::ok;
}

// `list` serves as the field name in errors and, while entries are read, as the marker that makes
// `entry_suffix` add the row. It must outlive the call, as only the pointer is kept.
St Decoder::read_entries(std::vector<SnapshotEntry>& out, const char* list) {
    if (p_ == end_) return truncated();
    const u8 m = *p_++;
    std::uint32_t n = 0;
    if ((m & 0xf0) == 0x90) {
        n = m & 0x0fu;
    } else if (m == 0xdc) {
        if (!need(2)) return truncated();
        n = load16(p_);
        p_ += 2;
    } else if (m == 0xdd) {
        if (!need(4)) return truncated();
        n = load32(p_);
        p_ += 4;
    } else {
        return type_error(m, "an array of snapshot entries", list);
    }
    // Each entry needs at least one byte, so an impossible count is rejected before any memory is
    // reserved.
    if (n > left()) return truncated();
    out.clear();
    // The smallest valid entry takes 5 bytes, so the payload bounds what is reserved; entries
    // beyond the book's row bound are checked but not kept.
    const std::size_t keep = std::min<std::size_t>(n, bounds::max_book_rows);
    // With 1000 entries announced but 500 bytes left, room for at most 100 is reserved.
    out.reserve(std::min<std::size_t>(keep, left() / 5));
    list_ = list;
    St s = St::ok;
    // One scratch entry takes all surplus rows. They are still read in full, so an error in a
    // dropped row fails the message just as in a kept one.
    SnapshotEntry dropped;
    for (std::uint32_t i = 0; i < n && s == St::ok; ++i) {
        entry_ = i;
        if (i < keep) [[likely]] {
            s = read_entry(out.emplace_back());
        } else {
            s = read_entry(dropped);
            ++rows_dropped_;
        }
    }
    // Cleared after a failure too, or later errors about other fields would name this list's last
    // entry.
    list_ = nullptr;
    return s;
}

// Shared by both forms of an entry: the array form passes the element number, the map form the
// index that belongs to the key.
St Decoder::entry_field(SnapshotEntry& e, int index) {
    switch (index) {
        case 0: return read_i32(e.position, "position");
        case 1: return read_text(e.side, "side");
        case 2: return read_f64(e.price, "price");
        case 3: return read_i64(e.size, "size");
        default: return read_text(e.exchange, "exchange");
    }
}

// Reads a row written as a map or as an array. After `bad` the cursor is somewhere inside the row,
// and `run` recovers by rewinding to the key of the whole list.
St Decoder::read_entry(SnapshotEntry& e) {
    if (p_ == end_) return truncated();
    const u8 m = *p_++;
    std::uint64_t n = 0;
    bool is_map = false;
    if ((m & 0xf0) == 0x80) {
        is_map = true;
        n = m & 0x0fu;
    } else if ((m & 0xf0) == 0x90) {
        n = m & 0x0fu;
    } else if (m == 0xdc || m == 0xde) {
        if (!need(2)) return truncated();
        n = load16(p_);
        p_ += 2;
        is_map = m == 0xde;
    } else if (m == 0xdd || m == 0xdf) {
        if (!need(4)) return truncated();
        n = load32(p_);
        p_ += 4;
        is_map = m == 0xdf;
    } else {
        fail(Rank::field, std::string("invalid type: ") + kind_name(m) + ", expected a snapshot entry (map or array)" +
                              entry_suffix());
        return St::bad;
    }

    if (!is_map) {
        // An array has no names by which an unknown element could be skipped, so the length is
        // strict here, while the map form passes over unknown keys. With four elements `exchange`
        // is left as it was.
        if (n < 4 || n > 5) {
            fail(Rank::field, "invalid length " + std::to_string(n) +
                                  " for snapshot entry, expected 4 or 5 elements" + entry_suffix());
            return St::bad;
        }
        for (int i = 0; i < static_cast<int>(n); ++i) {
            const St s = entry_field(e, i);
            if (s != St::ok) return s;
        }
        return St::ok;
    }

    // Every pair takes at least two bytes. `n` is 64 bits wide, so doubling a 32-bit count cannot
    // wrap.
    if (2 * n > left()) return truncated();
    std::uint32_t seen = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        Key k;
        if (read_key(k) == St::fatal) return St::fatal;
        int index = -1;
        if (k.kind == KeyKind::name) {
            index = match_name<entry_slice>(k.words);
        } else if (k.kind == KeyKind::index) {
            // An index past the last field is treated like an unknown name: its value is skipped,
            // no error.
            index = k.index < entry_fields.size() ? static_cast<int>(k.index) : -1;
        } else {
            fail(Rank::field, "invalid type: " + kind_detail(*p_) +
                                  ", expected a field name (string, or positive fixint, uint 8 or uint 64)" +
                                  entry_suffix());
            return St::bad;
        }
        if (index < 0) {
            // The key has been consumed already, so just its value is skipped.
            if (skip(1) == St::fatal) return St::fatal;
            continue;
        }
        const std::uint32_t bit = 1u << index;
        if (seen & bit) {
            fail(Rank::field, "duplicate field `" + std::string(entry_fields[static_cast<std::size_t>(index)]) +
                                  '`' + entry_suffix());
            return St::bad;
        }
        seen |= bit;
        const St s = entry_field(e, index);
        if (s != St::ok) return s;
    }
    const std::uint32_t missing = entry_required & ~seen;
    if (missing != 0) {
        // The lowest set bit is the first missing field in list order. If only position and side
        // came, `seen` is 0x03, `missing` is 0x0c, and bit 2 names `price`. The builtin is
        // undefined for 0, hence the test above.
        const int first = __builtin_ctz(missing);
        fail(Rank::field, "missing field `" + std::string(entry_fields[static_cast<std::size_t>(first)]) + '`' +
                              entry_suffix());
        return St::bad;
    }
    return St::ok;
}

St Decoder::on_seq(L2Envelope& env) {
    if (have_seq_) {
        fail(Rank::seq, "duplicate field `seq`");
        // The value of the duplicate is stepped over so that the structure check can go on; the
        // first value stays in the envelope.
        return skip(1);
    }
    have_seq_ = true;
    const u8* start = p_;
    Int v;
    u8 marker = 0;
    bool is_int = false;
    if (read_int(v, marker, is_int) == St::fatal) return St::fatal;
    if (!is_int) {
        fail(Rank::seq, std::string("invalid type: ") + kind_name(marker) + ", expected u64 for field `seq`");
        // `read_int` has consumed the marker only, so the value is skipped from its start to pass
        // its content as well.
        p_ = start;
        return skip(1);
    }
    if (v.neg) {
        fail(Rank::seq, "invalid value: " + std::to_string(v.s) + " out of range for u64 field `seq`");
        // The negative integer was read completely, so the cursor is already at the next key. The
        // recorded rank, not the return value, makes the message fail.
        return St::ok;
    }
    env.seq = v.u;
    return St::ok;
}

St Decoder::on_type(L2Envelope& env) {
    if (have_type_) {
        fail(Rank::type, "duplicate field `type`");
        return skip(1);
    }
    have_type_ = true;
    if (p_ == end_) return truncated();
    const u8* start = p_;
    const u8 m = *p_;
    int tag = -1;
    Key k;
    // A tag has the same forms as a key: a name, or a number from 0 to 5.
    if (read_key(k) == St::fatal) return St::fatal;
    if (k.kind == KeyKind::name) {
        tag = match_name<tag_slice>(k.words);
        if (tag < 0) {
            fail(Rank::type, "unknown variant `" + printable(k.data, k.words.len) +
                                 "`, expected one of `depth`, `trade`, `rt_volume`, `contract_info`, "
                                 "`snapshot`, `depth_status`");
            // The text was consumed and `tag_` stays -1, so the message's fields are from now on
            // checked for structure only.
            return St::ok;
        }
    } else if (k.kind == KeyKind::index) {
        if (k.index >= tag_names.size()) {
            fail(Rank::type, "unknown variant index " + std::to_string(k.index) + ", expected 0 to 5");
            return St::ok;
        }
        tag = static_cast<int>(k.index);
    } else {
        fail(Rank::type, "invalid type: " + kind_detail(m) +
                             ", expected a variant tag (string, or positive fixint, uint 8 or uint 64)");
        p_ = start;
        return skip(1);
    }
    tag_ = tag;
    // `emplace` needs its index at compile time, hence one case per tag. The pointer stays good
    // because a second "type" is turned away above, before it could replace the alternative.
    switch (tag) {
        case 0: target_ = &env.msg.emplace<0>(); break;
        case 1: target_ = &env.msg.emplace<1>(); break;
        case 2: target_ = &env.msg.emplace<2>(); break;
        case 3: target_ = &env.msg.emplace<3>(); break;
        case 4: target_ = &env.msg.emplace<4>(); break;
        default: target_ = &env.msg.emplace<5>(); break;
    }
    return St::ok;
}

int Decoder::match_field(const Key& k) const {
    // Needs a selected tag and a key that is a name or an index; `variant_entry` sorts out the
    // other kind first.
    if (k.kind == KeyKind::index) {
        return k.index < field_count(tag_) ? static_cast<int>(k.index) : -1;
    }
    switch (tag_) {
        case 0: return match_name<depth_slice>(k.words);
        case 1: return match_name<trade_slice>(k.words);
        case 2: return match_name<rt_volume_slice>(k.words);
        case 3: return match_name<contract_slice>(k.words);
        case 4: return match_name<snapshot_slice>(k.words);
        default: return match_name<status_slice>(k.words);
    }
}

St Decoder::variant_field(int index) {
    // Each case casts `target_` to the type that `on_type` put there for the same tag, and the
    // inner cases follow the order of that message's field list.
    switch (tag_) {
        case 0: {
            auto& m = *static_cast<msg::Depth*>(target_);
            switch (index) {
                case 0: return read_text(m.symbol, "symbol");
                case 1: return read_i32(m.position, "position");
                case 2: return read_i32(m.operation, "operation");
                case 3: return read_text(m.side, "side");
                case 4: return read_f64(m.price, "price");
                case 5: return read_i64(m.size, "size");
                default: return read_text(m.exchange, "exchange");
            }
        }
        case 1: {
            auto& m = *static_cast<msg::Trade*>(target_);
            switch (index) {
                case 0: return read_text(m.symbol, "symbol");
                case 1: return read_text(m.time, "time");
                case 2: return read_f64(m.price, "price");
                case 3: return read_i64(m.size, "size");
                default: return read_text(m.exchange, "exchange");
            }
        }
        case 2: {
            auto& m = *static_cast<msg::RtVolume*>(target_);
            switch (index) {
                case 0: return read_text(m.symbol, "symbol");
                case 1: return read_f64(m.total_volume, "total_volume");
                default: return read_f64(m.vwap, "vwap");
            }
        }
        case 3: {
            auto& m = *static_cast<msg::ContractInfo*>(target_);
            switch (index) {
                case 0: return read_text(m.symbol, "symbol");
                case 1: return read_text(m.long_name, "long_name");
                case 2: return read_text(m.industry, "industry");
                default: return read_text(m.category, "category");
            }
        }
        case 4: {
            auto& m = *static_cast<msg::Snapshot*>(target_);
            switch (index) {
                case 0: return read_text(m.symbol, "symbol");
                case 1: return read_entries(m.bids, "bids");
                default: return read_entries(m.asks, "asks");
            }
        }
        default: {
            auto& m = *static_cast<msg::DepthStatus*>(target_);
            if (index == 0) return read_text(m.symbol, "symbol");
            return read_text(m.message, "message");
        }
    }
}

// One entry of the selected variant, p_ just after its key. `bad`: a problem was recorded and p_
// is somewhere inside the entry.
St Decoder::variant_entry(const Key& k) {
    if (k.kind == KeyKind::other) {
        fail(Rank::field, "invalid type: " + kind_detail(*p_) +
                              ", expected a field name (string, or positive fixint, uint 8 or uint 64)");
        return St::bad;
    }
    const int index = match_field(k);
    // Unknown fields are tolerated: the value is skipped and the entry counts as fine.
    if (index < 0) return skip(1);
    const std::uint32_t bit = 1u << index;
    if (seen_ & bit) {
        fail(Rank::field, "duplicate field `" + std::string(field_name(tag_, index)) + '`');
        // Returns with the second value unread; `run` goes back to the key and skips the pair.
        return St::bad;
    }
    seen_ |= bit;
    return variant_field(index);
}

bool Decoder::run(L2Envelope& env) {
    // The comma expression records the error and then yields false, as `truncated` itself returns
    // an `St`.
    if (p_ == end_) return truncated(), false;
    const u8 m = *p_;
    std::uint64_t n = 0;
    if ((m & 0xf0) == 0x80) {
        n = m & 0x0fu;
        p_ += 1;
    } else if (m == 0xde) {
        if (!need(3)) return truncated(), false;
        n = load16(p_ + 1);
        p_ += 3;
    } else if (m == 0xdf) {
        if (!need(5)) return truncated(), false;
        n = load32(p_ + 1);
        p_ += 5;
    } else if (m == 0xc1) {
        return malformed(), false;
    } else {
        fail(Rank::structure, std::string("invalid type: ") + kind_name(m) + ", expected a map (envelope)");
        return false;
    }
    // Bounds the entry count by the payload before the walk, two bytes being the least a pair can
    // take.
    if (2 * n > left()) return truncated(), false;

    // Fields are read straight into the message while `direct`: from "type" on, as long as no
    // message entry came before it and nothing went wrong.
    bool direct = false;
    const u8* pending = nullptr;  // first message entry seen before "type"
    std::uint64_t pending_entries = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        // Remembered because a key may or may not have been consumed when the entry has to be
        // skipped; from here `skip(2)` fits both cases.
        const u8* key_start = p_;
        Key k;
        if (read_key(k) == St::fatal) return false;
        // "seq" and "type" are recognised by name alone. An index key belongs to the message.
        if (k.kind == KeyKind::name) {
            if (same(k.words, seq_words)) {
                if (on_seq(env) == St::fatal) return false;
                continue;
            }
            if (same(k.words, type_words)) {
                if (on_type(env) == St::fatal) return false;
                // Evaluated again at every "type", so a duplicate, which records a problem, also
                // turns direct reading off.
                direct = tag_ >= 0 && pending == nullptr && rank_ == Rank::none;
                continue;
            }
        }
        if (direct) {
            const St s = variant_entry(k);
            if (s == St::ok) continue;
            if (s == St::fatal) return false;
            // After the first bad field no further one is read, because the first in wire order is
            // the one to report. The walk still goes on, as broken structure or a bad "seq"
            // further on outranks it.
            direct = false;
        } else if (tag_ < 0 && pending == nullptr) {
            pending = key_start;
            // Counts everything from this entry to the end, "seq" and "type" included, as the
            // second pass walks over those again. For entries seq, price, type, size this is 3,
            // starting at price.
            pending_entries = n - i;
        }
        p_ = key_start;
        if (skip(2) == St::fatal) return false;
    }

    // Absence can be known only after the last entry. Both calls may run; the rank decides that a
    // missing `seq` wins over a missing `type`.
    if (!have_seq_) fail(Rank::seq, "missing field `seq`");
    if (!have_type_) fail(Rank::type, "missing field `type`");
    // Beyond this point "type" was valid, so `tag_` can be used as an index.
    if (rank_ > Rank::field) return false;

    if (pending != nullptr && rank_ == Rank::none) {
        // "type" came after some of the message's entries: read them all again in wire order; the
        // structure is known to be sound by now.
        p_ = pending;
        for (std::uint64_t i = 0; i < pending_entries; ++i) {
            Key k;
            if (read_key(k) == St::fatal) return false;
            if (k.kind == KeyKind::name && (same(k.words, seq_words) || same(k.words, type_words))) {
                // Both were read in the first pass; reading them again would report them as
                // duplicates.
                if (skip(1) == St::fatal) return false;
                continue;
            }
            if (variant_entry(k) != St::ok) return false;
        }
    }
    // Catches a bad field that was met while reading directly, before it could be masked by a
    // missing one.
    if (rank_ != Rank::none) return false;

    // For a depth message with everything but the price, 0x3f & ~0x2f leaves 0x10, and bit 4 names
    // `price`.
    const std::uint32_t missing = required_fields[static_cast<std::size_t>(tag_)] & ~seen_;
    if (missing != 0) {
        fail(Rank::field, "missing field `" + std::string(field_name(tag_, __builtin_ctz(missing))) + '`');
        return false;
    }
    return true;
}

// ---- Fast path ----
//
// The relay's usual layout: a fixmap opening with "seq" (an unsigned integer) and "type" (a tag
// string), then the message's fields under fixstr keys in their common encodings. Anything else,
// and every problem, is left to the full decoder, which starts over: what this path accepts is a
// subset of what the full decoder accepts, decoded to the same result. Snapshots always take the
// full decoder.

struct Fast {
    // The cursor of the fast path. A reader that returns false may have moved it already, so after
    // a failure the attempt is dropped, not resumed.
    const u8* p;
    const u8* end;

    [[nodiscard]] std::size_t left() const { return static_cast<std::size_t>(end - p); }

    // A fixstr key; at least one byte must follow it (the value).
    [[gnu::always_inline]] bool key(Words& w) {
        if (p == end || (*p & 0xe0) != 0xa0) return false;
        const std::uint32_t len = *p & 0x1fu;
        // Marker, name and one more byte. Because of that extra byte the value readers below may
        // look at `*p` without a check of their own.
        if (left() < len + 2u) return false;
        if (left() >= 17 && len <= 8) {
            // Eight bytes can be read whatever the length: mask off what is not the key.
            const std::uint64_t mask = len == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * len)) - 1;
            w = Words{len, load64le(p + 1) & mask, 0};
        } else {
            // For names over eight bytes, and near the end of the payload, where a wide load might
            // not fit.
            w = key_words(p + 1, len);
        }
        p += 1 + len;
        return true;
    }

    [[gnu::always_inline]] bool uint(std::uint64_t& v) {
        const u8 m = *p;  // a key was read, so a byte is there
        if (m <= 0x7f) {
            v = m;
            p += 1;
            return true;
        }
        switch (m) {
            case 0xcc:
                if (left() < 2) return false;
                v = p[1];
                p += 2;
                return true;
            case 0xcd:
                if (left() < 3) return false;
                v = load16(p + 1);
                p += 3;
                return true;
            case 0xce:
                if (left() < 5) return false;
                v = load32(p + 1);
                p += 5;
                return true;
            case 0xcf:
                if (left() < 9) return false;
                v = load64(p + 1);
                p += 9;
                return true;
            // Signed encodings are not taken, even of positive numbers; the full decoder accepts
            // those.
            default: return false;
        }
    }

    [[gnu::always_inline]] bool i64(std::int64_t& v) {
        const u8 m = *p;
        // Of the negative numbers just the one-byte form, -32 to -1, is read here. Wider signed
        // encodings fail in `uint` and go to the full decoder.
        if (m >= 0xe0) {
            v = static_cast<std::int8_t>(m);
            p += 1;
            return true;
        }
        std::uint64_t u = 0;
        if (!uint(u) || u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        v = static_cast<std::int64_t>(u);
        return true;
    }

    [[gnu::always_inline]] bool i32(std::int32_t& v) {
        std::int64_t x = 0;
        // A number out of range only makes the attempt fail; the full decoder then reads it again
        // and words the error.
        if (!i64(x) || x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max()) {
            return false;
        }
        v = static_cast<std::int32_t>(x);
        return true;
    }

    [[gnu::always_inline]] bool f64(double& v) {
        const u8 m = *p;
        // A float 32 is not handled: its marker fails in `i64`, and the message goes to the full
        // decoder.
        if (m == 0xcb) {
            if (left() < 9) return false;
            const std::uint64_t bits = load64(p + 1);
            std::memcpy(&v, &bits, 8);
            p += 9;
            return true;
        }
        std::int64_t x = 0;
        if (!i64(x)) return false;
        v = static_cast<double>(x);
        return true;
    }

    // Texts of up to 255 bytes only, all within the text bound; longer ones take the full
    // decoder, which cuts them.
    static_assert(bounds::max_text_bytes >= 255);
    [[gnu::always_inline]] bool text(std::string& out) {
        const u8 m = *p;
        std::uint32_t len = 0;
        std::size_t hdr = 1;
        if ((m & 0xe0) == 0xa0) {
            len = m & 0x1fu;
        } else if (m == 0xd9 || m == 0xc4) {
            if (left() < 2) return false;
            len = p[1];
            hdr = 2;
        } else {
            return false;
        }
        // The header is known to be there, so `left() - hdr` cannot wrap. The UTF-8 check is the
        // full decoder's own, which keeps both paths in agreement on what is valid.
        if (left() - hdr < len || !valid_utf8(p + hdr, len)) return false;
        out.append(reinterpret_cast<const char*>(p + hdr), len);  // `out` is empty: fresh message
        p += hdr + len;
        return true;
    }
};

// Declared without a body on purpose of selection: a message type without a specialisation below,
// such as the snapshot, does not compile in `fast_fields`.
template <typename M>
struct FastFields;

template <>
struct FastFields<msg::Depth> {
    static constexpr Slice names = depth_slice;
    // Taken from the table the full decoder uses, so that both paths ask for the same fields.
    static constexpr std::uint32_t required = required_fields[0];
    // The cases must follow `depth_fields`, like those of `Decoder::variant_field`: a field added
    // there has to be added here as well. The other specialisations are bound to their lists in
    // the same way.
    [[gnu::always_inline]] static bool read(Fast& f, msg::Depth& m, int i) {
        switch (i) {
            case 0: return f.text(m.symbol);
            case 1: return f.i32(m.position);
            case 2: return f.i32(m.operation);
            case 3: return f.text(m.side);
            case 4: return f.f64(m.price);
            case 5: return f.i64(m.size);
            default: return f.text(m.exchange);
        }
    }
};

template <>
struct FastFields<msg::Trade> {
    static constexpr Slice names = trade_slice;
    static constexpr std::uint32_t required = required_fields[1];
    [[gnu::always_inline]] static bool read(Fast& f, msg::Trade& m, int i) {
        switch (i) {
            case 0: return f.text(m.symbol);
            case 1: return f.text(m.time);
            case 2: return f.f64(m.price);
            case 3: return f.i64(m.size);
            default: return f.text(m.exchange);
        }
    }
};

template <>
struct FastFields<msg::RtVolume> {
    static constexpr Slice names = rt_volume_slice;
    static constexpr std::uint32_t required = required_fields[2];
    [[gnu::always_inline]] static bool read(Fast& f, msg::RtVolume& m, int i) {
        switch (i) {
            case 0: return f.text(m.symbol);
            case 1: return f.f64(m.total_volume);
            default: return f.f64(m.vwap);
        }
    }
};

template <>
struct FastFields<msg::ContractInfo> {
    static constexpr Slice names = contract_slice;
    static constexpr std::uint32_t required = required_fields[3];
    [[gnu::always_inline]] static bool read(Fast& f, msg::ContractInfo& m, int i) {
        switch (i) {
            case 0: return f.text(m.symbol);
            case 1: return f.text(m.long_name);
            case 2: return f.text(m.industry);
            default: return f.text(m.category);
        }
    }
};

template <>
struct FastFields<msg::DepthStatus> {
    static constexpr Slice names = status_slice;
    // Row 5, not 4: row 4 belongs to the snapshot, which has no specialisation.
    static constexpr std::uint32_t required = required_fields[5];
    [[gnu::always_inline]] static bool read(Fast& f, msg::DepthStatus& m, int i) {
        return i == 0 ? f.text(m.symbol) : f.text(m.message);
    }
};

// A key as it sits on the wire (fixstr header, then the name) in two masked little-endian words,
// so that "is the next key this name?" is two loads and two compares.
struct WireKey {
    // `lo` covers bytes 0 to 7 of the key with its header, `hi` bytes 8 to 15, and the masks have
    // 0xff where the key has a byte. A name may thus be at most 15 bytes long; the longest field
    // name has 12.
    std::uint64_t lo = 0, hi = 0, mask_lo = 0, mask_hi = 0;
    std::uint32_t size = 0;  // header and name
};

constexpr WireKey wire_key(const Words& w) {
    WireKey k;
    k.size = w.len + 1;
    auto name_byte = [&](std::uint32_t j) -> std::uint64_t {
        // `hi` holds the last eight bytes of the name, so its first byte is name byte len - 8. For
        // byte 9 of `total_volume`, length 12, that is byte 9 - 4 = 5 of `l_volume`, the `u`.
        return j < 8 ? (w.lo >> (8 * j)) & 0xff : (w.hi >> (8 * (j - (w.len - 8)))) & 0xff;
    };
    for (std::uint32_t b = 0; b < k.size; ++b) {
        // The header byte contains the length, so comparing it rules out longer keys that merely
        // begin with the name. For `side` the bytes a4 73 69 64 65 give lo = 0x65646973a4.
        const std::uint64_t v = b == 0 ? (0xa0u | w.len) : name_byte(b - 1);
        if (b < 8) {
            k.lo |= v << (8 * b);
            k.mask_lo |= std::uint64_t{0xff} << (8 * b);
        } else {
            k.hi |= v << (8 * (b - 8));
            k.mask_hi |= std::uint64_t{0xff} << (8 * (b - 8));
        }
    }
    return k;
}

template <const Slice& S>
struct WireKeys {
    // Eight places hold the longest list, which has seven names. Unused places keep zero masks and
    // would match any bytes, so a reader must stay below the list's count.
    static constexpr std::array<WireKey, 8> keys = [] {
        std::array<WireKey, 8> out{};
        for (std::size_t i = 0; i < S.count; ++i) out[i] = wire_key(name_tables.all[S.begin + i]);
        return out;
    }();
};

// The relay writes a message's fields in the order they are defined, so each key is first
// compared with the name that follows the previous field; any other key goes through the table.
// `f` by value: a local the compiler keeps in registers across the string copies.
template <std::size_t Tag>
bool fast_fields(Fast f, std::uint32_t n, L2Message& msg) {
    using M = std::variant_alternative_t<Tag, L2Message>;
    using Keys = WireKeys<FastFields<M>::names>;
    constexpr std::size_t count = FastFields<M>::names.count;
    // `decode_usual` has already built this alternative, so the fallback below is for a message
    // that holds another one.
    M* m = std::get_if<Tag>(&msg);
    if (m == nullptr) m = &msg.emplace<Tag>();
    std::uint32_t seen = 0;
    std::size_t next = 0;
    for (; n != 0; --n) {
        int i = -1;
        // 17 bytes left: both words can be read, and a value byte follows any of these keys.
        if (next < count && f.left() >= 17) {
            // `next` is below `count` here, which keeps the unused, match-anything places of the
            // table out of reach.
            const WireKey& k = Keys::keys[next];
            if ((load64le(f.p) & k.mask_lo) == k.lo && (load64le(f.p + 8) & k.mask_hi) == k.hi) {
                i = static_cast<int>(next);
                f.p += k.size;
            }
        }
        if (i < 0) {
            Words w;
            if (!f.key(w)) return false;
            i = match_name<FastFields<M>::names>(w);
            if (i < 0) return false;  // "seq", "type" again, or a key to skip
        }
        // Follows the field actually found, so the guess falls back into step after an omitted
        // field: one table lookup, then the direct compare works again.
        next = static_cast<std::size_t>(i) + 1;
        const std::uint32_t bit = 1u << i;
        // A repeated field is an error, and its text is the full decoder's to write.
        if (seen & bit) return false;
        seen |= bit;
        // Fields stored so far may stay in the message after a failure; `decode_full_into`
        // replaces the whole envelope.
        if (!FastFields<M>::read(f, *m, i)) return false;
    }
    return (seen & FastFields<M>::required) == FastFields<M>::required;
}

// The opening of the map: its size, "seq" and "type" (in either order) as its first two entries.
struct Head {
    Fast f{};
    std::uint32_t entries = 0;  // after those two
    std::uint64_t seq = 0;
    int tag = 0;
};

[[gnu::always_inline]] inline bool fast_tag(Fast& f, int& tag) {
    // The tag is a fixstr; a value must follow it only if entries remain, which the fields check.
    if (f.p == f.end || (*f.p & 0xe0) != 0xa0) return false;
    const std::uint32_t len = *f.p & 0x1fu;
    if (f.left() < len + 1u) return false;
    // `key_words` copes with every fixstr length, up to 31, and reads no byte outside the tag.
    tag = match_name<tag_slice>(key_words(f.p + 1, len));
    f.p += 1 + len;
    return tag >= 0 && tag != 4;  // snapshots take the full decoder
}

bool fast_head(std::span<const u8> in, Head& h) {
    Fast& f = h.f;
    f = Fast{in.data(), in.data() + in.size()};
    // Sixteen bytes make the first four-byte load below valid without another check. Shorter
    // payloads, and maps with a wider header, go to the full decoder.
    if (f.left() < 16 || (*f.p & 0xf0) != 0x80) return false;
    h.entries = *f.p & 0x0fu;
    ++f.p;
    if (h.entries < 2) return false;
    // What remains is the number of message fields, the count `fast_fields` runs on.
    h.entries -= 2;
    // The relay's own order: "seq" first, then "type".
    constexpr std::uint64_t seq_key = 0x716573a3;     // a3 's' 'e' 'q'
    constexpr std::uint64_t type_key = 0x65707974a4;  // a4 't' 'y' 'p' 'e'
    // Compares header and name in one load, so a longer key starting with "seq" does not match.
    if (load32le(f.p) == seq_key) {
        f.p += 4;
        // The mask keeps five bytes, the header and the four letters. The load needs eight, so
        // near the end of the payload this test fails and the loop below, which needs fewer, takes
        // over.
        if (f.uint(h.seq) && f.left() >= 8 && (load64le(f.p) & 0xffffffffff) == type_key) {
            f.p += 5;
            return fast_tag(f, h.tag);
        }
        // Back to just after the map header. `entries` remains right, and `seq` is written again
        // if it is found.
        f = Fast{in.data() + 1, in.data() + in.size()};  // another order: start over
    }
    bool have_seq = false;
    bool have_type = false;
    for (int i = 0; i < 2; ++i) {
        Words w;
        if (!f.key(w)) return false;
        // The flags make a second "seq" or "type" fall through to the refusal, so leaving the loop
        // normally means that one of each was read.
        if (same(w, seq_words) && !have_seq) {
            if (!f.uint(h.seq)) return false;
            have_seq = true;
        } else if (same(w, type_words) && !have_type) {
            if (!fast_tag(f, h.tag)) return false;
            have_type = true;
        } else {
            // A message field among the first two entries means a second pass may be needed, which
            // only the full decoder does.
            return false;
        }
    }
    return true;
}

// The full decoder, replacing whatever `out` holds.
void decode_full_into(std::span<const u8> payload, Result<L2Envelope>& out) {
    // `out` must hold a value on entry, as it does in both callers.
    auto& env = out.value();
    // A fast attempt may have left fields behind. Starting clean matters for `exchange`, which the
    // decoder does not touch when it is absent.
    env = L2Envelope{};
    Decoder d(payload);
    if (!d.run(env)) {
        // This destroys the value that `env` refers to, so the function must return without using
        // `env` again.
        out = Result<L2Envelope>::failure(d.take_error());
        return;
    }
    // Only this path sets the counts; the fast path neither shortens a text nor drops a row.
    env.texts_cut = d.texts_cut();
    env.rows_dropped = d.rows_dropped();
}

// The result is built with its message kind known at compile time, so building it costs no more
// than a few stores, and it is returned without a copy.
template <std::size_t Tag>
Result<L2Envelope> decode_usual(const Head& h, std::span<const u8> payload) {
    Result<L2Envelope> out{L2Envelope{h.seq, L2Message{std::in_place_index<Tag>}}};
    // The full decoder gets the whole payload, not the rest, because it has to see the entries in
    // order to choose the right error.
    if (!fast_fields<Tag>(h.f, h.entries, out.value().msg)) decode_full_into(payload, out);
    return out;
}

}  // namespace

// Works because the alternatives of L2Message stand in the same order as the tags.
const char* message_tag(const L2Message& m) noexcept { return tag_texts[m.index()]; }

// Runs the full decoder directly, without a fast attempt; for a payload that the fast path
// accepts, the result is the same.
Result<L2Envelope> detail::decode_envelope_full(std::span<const std::uint8_t> payload) {
    Result<L2Envelope> out{L2Envelope{}};
    decode_full_into(payload, out);
    return out;
}

Result<L2Envelope> decode_envelope(std::span<const std::uint8_t> payload) {
    Head head;
    if (fast_head(payload, head)) {
        // Turns the tag read at run time into a template argument. There is no case 4, since
        // `fast_tag` refuses snapshots.
        switch (head.tag) {
            case 0: return decode_usual<0>(head, payload);
            case 1: return decode_usual<1>(head, payload);
            case 2: return decode_usual<2>(head, payload);
            case 3: return decode_usual<3>(head, payload);
            case 5: return decode_usual<5>(head, payload);
            default: break;
        }
    }
    // Reached when the opening was not the usual one. If the opening fits but a field does not,
    // `decode_usual` calls the full decoder itself.
    return detail::decode_envelope_full(payload);
}

}  // namespace quandrel
