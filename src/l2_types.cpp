// A direct MessagePack reader for the relay's envelopes: no object tree, one pass over the bytes
// in the usual case ("type" ahead of the message's fields), a second pass over the entries that
// came before "type" otherwise.
//
// Errors have a precedence that follows the decoding steps, so the text names the first problem
// in that order whatever the wire order: malformed or truncated MessagePack, then "seq", then
// "type", then the first bad field in wire order, then the first missing field. After a problem
// of a lower rank the walk goes on, only checking structure, "seq" and "type".
#include "l2_types.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

namespace quandrel {

namespace {

using u8 = std::uint8_t;

constexpr std::array<const char*, 6> tag_texts = {"depth",    "trade",    "rt_volume",
                                                   "contract_info", "snapshot", "depth_status"};
constexpr std::array<std::string_view, 6> tag_names = {"depth",    "trade",    "rt_volume",
                                                        "contract_info", "snapshot", "depth_status"};

constexpr std::array<std::string_view, 7> depth_fields = {"symbol", "position", "operation", "side",
                                                          "price",  "size",     "exchange"};
constexpr std::array<std::string_view, 5> trade_fields = {"symbol", "time", "price", "size", "exchange"};
constexpr std::array<std::string_view, 3> rt_volume_fields = {"symbol", "total_volume", "vwap"};
constexpr std::array<std::string_view, 4> contract_fields = {"symbol", "long_name", "industry",
                                                             "category"};
constexpr std::array<std::string_view, 3> snapshot_fields = {"symbol", "bids", "asks"};
constexpr std::array<std::string_view, 2> status_fields = {"symbol", "message"};
constexpr std::array<std::string_view, 5> entry_fields = {"position", "side", "price", "size",
                                                          "exchange"};

// Bit i set: field i must be present. "exchange" is optional in depth, trade and entries.
constexpr std::array<std::uint32_t, 6> required_fields = {0x3f, 0x0f, 0x07, 0x0f, 0x07, 0x03};
constexpr std::uint32_t entry_required = 0x0f;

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
    constexpr std::array<std::size_t, 6> counts = {depth_fields.size(),    trade_fields.size(),
                                                   rt_volume_fields.size(), contract_fields.size(),
                                                   snapshot_fields.size(),  status_fields.size()};
    return counts[static_cast<std::size_t>(tag)];
}

// Length first, then bytes; the tables are constant, so this unrolls into a few compares.
template <std::size_t N>
inline int match_name(const std::array<std::string_view, N>& names, const u8* s, std::uint32_t len) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i].size() == len && std::memcmp(names[i].data(), s, len) == 0) return static_cast<int>(i);
    }
    return -1;
}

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

