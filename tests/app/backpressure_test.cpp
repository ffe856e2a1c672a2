// Back-pressure of a session: the relay simulator sends as fast as the connection takes while
// the page (the test's event sink) consumes trades slowly. Nothing may be lost, what waits in
// the session's channels stays within their capacities, and commands are still answered.
#include "session.hpp"

#include "commands.hpp"
#include "dispatch.hpp"
#include "l2_types.hpp"
#include "session_support.hpp"
#include "startup.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quandrel::app {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using test::Clock;
using test::wait_until;

constexpr std::uint64_t stream_envelopes = 2'000'000;
// The page falls behind for the first trades only, so the whole stream still fits a short test.
constexpr std::uint64_t slow_trades = 5000;
constexpr auto slow_trade_delay = 500us;
// Growth of the process's resident memory allowed while the session runs. Unbounded channels
// would hold a good part of the stream's two million records (a depth record alone takes 56
// bytes) while the page lags.
constexpr std::int64_t rss_growth_limit = 32 << 20;

// What one connection of the relay sends, read with a plain WebSocket client that keeps up.
struct RelayStream {
    std::uint64_t envelopes = 0;
    bool seq_contiguous = true;
    std::uint64_t depth_records = 0;  // depth messages plus snapshot rows
    // depth_before_trade[k]: depth records sent before trade k (0-based).
    std::vector<std::uint64_t> depth_before_trade;

    // Depth records sent before trade `k`, or all of them when there are not that many trades.
    [[nodiscard]] std::uint64_t depth_before(std::uint64_t k) const {
        return k < depth_before_trade.size() ? depth_before_trade[k] : depth_records;
    }
};

