// libFuzzer target for the envelope decoder (built and run by scripts/fuzz). Besides memory and
// undefined-behaviour errors it checks three properties on every input:
//   - the fast path and the full decoder give the same answer (same envelope or same error);
//   - an accepted envelope decodes the same with bytes appended (trailing bytes are ignored);
//   - a rejection always carries a reason.
#include "l2_types.hpp"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

using namespace quandrel;

// Field by field, floats by their bits, so that NaN equals itself.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same(const SnapshotEntry& a, const SnapshotEntry& b) {
    return a.position == b.position && a.side == b.side && same_bits(a.price, b.price) && a.size == b.size &&
           a.exchange == b.exchange;
}

bool same(const std::vector<SnapshotEntry>& a, const std::vector<SnapshotEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
    }
    return true;
}

bool same(const L2Envelope& a, const L2Envelope& b) {
    if (a.seq != b.seq || a.msg.index() != b.msg.index()) return false;
    switch (a.msg.index()) {
        case 0: {
            const auto& x = std::get<0>(a.msg);
            const auto& y = std::get<0>(b.msg);
            return x.symbol == y.symbol && x.position == y.position && x.operation == y.operation &&
                   x.side == y.side && same_bits(x.price, y.price) && x.size == y.size && x.exchange == y.exchange;
        }
        case 1: {
            const auto& x = std::get<1>(a.msg);
            const auto& y = std::get<1>(b.msg);
            return x.symbol == y.symbol && x.time == y.time && same_bits(x.price, y.price) && x.size == y.size &&
                   x.exchange == y.exchange;
        }
        case 2: {
            const auto& x = std::get<2>(a.msg);
            const auto& y = std::get<2>(b.msg);
            return x.symbol == y.symbol && same_bits(x.total_volume, y.total_volume) && same_bits(x.vwap, y.vwap);
        }
        case 4: {
            const auto& x = std::get<4>(a.msg);
            const auto& y = std::get<4>(b.msg);
            return x.symbol == y.symbol && same(x.bids, y.bids) && same(x.asks, y.asks);
        }
        default: return a.msg == b.msg;  // texts only
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    const auto r = decode_envelope(in);
    const auto full = detail::decode_envelope_full(in);
    if (r.ok() != full.ok()) std::abort();
    if (!r.ok()) {
        if (r.error().empty() || r.error() != full.error()) std::abort();
        return 0;
    }
    if (!same(r.value(), full.value())) std::abort();

    std::vector<std::uint8_t> longer(data, data + size);
    longer.insert(longer.end(), {0xc1, 0xdf, 0xff});
    const auto again = decode_envelope(longer);
    if (!again.ok() || !same(again.value(), r.value())) std::abort();
    return 0;
}
