// How many events per second reach the page while the GUI thread stays responsive.
//
// Opens the real shell (window, web view, bridge) with a small counting page, emits trade-sized
// events (~200 bytes) at a fixed rate from another thread for a fixed time, and reports what the
// page received (count, order, delay from emission to the page's listener) and how long a round
// trip to the GUI thread took meanwhile (a window operation every 10 ms).
//
//   quandrel-gui-events-bench [--mode batched|per-event] [--rate N] [--seconds S]
//
// Needs a display (bench/gui-events runs it under Xvfb).
#include "json_writer.hpp"
#include "shell/shell.hpp"
#include "startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quandrel::app;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// The script tag names bench.js, which must match the path of the second entry in bench_page. The
// paragraph shows the running count, so the page keeps repainting while events arrive.
constexpr std::string_view page_html = R"(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>velmoraL2</title></head>
<body><p id="n">0</p><script src="bench.js"></script></body></html>
)";

// Counts, lag sum and lag maximum are running totals, so each report replaces the one before and a
// skipped report loses nothing. After sequence numbers 0, 1, 3 the expected number is 2, so
// inOrder turns false and stays false, while next moves on to 4. The final 'start' call comes
// after listen, so the first event already finds its listener.
constexpr std::string_view page_js = R"(
(function () {
  const bridge = window.__QUANDREL__;
  let received = 0, next = 0, inOrder = true, lagSum = 0, lagMax = 0;
  bridge.listen('trade-update', function (p) {
    if (p.seq !== next) inOrder = false;
    next = p.seq + 1;
    received++;
    const lag = Date.now() - p.t;
    lagSum += lag;
    if (lag > lagMax) lagMax = lag;
  });
  setInterval(function () {
    document.getElementById('n').textContent = String(received);
    bridge.invoke('report', { received: received, in_order: inOrder, lag_sum: lagSum, lag_max: lagMax });
  }, 100);
  bridge.invoke('start', {});
})();
)";

// Reinterprets the characters without copying, so the viewed text must outlive the result; both
// pages are constants with static lifetime.
const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

const shell::Asset bench_page[] = {
    {"index.html", "text/html", {bytes(page_html), page_html.size()}},
    {"bench.js", "text/javascript", {bytes(page_js), page_js.size()}},
};

// The defaults offer 20000 events/s for 5 seconds, 100000 events in total.
struct Options {
    shell::EventDelivery mode = shell::EventDelivery::batched;
    long rate = 20000;
    double seconds = 5.0;
};

struct Report {
    std::mutex mutex;
    long received = 0;
    bool in_order = true;
    double lag_sum = 0;
    double lag_max = 0;
};

// State shared by the producer thread, the command handler and the supervising coroutine.
// t_end_emit is a plain field written just before producing_done is set, so read it only after
// seeing that flag true.
struct Bench {
    Options opt;
    shell::Shell* shell = nullptr;
    Report report;
    std::atomic<bool> started{false};
    std::atomic<bool> producing_done{false};
    std::atomic<long> sent{0};
    std::thread producer;
    Clock::time_point t0;
    Clock::time_point t_end_emit;
    std::mutex rtt_mutex;
    std::vector<double> rtt_ms;

