// Order book hot paths against the straightforward implementations they replace.
//
//   Apply/*      one change per iteration (time per iteration = ns per update); a realistic
//                mix over 50 positions per side: 25% insert, 55% update, 20% delete, 2% of the
//                stores with size 0.
//   Aggregate/*  one iteration = both ladders of a 500-row book (250 rows a side, over about 92
//                distinct cent prices each) at depth 50, plus best bid and best ask. Two shapes:
//                relay_order: positions follow the price (best price at position 0), 1 to 4
//                             venues per price, as a relay's snapshot delivers a book;
//                shuffled:    every position at a random price, the worst case for ordering.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "book.hpp"

namespace {

using quandrel::AggregatedLevel;
using quandrel::AggregateScratch;
using quandrel::DepthUpdate;
using quandrel::L2Book;
using quandrel::L2Entry;
using quandrel::Side;
namespace depth_op = quandrel::depth_op;

const std::array<const char*, 12> kVenues = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX",  "MEMX",
                                             "NYSE", "BYX",  "EDGEA", "PSX", "AMEX", "LTSE"};

// The fixed seed gives each Apply benchmark the same sequence, so their times compare containers
// and not inputs.
std::vector<DepthUpdate> realistic_mix(std::size_t count) {
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int> pos(0, 49);
    std::uniform_int_distribution<int> pct(0, 99);
    std::uniform_int_distribution<int> tick(0, 49);
    std::uniform_int_distribution<int> lots(1, 50);
    std::uniform_int_distribution<std::size_t> venue(0, kVenues.size() - 1);
    std::vector<DepthUpdate> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        DepthUpdate u;
        u.side = (rng() & 1) != 0 ? Side::bid : Side::ask;
        u.position = pos(rng);
        const int p = pct(rng);
        // p is uniform over 0 to 99: 0–24 inserts, 25–79 updates, 80–99 removes.
        u.operation = p < 25 ? depth_op::insert : p < 80 ? depth_op::update : depth_op::remove;
        u.exchange = kVenues[venue(rng)];
        // Tick 3 gives a bid of 99.97 or an ask of 100.04. Bids stay at or below 100.00 and asks
        // at or above 100.01, so the sides never cross.
        const double base = u.side == Side::bid ? 100.00 : 100.01;
        const double step = u.side == Side::bid ? -0.01 : 0.01;
        u.price = base + step * tick(rng);
        // A second, independent draw: size 0 can fall on any operation, removes included. Other
        // sizes run from 100 to 5000 in steps of 100.
        u.size = pct(rng) < 2 ? 0 : 100 * lots(rng);
        out.push_back(std::move(u));
    }
    return out;
}

// The book as a plain hash map per side would hold it.
struct MapBook {
    std::unordered_map<std::int32_t, L2Entry> bids;
    std::unordered_map<std::int32_t, L2Entry> asks;
    std::uint64_t update_count = 0;

    // Insert and update are the same here: both overwrite the row at the position, and no other
    // row shifts. Anything else, a store with size 0 included, erases the row.
    void apply(const DepthUpdate& u) {
        auto& side = u.side == Side::bid ? bids : asks;
        if ((u.operation == depth_op::insert || u.operation == depth_op::update) && u.size != 0) {
            L2Entry& e = side[u.position];
            e.exchange = u.exchange;
            e.price = u.price;
            e.size = u.size;
        } else {
            // Erasing a position that holds nothing does no harm, and the update is still counted
            // below.
            side.erase(u.position);
        }
        ++update_count;
    }
};

// The ladder exactly as the textbook algorithm goes: group in a hash map, stable-sort venues,
// stable-sort levels by price, cut.
std::vector<AggregatedLevel> map_aggregate(const std::unordered_map<std::int32_t, L2Entry>& side,
                                           std::size_t depth, bool descending) {
    // Grouped by the integer price_key, not by the double, so that prices with the same key share
    // a level whatever their last bits.
    std::unordered_map<std::int64_t, AggregatedLevel> levels;
    for (const auto& [pos, e] : side) {
        auto [it, fresh] = levels.try_emplace(quandrel::price_key(e.price));
        // The first row met names the level's price; later rows add only size and venue.
        if (fresh) it->second.price = e.price;
        it->second.total_size += e.size;
        it->second.exchanges.emplace_back(e.exchange, e.size);
    }
    std::vector<AggregatedLevel> out;
    out.reserve(levels.size());
    for (auto& [key, level] : levels) {
        // Largest venue first. Equal sizes keep the order in which the hash map yielded them,
        // which is not the order of positions.
        std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        out.push_back(std::move(level));
    }
    // All levels are built and sorted before the cut: with 92 prices and depth 50, the work on 42
    // levels is thrown away.
    std::stable_sort(out.begin(), out.end(), [descending](const auto& a, const auto& b) {
        return descending ? a.price > b.price : a.price < b.price;
    });
    // The test matters: resize on a shorter ladder would pad it with empty levels.
    if (out.size() > depth) out.resize(depth);
    return out;
}

