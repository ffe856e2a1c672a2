// The QUIC feed end to end: relay simulator → QUIC → decode → sequence check → channels → book.
//
//   QuicDatagramFeed/<rate>   datagrams paced at <rate> messages/s (0: as fast as the relay can)
//   QuicReliableFeed          every message on its own stream, as fast as the relay can
//   QuicStreamMemory          resident memory after 1,000 and after 200,000 stream messages on
//                             one connection (the stream bookkeeping must not grow per stream)
//
// Counters: msgs_per_s (messages delivered to the channels per second), lost (sequence numbers
// never seen, from the client's gap lines), dropped_by_client, rss_* in kB.
#include "book.hpp"
#include "quic_client.hpp"

#include "async/task.hpp"
#include "environment.hpp"
#include "log.hpp"
#include "log_capture.hpp"
#include "relay_sim.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using namespace quandrel;
using namespace std::chrono_literals;

long rss_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

const std::string& certs() {
    static const std::string dir = test::make_certs("quandrel-quic-bench").string();
    return dir;
}

struct Run {
    std::uint64_t messages = 0;
    double seconds = 0;
    std::uint64_t lost = 0;
    long rss_at_1k = 0;
    long rss_at_end = 0;
};

// Runs one client against `sim` until `target` messages have reached the channels (or the
// connection ended), the book applying every depth update on a consumer thread.
Run run_client(const test::RelaySim& sim, std::uint64_t target) {
    test::LogCapture capture({log::quic_client_target}, spdlog::level::info);
    test::ScopedEnv trust("SSL_CERT_FILE", certs() + "/ca.pem");
    boost::asio::thread_pool pool(1);
    auto [stop_tx, stop_rx] = async::make_watch(false);
    auto channels = make_feed_channels();
    auto task = async::spawn(pool.get_executor(),
                             quic_client::detail::subscribe_with_pause("BENCH", sim.quic_url(), std::nullopt, stop_rx,
                                                                       std::move(channels.senders), 3s));
    Run run;
    L2Book book("BENCH");
    auto& rx = channels.receivers;
    std::optional<DepthUpdate> d;
    std::optional<TradeUpdate> t;
    std::optional<RtVolumeUpdate> v;
    std::optional<CompanyInfoUpdate> c;
    std::chrono::steady_clock::time_point first{};
    auto last = first;
    auto idle_since = std::chrono::steady_clock::now();
    while (run.messages < target) {
        bool got = false;
        for (int i = 0; i < 256; ++i) {
            if (rx.depth.try_recv(d) == async::TryRecv::value) {
                if (d->operation != depth_op::clear_book) {
                    book.apply(std::move(*d));
                    ++run.messages;
                }
                got = true;
            }
            if (rx.trades.try_recv(t) == async::TryRecv::value) {
                ++run.messages;
                got = true;
            }
            if (rx.rt_volume.try_recv(v) == async::TryRecv::value) {
                ++run.messages;
                got = true;
            }
            if (rx.company.try_recv(c) == async::TryRecv::value) got = true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (got) {
            if (first == std::chrono::steady_clock::time_point{}) first = now;
            last = now;
            idle_since = now;
            if (run.messages >= 1000 && run.rss_at_1k == 0) run.rss_at_1k = rss_kb();
        } else {
            if (now - idle_since > 5s) break;  // the relay stopped
            // Sleep rather than spin: on two cores a spinning consumer takes the client's CPU.
            std::this_thread::sleep_for(20us);
        }
    }
    run.rss_at_end = rss_kb();
    run.seconds = std::chrono::duration<double>(last - first).count();
    stop_tx.send(true);
    auto done = boost::asio::co_spawn(pool, task.join(), boost::asio::use_future);
    done.get();
    pool.join();
    const std::regex gap(R"(L2 QUIC seq gap: (\d+) messages missed)");
    for (const auto& line : capture.entries()) {
        std::smatch m;
        if (std::regex_search(line.text, m, gap)) run.lost += std::stoull(m[1]);
    }
    return run;
}

std::vector<std::string> sim_args(std::vector<std::string> extra) {
    std::vector<std::string> args{"--log-level", "info", "--quic", "127.0.0.1:0",
                                  "--cert", certs() + "/server.pem", "--key", certs() + "/server-key.pem"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

void report(benchmark::State& state, const Run& run) {
    state.counters["msgs"] = static_cast<double>(run.messages);
    state.counters["msgs_per_s"] = run.seconds > 0 ? static_cast<double>(run.messages) / run.seconds : 0;
    state.counters["lost"] = static_cast<double>(run.lost);
    state.counters["seconds"] = run.seconds;
}

void QuicDatagramFeed(benchmark::State& state) {
    const auto rate = state.range(0);
    const std::uint64_t n = 2'000'000;
    for (auto _ : state) {
        std::vector<std::string> extra{"--count", std::to_string(n)};
        if (rate == 0) {
            extra.push_back("--firehose");
        } else {
            extra.insert(extra.end(), {"--rate", std::to_string(rate)});
        }
        test::RelaySim sim(sim_args(extra));
        const Run run = run_client(sim, n);
        report(state, run);
    }
}
BENCHMARK(QuicDatagramFeed)->Arg(500'000)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void QuicReliableFeed(benchmark::State& state) {
    const std::uint64_t n = 300'000;
    for (auto _ : state) {
        test::RelaySim sim(sim_args({"--all-reliable", "--firehose", "--count", std::to_string(n)}));
        const Run run = run_client(sim, n);
        report(state, run);
    }
}
BENCHMARK(QuicReliableFeed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void QuicStreamMemory(benchmark::State& state) {
    const std::uint64_t n = 200'000;
    for (auto _ : state) {
        test::RelaySim sim(sim_args({"--all-reliable", "--firehose"}));
        const Run run = run_client(sim, n);
        report(state, run);
        state.counters["rss_at_1k_kB"] = static_cast<double>(run.rss_at_1k);
        state.counters["rss_at_200k_kB"] = static_cast<double>(run.rss_at_end);
        state.counters["growth_kB"] = static_cast<double>(run.rss_at_end - run.rss_at_1k);
    }
}
BENCHMARK(QuicStreamMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