    // Paces against the start time rather than per event, so late wake-ups are made up and
    // rounding does not accumulate. At 20000/s, 1 ms after t0 makes 20 events due; if the next
    // pass comes at 4 ms, 80 are due and it emits the missing 60 in one burst.
    void produce() {
        const std::string pad(110, 'x');
        t0 = Clock::now();
        const auto total = static_cast<long>(static_cast<double>(opt.rate) * opt.seconds);
        std::string payload;
        while (sent.load() < total) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
            const long due = std::min(total, static_cast<long>(elapsed * static_cast<double>(opt.rate)));
            for (long seq = sent.load(); seq < due; ++seq) {
                // Wall-clock time, because the page subtracts it from Date.now(); a steady clock
                // has no common origin with the page. Lags therefore have millisecond resolution.
                const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
                payload.clear();
                quandrel::json::Writer w(payload);
                w.begin_object()
                    .member("seq", static_cast<std::int64_t>(seq))
                    .member("t", static_cast<std::int64_t>(wall))
                    .member("time", "20261214 09:30:00.123456")
                    .member("price", 12.3456)
                    .member("size", std::int64_t{100})
                    .member("exchange", "NSDQ")
                    .member("pad", pad)
                    .end_object();
                shell->emit("trade-update", payload);
                // Stored after the emit, so the count covers only events already handed to the
                // shell. This thread is the sole writer, which makes the plain load and store
                // sufficient.
                sent.store(seq + 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        t_end_emit = Clock::now();
        producing_done = true;
    }
};

asio::awaitable<quandrel::Result<std::string>> handle(Bench* b, std::string name, std::string args) {
    if (name == "start") {
        // The exchange lets only the first 'start' create the thread. Assigning over a still
        // joinable std::thread would terminate the process if the page sent 'start' again.
        if (!b->started.exchange(true)) b->producer = std::thread([b] { b->produce(); });
    } else if (name == "report") {
        const auto j = nlohmann::json::parse(args);
        // The four values are replaced under one lock so that the mean is computed from a sum and
        // a count of the same report.
        std::lock_guard l(b->report.mutex);
        b->report.received = j.at("received").get<long>();
        b->report.in_order = j.at("in_order").get<bool>();
        b->report.lag_sum = j.at("lag_sum").get<double>();
        b->report.lag_max = j.at("lag_max").get<double>();
    }
    co_return std::string("null");
}

// Takes the samples by value because it sorts them. The index is p times the count, rounded down:
// with 4 samples and p = 0.5 it is 2, the third smallest. The clamp keeps p = 1 inside the vector.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Samples GUI-thread round trips every 10 ms until the run is over, then prints and closes.
asio::awaitable<void> supervise(Bench* b) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto give_up = Clock::now() + std::chrono::seconds(120);
    // The zero time point means the page never caught up; the elapsed time then runs to the moment
    // of printing.
    Clock::time_point drained_at{};
    while (Clock::now() < give_up) {
        // Re-armed after each round trip, so samples are 10 ms plus the trip apart, and two title
        // changes never overlap.
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
        if (!b->started) continue;
        const auto s = Clock::now();
        auto op = b->shell->set_title("main", "velmoraL2");
        (void)co_await std::move(op);
        {
            std::lock_guard l(b->rtt_mutex);
            // Trips that finish after emission ended are left out, so the percentiles describe the
            // loaded period only.
            if (!b->producing_done) {
                b->rtt_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
            }
        }
        if (b->producing_done) {
            std::lock_guard l(b->report.mutex);
            // sent is final once producing_done is set. The page reports every 100 ms, so the
            // measured drain time can exceed the true one by about that much.
            if (b->report.received >= b->sent.load()) {
                drained_at = Clock::now();
                break;
            }
            // Bounds the wait for events that never arrive.
            if (Clock::now() - b->t_end_emit > std::chrono::seconds(30)) break;
        }
    }
    const double emit_s = std::chrono::duration<double>(b->t_end_emit - b->t0).count();
    const double all_s = std::chrono::duration<double>(
                             (drained_at == Clock::time_point{} ? Clock::now() : drained_at) - b->t0)
                             .count();
    std::vector<double> rtt;
    {
        std::lock_guard l(b->rtt_mutex);
        rtt = b->rtt_ms;
    }
    std::lock_guard l(b->report.mutex);
    const long got = b->report.received;
    std::printf(
        "mode=%-9s offered=%ld/s sent=%ld received=%ld no_gap_or_reorder=%s emit_time=%.2fs "
        "all_received_after=%.2fs delivered=%.0f/s delay_mean=%.1fms delay_max=%.0fms "
        "gui_roundtrip_p50=%.2fms p99=%.2fms max=%.2fms (%zu samples)\n",
        b->opt.mode == shell::EventDelivery::batched ? "batched" : "per-event", b->opt.rate,
        b->sent.load(), got, b->report.in_order ? "yes" : "NO", emit_s, all_s,
        static_cast<double>(got) / all_s, got > 0 ? b->report.lag_sum / static_cast<double>(got) : 0.0,
        b->report.lag_max, percentile(rtt, 0.5), percentile(rtt, 0.99),
        rtt.empty() ? 0.0 : *std::max_element(rtt.begin(), rtt.end()), rtt.size());
    std::fflush(stdout);
    auto close = b->shell->close_window("main");
    (void)co_await std::move(close);
}

}  // namespace

int main(int argc, char** argv) {
    Bench b;
    // Reads options in pairs; a last option without a value is ignored, as is an unknown option
    // together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const std::string v = argv[i + 1];
        if (k == "--mode") {
            b.opt.mode = v == "per-event" ? shell::EventDelivery::per_event : shell::EventDelivery::batched;
        } else if (k == "--rate") {
            b.opt.rate = std::stol(v);
        } else if (k == "--seconds") {
            b.opt.seconds = std::stod(v);
        }
    }
    // Declared after b, so it is destroyed first and the callbacks' references to b stay valid
    // throughout its life.
    shell::Shell s(app_config(), shell::Assets(bench_page));
    b.shell = &s;
    s.set_event_delivery(b.opt.mode);
    s.on_command([&b](std::string, std::string name, std::string args) {
        return handle(&b, std::move(name), std::move(args));
    });
    // Sampling is spawned here but idles until the page has sent 'start'.
    s.on_setup([&b](shell::Shell& sh) -> quandrel::Status {
        asio::co_spawn(sh.executor(), supervise(&b), asio::detached);
        return {};
    });
    const int rc = s.run();
    // Not joinable if the page never started the run. Otherwise the join must precede the
    // destruction of s and b, which the producer uses.
    if (b.producer.joinable()) b.producer.join();
    return rc;
}