// A full scan, since the map has no order. An empty side gives an empty optional, and the first
// row seeds the comparison, so no sentinel price is needed.
std::optional<double> map_best(const std::unordered_map<std::int32_t, L2Entry>& side, bool max) {
    std::optional<double> best;
    for (const auto& [pos, e] : side) {
        if (!best || (max ? e.price > *best : e.price < *best)) best = e.price;
    }
    return best;
}

// The ladder by sorting: rows in a vector, stable-sorted by price key in ladder order, runs of
// equal keys merged, venues stable-sorted by size.
std::vector<AggregatedLevel> sort_aggregate(const std::unordered_map<std::int32_t, L2Entry>& side,
                                            std::size_t depth, bool descending) {
    // Sorting moves small pairs instead of whole entries. The pointers stay valid because the map
    // is not changed while rows is in use.
    std::vector<std::pair<std::int64_t, const L2Entry*>> rows;
    rows.reserve(side.size());
    for (const auto& [pos, e] : side) rows.emplace_back(quandrel::price_key(e.price), &e);
    std::stable_sort(rows.begin(), rows.end(), [descending](const auto& a, const auto& b) {
        return descending ? a.first > b.first : a.first < b.first;
    });
    std::vector<AggregatedLevel> out;
    // The outer loop has no step of its own; the inner one advances i. It stops once depth levels
    // exist, so venues are gathered only for levels that are kept.
    for (std::size_t i = 0; i < rows.size() && out.size() < depth;) {
        AggregatedLevel level;
        level.price = rows[i].second->price;
        const std::int64_t key = rows[i].first;
        // The key comes from row i itself, so each run takes at least one row and the outer loop
        // always moves on. Keys 5, 5, 7 give a level of two rows, then one of a single row.
        for (; i < rows.size() && rows[i].first == key; ++i) {
            level.total_size += rows[i].second->size;
            level.exchanges.emplace_back(rows[i].second->exchange, rows[i].second->size);
        }
        std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        out.push_back(std::move(level));
    }
    return out;
}

enum class Shape { relay_order, shuffled };

// Builds 250 inserts for each side, at positions 0 to 249 in order, so every row lands on a fresh
// position.
std::vector<DepthUpdate> book_of_500_rows(Shape shape) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> tick(0, 99);
    std::uniform_int_distribution<int> venues_at_price(1, 4);
    std::uniform_int_distribution<int> lots(1, 50);
    std::uniform_int_distribution<std::size_t> venue(0, kVenues.size() - 1);
    std::vector<DepthUpdate> out;
    for (Side side : {Side::bid, Side::ask}) {
        int level = 0;
        int left_at_level = venues_at_price(rng);
        for (std::int32_t pos = 0; pos < 250; ++pos) {
            // The test reads the counter before lowering it. A first draw of 2 puts positions 0
            // and 1 on level 0; position 2 finds 0 and opens level 1.
            if (left_at_level-- == 0) {
                ++level;
                // One less than the draw, because the current row already takes a place: a draw of
                // 3 leaves 2 for the rows that follow.
                left_at_level = venues_at_price(rng) - 1;
            }
            // A tick is drawn only for the shuffled shape, so from the same seed the two shapes
            // also get different venues and sizes.
            const int t = shape == Shape::relay_order ? level : tick(rng);
            DepthUpdate u;
            u.side = side;
            u.position = pos;
            u.operation = depth_op::insert;
            u.exchange = kVenues[venue(rng)];
            // t = 4 gives a bid of 99.96 or an ask of 100.05; a larger t is always further from
            // the best price.
            u.price = side == Side::bid ? 100.00 - 0.01 * t : 100.01 + 0.01 * t;
            u.size = 100 * lots(rng);
            out.push_back(std::move(u));
        }
    }
    return out;
}

// 65536 updates. It must stay a power of two, because the Apply loops wrap their index with a
// mask.
constexpr std::size_t kMix = 1 << 16;

void BM_Apply_L2Book(benchmark::State& state) {
    const auto updates = realistic_mix(kMix);
    L2Book book("BENCH");
    for (const auto& u : updates) book.apply(u);  // warm: every position touched
    std::size_t i = 0;
    for (auto _ : state) {
        book.apply(updates[i]);
        // Wraps without a division: 65535 + 1 masked with 65535 is 0, so the mix replays from its
        // start.
        i = (i + 1) & (kMix - 1);
    }
    benchmark::DoNotOptimize(book.update_count());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Apply_L2Book)->Name("Apply/L2Book");