RelayStream read_relay_stream(int port, const std::string& symbol) {
    net::io_context ioc;
    websocket::stream<net::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws.handshake("127.0.0.1:" + std::to_string(port), "/api/ws/l2");
    ws.text(true);
    ws.write(net::buffer(R"({"action":"subscribe","symbol":")" + symbol + R"("})"));
    RelayStream out;
    std::uint64_t last_seq = 0;
    boost::beast::flat_buffer buffer;
    for (;;) {
        boost::beast::error_code ec;
        ws.read(buffer, ec);
        if (ec == websocket::error::closed) break;
        if (ec) throw std::runtime_error("reading the relay's stream: " + ec.message());
        if (ws.got_binary()) {
            const auto data = buffer.cdata();
            const auto decoded = decode_envelope(
                std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
            if (!decoded) throw std::runtime_error("undecodable envelope: " + decoded.error());
            const L2Envelope& e = decoded.value();
            if (out.envelopes > 0 && e.seq != last_seq + 1) out.seq_contiguous = false;
            last_seq = e.seq;
            ++out.envelopes;
            if (std::holds_alternative<msg::Depth>(e.msg)) {
                ++out.depth_records;
            } else if (const auto* s = std::get_if<msg::Snapshot>(&e.msg)) {
                out.depth_records += s->bids.size() + s->asks.size();
            } else if (std::holds_alternative<msg::Trade>(e.msg)) {
                out.depth_before_trade.push_back(out.depth_records);
            }
        }
        buffer.consume(buffer.size());
    }
    return out;
}

std::int64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

// The page, as the session sees it: handles each trade-update for `slow_trade_delay` until
// `slow_trades` have been handled, then keeps up. Keeps counts and what each depth-update
// showed, not the events themselves, so that its own memory stays flat.
class SlowPage final : public AppHandle {
public:
    struct DepthSeen {
        std::uint64_t trades_handled = 0;  // trade-updates fully handled when it arrived
        std::uint64_t update_count = 0;
    };

    explicit SlowPage(net::any_io_executor ex) : window_(std::move(ex)) {}

    net::any_io_executor executor() override { return window_.executor(); }
    void emit(std::string_view name, std::string payload_json) override {
        if (name == events::trade_update) {
            if (trades_.load() < slow_trades) std::this_thread::sleep_for(slow_trade_delay);
            trades_.fetch_add(1);
            return;
        }
        std::lock_guard l(mutex_);
        if (name == events::depth_update) {
            const auto count = nlohmann::json::parse(payload_json)["update_count"].get<std::uint64_t>();
            depth_.push_back(DepthSeen{trades_.load(), count});
        } else {
            others_.emplace_back(name);
        }
    }
    net::awaitable<Status> set_title(std::string label, std::string title) override {
        return window_.set_title(std::move(label), std::move(title));
    }
    net::awaitable<Status> set_always_on_top(std::string label, bool enabled) override {
        return window_.set_always_on_top(std::move(label), enabled);
    }
    net::awaitable<Status> close_window(std::string label) override {
        return window_.close_window(std::move(label));
    }

    [[nodiscard]] std::uint64_t trades() const { return trades_.load(); }
    [[nodiscard]] std::vector<DepthSeen> depth_updates() const {
        std::lock_guard l(mutex_);
        return depth_;
    }
    [[nodiscard]] std::vector<std::string> other_events() const {
        std::lock_guard l(mutex_);
        return others_;
    }

private:
    RecordingHandle window_;
    std::atomic<std::uint64_t> trades_{0};
    mutable std::mutex mutex_;
    std::vector<DepthSeen> depth_;
    std::vector<std::string> others_;
};

// Peak resident memory, sampled every 10 ms while it exists.
class RssSampler {
public:
    RssSampler() : baseline_(resident_bytes()), peak_(baseline_) {
        thread_ = std::thread([this] {
            while (!done_.load()) {
                peak_.store(std::max(peak_.load(), resident_bytes()));
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    RssSampler(const RssSampler&) = delete;
    RssSampler& operator=(const RssSampler&) = delete;
    ~RssSampler() { stop(); }
    void stop() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] std::int64_t growth() const { return peak_.load() - baseline_; }

private:
    std::int64_t baseline_;
    std::atomic<std::int64_t> peak_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

std::size_t count_lines(const std::vector<std::string>& lines, std::string_view text) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

TEST(BackpressureTest, SlowPageLosesNothingHoldsTheRelayAtTheChannelCapacityAndCommandsStillAnswer) {
    test::RelaySim sim({"--firehose", "--count", std::to_string(stream_envelopes)});
    // Every connection gets the same stream: the simulator's market depends only on its seed.
    const RelayStream relay = read_relay_stream(sim.port(), "ABAT");
    ASSERT_EQ(relay.envelopes, stream_envelopes);
    ASSERT_TRUE(relay.seq_contiguous);
    ASSERT_GT(relay.depth_before_trade.size(), slow_trades + trades_channel_capacity)
        << "the page must lag behind more trades than the channel holds";

    test::LogCapture logs;
    net::thread_pool pool(2);
    SlowPage page(pool.get_executor());
    const Dispatcher dispatcher(page_commands());
    auto args = config::Args::defaults();
    args.remote = sim.l2_url();
    args.luld_ws_url = "ws://127.0.0.1:9/api/ws/luld";
    auto state = make_app_state(AppSettings::merge({}, args), args);
    const auto call = [&](const std::string& name, const std::string& json) {
        return test::call_command(pool, dispatcher, page, state, name, json);
    };

    RssSampler rss;
    ASSERT_TRUE(call("connect", R"({"symbol":"ABAT","depth":15})").ok());

    // While the page lags, the dispatcher still answers promptly.
    std::size_t answered = 0;
    auto slowest = Clock::duration::zero();
    while (page.trades() < slow_trades) {
        const auto asked = Clock::now();
        const auto r = call("get_state", "{}");
        slowest = std::max(slowest, Clock::now() - asked);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(nlohmann::json::parse(r.value())["connected"], true);
        ++answered;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(answered, 10u) << "the page lagged for too short a time to judge";
    EXPECT_LT(slowest, 1s) << "get_state waited behind the slow page";
    EXPECT_FALSE(logs.contains("L2 WS disconnected")) << "the client read the whole stream while the page lagged";

    // Then the page keeps up, the relay closes after its last envelope, and the book shows
    // every depth record the relay sent.
    const auto all_applied = [&] {
        const auto seen = page.depth_updates();
        return !seen.empty() && seen.back().update_count == relay.depth_records;
    };
    ASSERT_TRUE(wait_until([&] { return logs.contains("L2 WS disconnected"); }, 120s))
        << "the relay's stream did not end";
    // The client reconnects 5 s after the relay's close; everything must be in before then.
    EXPECT_TRUE(wait_until(all_applied, 4s)) << "depth records were lost";
    EXPECT_TRUE(wait_until([&] { return page.trades() == relay.depth_before_trade.size(); }, 4s))
        << "trades were lost: " << page.trades() << " of " << relay.depth_before_trade.size();
    ASSERT_TRUE(call("disconnect", "{}").ok());
    rss.stop();

    const auto lines = logs.lines();
    EXPECT_EQ(count_lines(lines, "seq gap"), 0u) << "a sequence gap was logged";
    EXPECT_EQ(count_lines(lines, "L2 WS connected, subscribed"), 1u) << "the counts above mix two connections";
    const auto seen = page.depth_updates();
    EXPECT_EQ(seen.back().update_count, relay.depth_records);
    EXPECT_EQ(page.trades(), relay.depth_before_trade.size());

    // When a depth-update shows the book, the page has handled h trades; the client can then
    // have handed over at most one more being handled and a full trades channel behind it, and
    // is waiting to send the next trade: so the book holds no depth record sent after that one.
    for (const auto& s : seen) {
        const std::uint64_t limit = relay.depth_before(s.trades_handled + 1 + trades_channel_capacity);
        ASSERT_LE(s.update_count, limit) << "after " << s.trades_handled
                                         << " trades the client read further than the channels hold";
    }
    // AddressSanitizer keeps freed blocks in quarantine (hundreds of MB), so resident memory
    // says nothing there; the bound above is what holds in every build.
#if defined(__SANITIZE_ADDRESS__)
    RecordProperty("rss_growth_kib_under_asan", static_cast<int>(rss.growth() >> 10));
#else
    EXPECT_LT(rss.growth(), rss_growth_limit) << "resident memory grew by " << (rss.growth() >> 20) << " MiB";
    RecordProperty("rss_growth_kib", static_cast<int>(rss.growth() >> 10));
#endif
}

}  // namespace
}  // namespace quandrel::app
