// Event delivery through the real shell (window, web view, bridge) to a small page of its own.
//
// Two producers emit numbered events at most one per millisecond each: one the way a session
// does it (a feed-like task hands numbers through a channel to a forwarder-like task that
// emits them, both on the shell's runtime), one from a thread of its own. The page checks that
// each stream arrives complete and in order, and counts the evaluations that brought them (the
// events of one evaluation are seen before its microtasks run). Needs a display.
#include "async/channel.hpp"
#include "async/task.hpp"
#include "json_writer.hpp"
#include "shell/shell.hpp"
#include "startup.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// g++ 12 reports a false -Wmismatched-new-delete on Asio's awaitable frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace quandrel;
using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr int per_stream = 1500;

constexpr std::string_view page_html = R"(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>velmoraL2</title></head>
<body><p id="n">0</p><script src="events.js"></script></body></html>
)";

// Reports once both streams are complete: per-stream order, the number of evaluations and the
// time from the first to the last.
constexpr std::string_view page_js = R"(
(function () {
  const bridge = window.__QUANDREL__;
  const next = { a: 0, b: 0 };
  let total = -1, inOrder = true, batches = 0, inBatch = false, first = 0, last = 0, reported = false;
  function on(name) {
    return function (p) {
      if (!inBatch) {
        inBatch = true;
        batches++;
        last = performance.now();
        if (batches === 1) first = last;
        queueMicrotask(function () { inBatch = false; });
      }
      if (p.seq !== next[name]) inOrder = false;
      next[name] = p.seq + 1;
      if (!reported && next.a === total && next.b === total) {
        reported = true;
        bridge.invoke('done', { in_order: inOrder, a: next.a, b: next.b, batches: batches,
                                span_ms: last - first });
      }
    };
  }
  bridge.listen('a', on('a'));
  bridge.listen('b', on('b'));
  bridge.invoke('start', {}).then(function (n) { total = n; });
})();
)";

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

const app::shell::Asset test_page[] = {
    {"index.html", "text/html", {bytes(page_html), page_html.size()}},
    {"events.js", "text/javascript", {bytes(page_js), page_js.size()}},
};

std::string numbered(int seq) {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("seq", static_cast<std::int64_t>(seq)).member("pad", std::string(100, 'x')).end_object();
    return out;
}

struct Delivery {
    app::shell::Shell* shell = nullptr;
    std::atomic<bool> started{false};
    std::thread thread_producer;

    std::mutex mutex;
    std::set<std::thread::id> runtime_threads;  // seen by the two runtime tasks
    nlohmann::json outcome;

    void note_thread() {
        std::lock_guard l(mutex);
        runtime_threads.insert(std::this_thread::get_id());
    }
};

// Like a feed client: hands numbers to the channel, pausing a millisecond after each.
asio::awaitable<void> feed(Delivery* run, async::Sender<int> tx) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int seq = 0; seq < per_stream; ++seq) {
        run->note_thread();
        int value = seq;
        if (!co_await tx.send(std::move(value))) co_return;
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Like a forwarder: one event per number received.
asio::awaitable<void> forward(Delivery* run, async::Receiver<int> rx) {
    for (;;) {
        std::optional<int> value = co_await rx.recv();
        if (!value) break;
        run->note_thread();
        run->shell->emit("a", numbered(*value));
    }
}

void produce_on_own_thread(Delivery* run) {
    for (int seq = 0; seq < per_stream; ++seq) {
        run->shell->emit("b", numbered(seq));
        std::this_thread::sleep_for(1ms);
    }
}

asio::awaitable<Result<std::string>> handle(Delivery* run, std::string name, std::string args) {
    if (name == "start") {
        if (!run->started.exchange(true)) {
            auto [tx, rx] = async::make_channel<int>(64);
            const auto ex = run->shell->executor();
            (void)async::spawn(ex, forward(run, std::move(rx)));
            (void)async::spawn(ex, feed(run, std::move(tx)));
            run->thread_producer = std::thread(produce_on_own_thread, run);
        }
        co_return std::to_string(per_stream);
    }
    if (name == "done") {
        {
            std::lock_guard l(run->mutex);
            run->outcome = nlohmann::json::parse(args);
        }
        auto close = run->shell->close_window("main");
        (void)co_await std::move(close);
    }
    co_return std::string("null");
}

// Closes the window should the page never report, so a fault fails the test instead of hanging it.
asio::awaitable<void> give_up_later(app::shell::Shell* shell) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(120s);
    co_await timer.async_wait(asio::use_awaitable);
    auto close = shell->close_window("main");
    (void)co_await std::move(close);
}

TEST(ShellEvents, EachProducersEventsArriveCompleteInOrderAtMostOncePerFrame) {
    Delivery run;
    app::shell::Shell shell(app::app_config(), app::shell::Assets(test_page));
    run.shell = &shell;
    shell.on_command([&run](std::string, std::string name, std::string args) {
        return handle(&run, std::move(name), std::move(args));
    });
    async::TaskHandle watchdog;
    shell.on_setup([&watchdog](app::shell::Shell& s) -> Status {
        watchdog = async::spawn(s.executor(), give_up_later(&s));
        return {};
    });
    ASSERT_EQ(shell.run(), 0);
    watchdog.cancel();
    if (run.thread_producer.joinable()) run.thread_producer.join();

    std::lock_guard l(run.mutex);
    ASSERT_TRUE(run.outcome.is_object()) << "the page never had both streams complete";
    EXPECT_EQ(run.outcome["a"], per_stream);
    EXPECT_EQ(run.outcome["b"], per_stream);
    EXPECT_TRUE(run.outcome["in_order"].get<bool>());

    // Evaluations start at least 16 ms apart and never overlap, so any two evaluations with one
    // between them reach the page at least 16 ms apart: at most 2 per 16 ms of span, plus the
    // ends. Delivery as soon as the previous evaluation finished takes one every few
    // milliseconds here.
    const double span_ms = run.outcome["span_ms"].get<double>();
    const int batches = run.outcome["batches"].get<int>();
    EXPECT_GT(span_ms, 1000.0) << "the producers pause 1 ms per event; the run is too short to judge";
    EXPECT_LE(batches, static_cast<int>(2 * span_ms / 16.0) + 2) << "span " << span_ms << " ms";

    // The feed-like task and the forwarder-like task run on one thread: a hand-off through the
    // channel wakes no other thread.
    EXPECT_EQ(run.runtime_threads.size(), 1u);
}

}  // namespace
