// The chart's history at its largest for the default depth: 30 minutes of columns, each with
// the chart's full 50 levels per side and a few trade prints (chart_fill.hpp). Measures what
// get_chart_history does (copy the ring, encode it) and reports the ring's memory, counted
// (memory_bytes) and measured (the process's resident size before and after filling it).
#include "chart.hpp"
#include "chart_fill.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

namespace {

using namespace quandrel::app;

long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * 4096;
}

struct Filled {
    std::unique_ptr<ChartHistory> history = std::make_unique<ChartHistory>();
    long resident_growth = 0;
};

// The history bench/chart-history gives the window (fill_chart_history).
const Filled& full_history() {
    static const Filled filled = [] {
        Filled f;
        const long before = resident_bytes();
        quandrel::bench::fill_chart_history(*f.history, "ABAT", chart_capacity, 1'767'400'000'000);
        f.resident_growth = resident_bytes() - before;
        return f;
    }();
    return filled;
}

void BM_ChartHistoryAnswer(benchmark::State& state) {
    const Filled& f = full_history();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const ChartSnapshot s = f.history->snapshot();
        const std::string json = chart_json(s);
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    state.counters["columns"] = static_cast<double>(f.history->size());
    state.counters["json_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["ring_MB_counted"] = static_cast<double>(f.history->memory_bytes()) / 1e6;
    state.counters["ring_MB_resident"] = static_cast<double>(f.resident_growth) / 1e6;
}
BENCHMARK(BM_ChartHistoryAnswer)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The copy alone: how long a history request holds the ring's lock.
void BM_ChartHistorySnapshot(benchmark::State& state) {
    const Filled& f = full_history();
    for (auto _ : state) {
        const ChartSnapshot s = f.history->snapshot();
        benchmark::DoNotOptimize(s.cells.data());
    }
}
BENCHMARK(BM_ChartHistorySnapshot)->Unit(benchmark::kMillisecond);

// One tick's column: what the depth forwarder adds to each tick.
void BM_ChartCloseColumn(benchmark::State& state) {
    ChartHistory h;
    ChartView v;
    v.symbol = "ABAT";
    for (std::size_t k = 0; k < chart_min_levels; ++k) {
        v.bids.push_back(ChartLevel{5.00 - 0.01 * static_cast<double>(k), 100});
        v.asks.push_back(ChartLevel{5.01 + 0.01 * static_cast<double>(k), 100});
    }
    v.best_bid = 5.00;
    v.best_ask = 5.01;
    std::int64_t t = 0;
    for (auto _ : state) {
        h.add_print(5.01, 100, PrintSide::buy);
        const ChartSnapshot one = h.close_column(v, t += 100, 0);
        benchmark::DoNotOptimize(chart_json(one).size());
    }
}
BENCHMARK(BM_ChartCloseColumn)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
