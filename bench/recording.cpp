// What recording costs per envelope, on the simulator's own envelopes (the firehose's mix). Each
// iteration is what the feed thread does with an envelope at least: decode it, then hand it to
// the recording (level "off": not recording, the baseline).
//   time    the feed thread's time per envelope: against "off", what recording adds to the feed.
//           Decoding alone is faster than any compression, so here the feed outruns the writer
//           and the buffer between them grows all run long; bench/feed-path --record gives the
//           effect on a real feed;
//   writer  the CPU time of the writing thread per envelope (compression and writes), from the
//           process's CPU time less the feed thread's;
//   bytes   the file's size per envelope.
// Every run records the same envelopes into a new file under $TMPDIR and removes it.
#include "buffer.hpp"
#include "feed.hpp"
#include "l2_types.hpp"
#include "recording.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace {

namespace rec = quandrel::recording;

// Envelopes as the simulator sends them, one contiguous copy each.
const std::vector<std::vector<std::uint8_t>>& envelopes() {
    static const auto all = [] {
        quandrel::sim::Feed feed(quandrel::sim::FeedOptions{});
        feed.subscribe("BENCH");
        std::vector<std::vector<std::uint8_t>> out;
        quandrel::sim::Buffer b;
        for (int i = 0; i < 200'000; ++i) {
            b.clear();
            (void)feed.next(b);
            out.emplace_back(b.data(), b.data() + b.size());
        }
        return out;
    }();
    return all;
}

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

constexpr std::int64_t off = -100;

void BM_RecordEnvelope(benchmark::State& state) {
    const auto& env = envelopes();
    if (state.range(0) == off) {
        std::size_t i = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(quandrel::decode_envelope(env[i]));
            if (++i == env.size()) i = 0;
        }
        return;
    }
    const auto dir = std::filesystem::temp_directory_path();
    const std::string path = (dir / ("quandrel-recording-bench-" + std::to_string(::getpid()) + ".qrec")).string();
    std::filesystem::remove(path);
    rec::WriterOptions options;
    // Room for the whole run: the benchmark measures the cost, not the overflow rule.
    options.buffer_limit = std::size_t{2} << 30;
    if (state.range(0) != 0) options.compression_level = static_cast<int>(state.range(0));
    auto created = rec::Writer::create(path, rec::Header{1, "BENCH", quandrel::Transport::websocket, 0}, options);
    if (!created) {
        state.SkipWithError(created.error().c_str());
        return;
    }
    const auto writer = created.value();
    rec::Hook hook;
    hook.attach(writer);
    const double cpu0 = process_cpu_seconds();
    const double feed0 = thread_cpu_seconds();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(quandrel::decode_envelope(env[i]));
        hook.record(rec::RecordKind::websocket_envelope, env[i]);
        if (++i == env.size()) i = 0;
    }
    const double feed_cpu = thread_cpu_seconds() - feed0;
    const bool kept_up = writer->active();
    const auto status = writer->stop();
    const double writer_cpu = process_cpu_seconds() - cpu0 - feed_cpu;
    const auto bytes = std::filesystem::file_size(path);
    std::filesystem::remove(path);
    if (!status || !kept_up) {
        state.SkipWithError(status ? "the recording stopped" : status.error().c_str());
        return;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["writer_ns"] = writer_cpu * 1e9 / n;
    state.counters["bytes"] = static_cast<double>(bytes) / n;
}
// 0: the writer's default level; -100: not recording.
BENCHMARK(BM_RecordEnvelope)->ArgName("level")->Arg(off)->Arg(0)->Arg(3)->Arg(1)->Arg(-1)->Arg(-3)->Arg(-5)->Iterations(2'000'000);

}  // namespace

BENCHMARK_MAIN();
