// Session benchmarks: the cost of one depth emission (ladders at depth 50, statistics, JSON
// encoding), the same payload encoded by nlohmann::json as a peer, and whole sessions against
// the relay simulator: how many book changes per second a session takes from a firehose, and
// the CPU a session uses at a normal 200 messages per second. Run with bench/session-throughput.
#include "forwarders.hpp"
#include "payloads.hpp"
#include "session.hpp"
#include "relay_sim.hpp"
#include "startup.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace net = boost::asio;
using namespace quandrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The page's side costs nothing here: keeps the last depth-update and counts them.
class SinkHandle final : public app::AppHandle {
public:
    explicit SinkHandle(net::any_io_executor ex) : ex_(std::move(ex)) {}
    net::any_io_executor executor() override { return ex_; }
    void emit(std::string_view name, std::string payload_json) override {
        if (name != app::events::depth_update) return;
        std::lock_guard l(mutex_);
        last_.swap(payload_json);
        ++depth_updates_;
    }
    net::awaitable<Status> set_title(std::string, std::string) override { co_return Status{}; }
    net::awaitable<Status> set_always_on_top(std::string, bool) override { co_return Status{}; }
    net::awaitable<Status> close_window(std::string) override { co_return Status{}; }

    [[nodiscard]] std::size_t depth_updates() const {
        std::lock_guard l(mutex_);
        return depth_updates_;
    }
    [[nodiscard]] std::size_t last_size() const {
        std::lock_guard l(mutex_);
        return last_.size();
    }

private:
    net::any_io_executor ex_;
    mutable std::mutex mutex_;
    std::string last_;
    std::size_t depth_updates_ = 0;
};

constexpr std::size_t ladder_depth = 50;
constexpr int venues_per_level = 10;
const char* const venues[venues_per_level] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "MEMX", "NYSE", "PEARL", "BYX", ""};

// 1000 rows a side: 100 price levels of 10 venues each, half of them beyond the display depth.
std::shared_ptr<app::AppState> state_with_book() {
    auto args = config::Args::defaults();
    args.depth = ladder_depth;
    auto state = app::make_app_state(app::AppSettings::merge({}, args), args);
    net::io_context io;
    net::co_spawn(io, [state]() -> net::awaitable<void> {
        auto book = co_await state->book.lock();
        std::int32_t position = 0;
        for (int level = 0; level < 100; ++level) {
            for (int v = 0; v < venues_per_level; ++v, ++position) {
                const std::int64_t size = 100 * (1 + (position * 7919) % 37);
                book->apply(DepthUpdate{venues[v], 10.00 - 0.01 * level, size, position, Side::bid, depth_op::insert});
                book->apply(DepthUpdate{venues[v], 10.01 + 0.01 * level, size + 50, position, Side::ask, depth_op::insert});
            }
        }
        book.unlock();
        auto volume = co_await state->total_volume.lock();
        *volume = 1'234'567.0;
        volume.unlock();
        auto vwap = co_await state->vwap.lock();
        *vwap = 10.0042;
    }, net::detached);
    io.run();
    return state;
}