void BM_Apply_UnorderedMap(benchmark::State& state) {
    const auto updates = realistic_mix(kMix);
    MapBook book;
    // The same warm-up as for L2Book, outside the timed loop, so that the map's buckets have
    // already grown. Nodes are still allocated and freed during timing.
    for (const auto& u : updates) book.apply(u);
    std::size_t i = 0;
    for (auto _ : state) {
        book.apply(updates[i]);
        i = (i + 1) & (kMix - 1);
    }
    benchmark::DoNotOptimize(book.update_count);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Apply_UnorderedMap)->Name("Apply/unordered_map");

// Below the roughly 92 prices a side holds, so the cut at this depth has an effect.
constexpr std::size_t kDepth = 50;

void BM_Aggregate_Into(benchmark::State& state, Shape shape) {
    L2Book book("BENCH");
    for (const auto& u : book_of_500_rows(shape)) book.apply(u);
    // The scratch space and both outputs live outside the loop, so later iterations can reuse the
    // memory they have gained.
    AggregateScratch scratch;
    std::vector<AggregatedLevel> bids;
    std::vector<AggregatedLevel> asks;
    for (auto _ : state) {
        L2Book::aggregate_into(book.bids(), kDepth, true, scratch, bids);
        L2Book::aggregate_into(book.asks(), kDepth, false, scratch, asks);
        auto bb = book.best_bid();
        auto ba = book.best_ask();
        benchmark::DoNotOptimize(bids.data());
        benchmark::DoNotOptimize(asks.data());
        benchmark::DoNotOptimize(bb);
        benchmark::DoNotOptimize(ba);
    }
    // Counts what the last iteration left in the outputs. At most 4 venues share a price in
    // relay_order, so a side has at least 63 levels there and both ladders fill up: 50 + 50 = 100.
    state.counters["levels"] = static_cast<double>(bids.size() + asks.size());
}

void BM_Aggregate(benchmark::State& state, Shape shape) {
    L2Book book("BENCH");
    for (const auto& u : book_of_500_rows(shape)) book.apply(u);
    for (auto _ : state) {
        // Unlike the aggregate_into run, fresh vectors are made and destroyed in each iteration,
        // and that cost is part of the time.
        auto bids = L2Book::aggregate(book.bids(), kDepth, true);
        auto asks = L2Book::aggregate(book.asks(), kDepth, false);
        auto bb = book.best_bid();
        auto ba = book.best_ask();
        benchmark::DoNotOptimize(bids.data());
        benchmark::DoNotOptimize(asks.data());
        benchmark::DoNotOptimize(bb);
        benchmark::DoNotOptimize(ba);
    }
}

// The algorithm is a template argument, so each peer gets its own instantiation and a call the
// compiler can resolve directly, without a runtime function pointer.
template <auto Aggregate>
void BM_Aggregate_Peer(benchmark::State& state, Shape shape) {
    MapBook book;
    for (const auto& u : book_of_500_rows(shape)) book.apply(u);
    for (auto _ : state) {
        auto bids = Aggregate(book.bids, kDepth, true);
        auto asks = Aggregate(book.asks, kDepth, false);
        // Each best price costs the peers another walk over a whole side, on top of the ladder.
        auto bb = map_best(book.bids, true);
        auto ba = map_best(book.asks, false);
        benchmark::DoNotOptimize(bids.data());
        benchmark::DoNotOptimize(asks.data());
        benchmark::DoNotOptimize(bb);
        benchmark::DoNotOptimize(ba);
    }
}

// Registers four algorithms for two shapes, eight benchmarks in all. The temporary name string
// lives until the end of its whole statement, the chained Unit call included.
void register_aggregate_benchmarks() {
    for (const auto& [shape, label] :
         {std::pair{Shape::relay_order, "relay_order"}, std::pair{Shape::shuffled, "shuffled"}}) {
        const std::string s = label;
        benchmark::RegisterBenchmark(("Aggregate/" + s + "/L2Book::aggregate_into").c_str(),
                                     BM_Aggregate_Into, shape)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("Aggregate/" + s + "/L2Book::aggregate").c_str(),
                                     BM_Aggregate, shape)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("Aggregate/" + s + "/peer:vector+stable_sort").c_str(),
                                     BM_Aggregate_Peer<sort_aggregate>, shape)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("Aggregate/" + s + "/peer:unordered_map+stable_sort").c_str(),
                                     BM_Aggregate_Peer<map_aggregate>, shape)
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before RunSpecifiedBenchmarks, which picks from what is registered. The Apply
    // benchmarks register themselves during static initialisation.
    register_aggregate_benchmarks();
    benchmark::Initialize(&argc, argv);
    // Initialize takes out the flags it knows; whatever is left is reported, and the program ends
    // before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