bool valid_utf8(const u8* s, std::size_t n) {
    std::size_t i = 0;
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (w & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < n) {
        const u8 c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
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

const char* kind_name(u8 m) {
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
    const std::size_t shown = std::min<std::size_t>(n, 64);
    for (std::size_t i = 0; i < shown; ++i) {
        const u8 c = s[i];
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

enum class St : u8 { ok, bad, fatal };

enum class Rank : u8 { none, field, type, seq, structure };

struct Int {
    bool neg = false;
    std::uint64_t u = 0;  // the value when !neg
    std::int64_t s = 0;   // the value when neg
};

enum class KeyKind : u8 { name, index, other };

struct Key {
    KeyKind kind = KeyKind::other;
    std::uint32_t len = 0;
    const u8* data = nullptr;
    std::uint64_t index = 0;
};

class Decoder {
public:
    explicit Decoder(std::span<const u8> in) : p_(in.data()), end_(in.data() + in.size()) {}

    bool run(L2Envelope& env);
    std::string take_error() { return std::move(err_); }

private:
    [[nodiscard]] std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
    [[nodiscard]] bool need(std::size_t n) const { return left() >= n; }

    // Keeps the first problem of the highest rank.
    void fail(Rank rank, std::string text) {
        if (rank > rank_) {
            rank_ = rank;
            err_ = std::move(text);
        }
    }
    St truncated() {
        fail(Rank::structure, "truncated MessagePack");
        return St::fatal;
    }
    St malformed() {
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
        if (list_ == nullptr) return {};
        return std::string(" in `") + list_ + "` entry " + std::to_string(entry_);
    }
    St type_error(u8 marker, const char* expected, std::string_view field) {
        fail(Rank::field, std::string("invalid type: ") + kind_name(marker) + ", expected " + expected +
                              where(field));
        return St::bad;
    }
    template <typename V>
    St range_error(V v, const char* type, std::string_view field) {
        fail(Rank::field, "invalid value: " + std::to_string(v) + " out of range for " + type + " field `" +
                              std::string(field) + '`' + entry_suffix());
        return St::bad;
    }

    St skip(std::uint64_t count);
    St read_int(Int& v, u8& marker, bool& is_int);
    St read_key(Key& k);

    St read_text(std::string& out, std::string_view field);
    St read_f64(double& out, std::string_view field);
    St read_i64(std::int64_t& out, std::string_view field);
    St read_i32(std::int32_t& out, std::string_view field);
    St read_entries(std::vector<SnapshotEntry>& out, const char* list);
    St read_entry(SnapshotEntry& e);
    St entry_field(SnapshotEntry& e, int index);

    St on_seq(L2Envelope& env);
    St on_type(L2Envelope& env);
    St variant_entry(const Key& k);
    St variant_field(int index);
    int match_field(const Key& k) const;

    const u8* p_;
    const u8* end_;
    Rank rank_ = Rank::none;
    std::string err_;

    bool have_seq_ = false;
    bool have_type_ = false;
    int tag_ = -1;
    void* target_ = nullptr;  // the selected alternative inside the envelope
    std::uint32_t seen_ = 0;
    const char* list_ = nullptr;  // "bids"/"asks" while reading a snapshot entry
    std::uint64_t entry_ = 0;
};

// Skips `count` complete values without recursion: nested containers only add to the count, and
// since every pending value needs at least one byte, a count above the bytes left is truncation.
St Decoder::skip(std::uint64_t count) {
    while (count != 0) {
        if (p_ == end_) return truncated();
        const u8 m = *p_++;
        --count;
        std::uint64_t advance = 0;
        if (m <= 0x7f || m >= 0xe0) {
        } else if (m <= 0x8f) {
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
                    advance = 4u + std::uint64_t{load32(p_)};
                    break;
                case 0xc7:  // ext 8: length, type, data
                    if (!need(1)) return truncated();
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
        if (advance > left()) return truncated();
        p_ += advance;
        if (count > left()) return truncated();
    }
    return St::ok;
}

// Reads one value's marker and, when it is an integer, the integer. `is_int` false: another kind
// (the marker is consumed; the caller rewinds to skip the value).
St Decoder::read_int(Int& v, u8& marker, bool& is_int) {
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
            if (m == 0xc1) return malformed();
            is_int = false;
            return St::ok;
    }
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
            default: k.kind = KeyKind::other; return St::ok;
        }
    }
    if (left() - hdr < len) return truncated();
    k.kind = KeyKind::name;
    k.len = len;
    k.data = p_ + hdr;
    p_ += hdr + len;
    return St::ok;
}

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
    if (!valid_utf8(p_, len)) {
        fail(Rank::field, "invalid value: text is not valid UTF-8" + where(field));
        return St::bad;
    }
    out.assign(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    return St::ok;
}

St Decoder::read_f64(double& out, std::string_view field) {
    if (p_ == end_) return truncated();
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
        out = static_cast<double>(f);
        p_ += 5;
        return St::ok;
    }
    Int v;
    u8 marker = 0;
    bool is_int = false;
    if (read_int(v, marker, is_int) == St::fatal) return St::fatal;
    if (!is_int) return type_error(marker, "f64", field);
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
    if (n > left()) return truncated();
    out.clear();
    // The smallest valid entry takes 5 bytes, so the payload bounds what is reserved.
    out.reserve(std::min<std::size_t>(n, left() / 5));
    list_ = list;
    St s = St::ok;
    for (std::uint32_t i = 0; i < n && s == St::ok; ++i) {
        entry_ = i;
        s = read_entry(out.emplace_back());
    }
    list_ = nullptr;
    return s;
}

St Decoder::entry_field(SnapshotEntry& e, int index) {
    switch (index) {
        case 0: return read_i32(e.position, "position");
        case 1: return read_text(e.side, "side");
        case 2: return read_f64(e.price, "price");
        case 3: return read_i64(e.size, "size");
        default: return read_text(e.exchange, "exchange");
    }
}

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

    if (2 * n > left()) return truncated();
    std::uint32_t seen = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        Key k;
        if (read_key(k) == St::fatal) return St::fatal;
        int index = -1;
        if (k.kind == KeyKind::name) {
            index = match_name(entry_fields, k.data, k.len);
        } else if (k.kind == KeyKind::index) {
            index = k.index < entry_fields.size() ? static_cast<int>(k.index) : -1;
        } else {
            fail(Rank::field, "invalid type: " + kind_detail(*p_) +
                                  ", expected a field name (string, or positive fixint, uint 8 or uint 64)" +
                                  entry_suffix());
            return St::bad;
        }
        if (index < 0) {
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
        p_ = start;
        return skip(1);
    }
    if (v.neg) {
        fail(Rank::seq, "invalid value: " + std::to_string(v.s) + " out of range for u64 field `seq`");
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
    if (read_key(k) == St::fatal) return St::fatal;
    if (k.kind == KeyKind::name) {
        // Six tags, told apart by length and first byte before the byte compare.
        for (std::size_t i = 0; i < tag_names.size(); ++i) {
            if (tag_names[i].size() == k.len && std::memcmp(tag_names[i].data(), k.data, k.len) == 0) {
                tag = static_cast<int>(i);
                break;
            }
        }
        if (tag < 0) {
            fail(Rank::type, "unknown variant `" + printable(k.data, k.len) +
                                 "`, expected one of `depth`, `trade`, `rt_volume`, `contract_info`, "
                                 "`snapshot`, `depth_status`");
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
    if (k.kind == KeyKind::index) {
        return k.index < field_count(tag_) ? static_cast<int>(k.index) : -1;
    }
    switch (tag_) {
        case 0: return match_name(depth_fields, k.data, k.len);
        case 1: return match_name(trade_fields, k.data, k.len);
        case 2: return match_name(rt_volume_fields, k.data, k.len);
        case 3: return match_name(contract_fields, k.data, k.len);
        case 4: return match_name(snapshot_fields, k.data, k.len);
        default: return match_name(status_fields, k.data, k.len);
    }
}

St Decoder::variant_field(int index) {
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
    if (index < 0) return skip(1);
    const std::uint32_t bit = 1u << index;
    if (seen_ & bit) {
        fail(Rank::field, "duplicate field `" + std::string(field_name(tag_, index)) + '`');
        return St::bad;
    }
    seen_ |= bit;
    return variant_field(index);
}

bool Decoder::run(L2Envelope& env) {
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
    if (2 * n > left()) return truncated(), false;

    // Fields are read straight into the message while `direct`: from "type" on, as long as no
    // message entry came before it and nothing went wrong.
    bool direct = false;
    const u8* pending = nullptr;  // first message entry seen before "type"
    std::uint64_t pending_entries = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const u8* key_start = p_;
        Key k;
        if (read_key(k) == St::fatal) return false;
        if (k.kind == KeyKind::name) {
            if (k.len == 3 && std::memcmp(k.data, "seq", 3) == 0) {
                if (on_seq(env) == St::fatal) return false;
                continue;
            }
            if (k.len == 4 && std::memcmp(k.data, "type", 4) == 0) {
                if (on_type(env) == St::fatal) return false;
                direct = tag_ >= 0 && pending == nullptr && rank_ == Rank::none;
                continue;
            }
        }
        if (direct) {
            const St s = variant_entry(k);
            if (s == St::ok) continue;
            if (s == St::fatal) return false;
            direct = false;
        } else if (tag_ < 0 && pending == nullptr) {
            pending = key_start;
            pending_entries = n - i;
        }
        p_ = key_start;
        if (skip(2) == St::fatal) return false;
    }

    if (!have_seq_) fail(Rank::seq, "missing field `seq`");
    if (!have_type_) fail(Rank::type, "missing field `type`");
    if (rank_ > Rank::field) return false;

    if (pending != nullptr && rank_ == Rank::none) {
        // "type" came after some of the message's entries: read them all again in wire order; the
        // structure is known to be sound by now.
        p_ = pending;
        for (std::uint64_t i = 0; i < pending_entries; ++i) {
            Key k;
            if (read_key(k) == St::fatal) return false;
            if (k.kind == KeyKind::name && ((k.len == 3 && std::memcmp(k.data, "seq", 3) == 0) ||
                                            (k.len == 4 && std::memcmp(k.data, "type", 4) == 0))) {
                if (skip(1) == St::fatal) return false;
                continue;
            }
            if (variant_entry(k) != St::ok) return false;
        }
    }
    if (rank_ != Rank::none) return false;

    const std::uint32_t missing = required_fields[static_cast<std::size_t>(tag_)] & ~seen_;
    if (missing != 0) {
        fail(Rank::field, "missing field `" + std::string(field_name(tag_, __builtin_ctz(missing))) + '`');
        return false;
    }
    return true;
}

}  // namespace

const char* message_tag(const L2Message& m) noexcept { return tag_texts[m.index()]; }

Result<L2Envelope> decode_envelope(std::span<const std::uint8_t> payload) {
    Result<L2Envelope> out{L2Envelope{}};
    Decoder d(payload);
    if (!d.run(out.value())) out = Result<L2Envelope>::failure(d.take_error());
    return out;
}

}  // namespace quandrel