// One emission as the depth forwarder makes it at each tick with a changed book. The counter
// "core_pct_at_10Hz" is the share of one core that ten such emissions a second take.
void BM_DepthEmission(benchmark::State& st) {
    auto state = state_with_book();
    net::io_context io;
    SinkHandle handle(io.get_executor());
    app::DepthEmitter emitter;
    net::co_spawn(io, [&]() -> net::awaitable<void> {
        for (auto _ : st) co_await emitter.emit(handle, *state);
    }, net::detached);
    io.run();
    st.counters["payload_bytes"] = static_cast<double>(handle.last_size());
    st.counters["core_pct_at_10Hz"] =
        benchmark::Counter(1.0 / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DepthEmission);

app::DepthUpdatePayload payload_of_book() {
    auto state = state_with_book();
    net::io_context io;
    app::DepthUpdatePayload p;
    net::co_spawn(io, [&]() -> net::awaitable<void> {
        auto book = co_await state->book.lock();
        p.bids = L2Book::aggregate(book->bids(), ladder_depth, true);
        p.asks = L2Book::aggregate(book->asks(), ladder_depth, false);
        p.best_bid = book->best_bid();
        p.best_ask = book->best_ask();
        p.spread = *p.best_ask - *p.best_bid;
        p.update_count = book->update_count();
    }, net::detached);
    io.run();
    p.pressure = 0.9871;
    p.cumulative_delta = -3.25;
    p.upticks = 7;
    p.downticks = 4;
    p.total_volume = 1'234'567.0;
    p.vwap = 10.0042;
    return p;
}

// The JSON encoding alone: our writer ...
void BM_EncodeDepthPayload(benchmark::State& st) {
    const auto p = payload_of_book();
    std::size_t bytes = 0;
    for (auto _ : st) {
        auto text = app::to_json(p);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    st.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeDepthPayload);

// ... and the peer: the same members, in the same order, through nlohmann::json.
nlohmann::ordered_json number_or_null(std::optional<double> v) {
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
}
nlohmann::ordered_json ladder_json(const std::vector<AggregatedLevel>& levels) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& l : levels) {
        auto venues_json = nlohmann::ordered_json::array();
        for (const auto& [name, size] : l.exchanges) venues_json.push_back({name, size});
        out.push_back({{"price", l.price}, {"total_size", l.total_size}, {"exchanges", std::move(venues_json)}});
    }
    return out;
}
void BM_EncodeDepthPayloadNlohmann(benchmark::State& st) {
    const auto p = payload_of_book();
    std::size_t bytes = 0;
    for (auto _ : st) {
        nlohmann::ordered_json j;
        j["bids"] = ladder_json(p.bids);
        j["asks"] = ladder_json(p.asks);
        j["spread"] = number_or_null(p.spread);
        j["best_bid"] = number_or_null(p.best_bid);
        j["best_ask"] = number_or_null(p.best_ask);
        j["update_count"] = p.update_count;
        j["pressure"] = p.pressure;
        j["pressure_z"] = number_or_null(p.pressure_z);
        j["cumulative_delta"] = p.cumulative_delta;
        j["upticks"] = p.upticks;
        j["downticks"] = p.downticks;
        j["total_volume"] = p.total_volume;
        j["vwap"] = p.vwap;
        auto text = j.dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    st.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeDepthPayloadNlohmann);

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// `n` alerts on ABAT that never fire, of every kind in turn (levels far from any simulated
// price, prints larger than any), so the evaluator does all its work on every trade and change.
std::vector<Alert> quiet_alerts(std::size_t n) {
    std::vector<Alert> out;
    for (std::size_t i = 0; i < n; ++i) {
        Alert a;
        a.id = "bench-" + std::to_string(i);
        a.symbol = "ABAT";
        a.rearm = 0.5;
        switch (i % 5) {
            case 0: a.when = AlertWhen::last; a.op = AlertOp::at_or_above; a.price = 10'000.0 + i; break;
            case 1: a.when = AlertWhen::bid; a.op = AlertOp::at_or_above; a.price = 10'000.0 + i; break;
            case 2: a.when = AlertWhen::ask; a.op = AlertOp::at_or_below; a.price = 0.0001; break;
            case 3: a.when = AlertWhen::print; a.size = max_alert_size; a.rearm = 0.0; break;
            case 4: a.when = AlertWhen::luld; a.percent = 0.001; break;
        }
        out.push_back(std::move(a));
    }
    return out;
}

// The evaluator's share of one trade and one book change with 100 quiet alerts, through the
// lock and checks the forwarders go through; range(0) alerts.
void BM_AlertsOnTrade(benchmark::State& st) {
    net::io_context io;
    SinkHandle handle(io.get_executor());
    auto book = std::make_shared<app::AlertBook>();
    if (!book->replace(quiet_alerts(static_cast<std::size_t>(st.range(0)))).ok()) std::abort();
    book->set_symbol("ABAT");
    double price = 5.0;
    for (auto _ : st) {
        book->on_trade(handle, price, 100);
        price = price < 6.0 ? price + 0.01 : 5.0;
    }
}
BENCHMARK(BM_AlertsOnTrade)->Arg(0)->Arg(100);

void BM_AlertsOnQuote(benchmark::State& st) {
    net::io_context io;
    SinkHandle handle(io.get_executor());
    auto book = std::make_shared<app::AlertBook>();
    if (!book->replace(quiet_alerts(static_cast<std::size_t>(st.range(0)))).ok()) std::abort();
    book->set_symbol("ABAT");
    double bid = 5.0;
    for (auto _ : st) {
        book->on_quote(handle, bid, bid + 0.02);
        bid = bid < 6.0 ? bid + 0.01 : 5.0;
    }
}
BENCHMARK(BM_AlertsOnQuote)->Arg(0)->Arg(100);

// A whole session on a two-thread runtime, driven like the page drives it, against the
// simulator, with `alerts` quiet alerts set; ends with a disconnect.
class SessionRun {
public:
    explicit SessionRun(const std::vector<std::string>& relay_options, std::size_t alerts = 0)
        : sim_(relay_options) {
        auto args = config::Args::defaults();
        args.remote = sim_.l2_url();
        args.depth = ladder_depth;
        state_ = app::make_app_state(app::AppSettings::merge({}, args), args);
        if (alerts > 0 && !state_->alerts->replace(quiet_alerts(alerts)).ok()) std::abort();
    }
    ~SessionRun() {
        net::co_spawn(pool_, app::disconnect_inner(state_), net::use_future).get();
        pool_.join();
    }
    void connect() {
        net::co_spawn(pool_, [this]() -> net::awaitable<void> {
            std::shared_ptr<app::AppState> state = state_;
            std::string symbol = "ABAT";
            const Status s = co_await app::connect_inner(handle_, std::move(state), std::move(symbol));
            (void)s;
        }, net::use_future).get();
    }
    std::uint64_t changes() {
        return net::co_spawn(pool_, [this]() -> net::awaitable<std::uint64_t> {
            auto book = co_await state_->book.lock();
            co_return book->update_count();
        }, net::use_future).get();
    }
    [[nodiscard]] const SinkHandle& handle() const { return handle_; }

private:
    test::RelaySim sim_;
    net::thread_pool pool_{2};
    SinkHandle handle_{pool_.get_executor()};
    std::shared_ptr<app::AppState> state_;
};

// Book changes per second from a simulator that sends as fast as the connection takes, until
// it has sent `count` envelopes. The session reads one message at a time and waits on a full
// depth channel, so this is the rate it sustains; "emissions_per_s" shows the page still gets
// its ten updates a second meanwhile.
void BM_SessionFirehose(benchmark::State& st) {
    const auto count = static_cast<std::uint64_t>(st.range(0));
    for (auto _ : st) {
        SessionRun run({"--firehose", "--count", std::to_string(count)},
                       static_cast<std::size_t>(st.range(1)));
        const auto start = Clock::now();
        const double cpu_start = cpu_seconds();
        run.connect();
        std::uint64_t last = 0;
        auto last_change = start;
        while (Clock::now() - last_change < 500ms) {
            std::this_thread::sleep_for(10ms);
            const auto now = run.changes();
            if (now != last) {
                last = now;
                last_change = Clock::now();
            }
        }
        const double seconds = std::chrono::duration<double>(last_change - start).count();
        st.SetIterationTime(seconds);
        st.counters["changes"] = static_cast<double>(last);
        st.counters["changes_per_s"] = static_cast<double>(last) / seconds;
        st.counters["emissions_per_s"] = static_cast<double>(run.handle().depth_updates()) / seconds;
        // Both runtime threads, and the polling here, over the run and the quiet half second.
        st.counters["process_cpu_pct"] =
            100.0 * (cpu_seconds() - cpu_start) / std::chrono::duration<double>(Clock::now() - start).count();
    }
}
BENCHMARK(BM_SessionFirehose)->Args({3'000'000, 0})->Args({3'000'000, 100})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A normal rate: 200 messages a second for `seconds`; the process's CPU (client, forwarders,
// emission, encoding) as a share of one core.
void BM_SessionAt200PerSecond(benchmark::State& st) {
    const auto seconds = static_cast<double>(st.range(0));
    for (auto _ : st) {
        SessionRun run({"--rate", "200"}, static_cast<std::size_t>(st.range(1)));
        run.connect();
        std::this_thread::sleep_for(1s);  // past the connection and the snapshot
        const double cpu_start = cpu_seconds();
        const auto updates_start = run.handle().depth_updates();
        const auto changes_start = run.changes();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double cpu = cpu_seconds() - cpu_start;
        st.SetIterationTime(seconds);
        st.counters["core_pct"] = 100.0 * cpu / seconds;
        st.counters["changes_per_s"] = static_cast<double>(run.changes() - changes_start) / seconds;
        st.counters["emissions_per_s"] =
            static_cast<double>(run.handle().depth_updates() - updates_start) / seconds;
    }
}
BENCHMARK(BM_SessionAt200PerSecond)->Args({30, 0})->Args({30, 100})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
