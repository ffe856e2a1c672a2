#include "session.hpp"

#include "book.hpp"
#include "commands.hpp"
#include "session_support.hpp"
#include "startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

// A session whose relay goes away and comes back with another market: once the feed client has
// reconnected, the page's ladders hold the new connection's rows and nothing else, while the
// rows of one connection still accumulate as before. Two simulators take turns on one address;
// each serves its own price range, so a row left over from the first one is easy to tell.

namespace quandrel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::wait_until;

// Wide enough that the ladders are never cut: every row of the book shows.
constexpr int display_depth = 400;

// The simulator's own book after a stream of `--count` envelopes: the JSON text it sends over
// WebSocket before it closes ({"type":"BookDump","bids":[[position,price,size,exchange],…],…}).
json book_dump_from(int port, const std::string& symbol) {
    namespace net = boost::asio;
    namespace websocket = boost::beast::websocket;
    net::io_context io;
    websocket::stream<net::ip::tcp::socket> ws(io);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws.handshake("127.0.0.1:" + std::to_string(port), "/api/ws/l2");
    ws.text(true);
    ws.write(net::buffer(json{{"action", "subscribe"}, {"symbol", symbol}}.dump()));
    boost::beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        ws.read(buffer);
        if (!ws.got_text()) continue;
        auto text = json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
        if (text.is_object() && text.value("type", "") == "BookDump") return text;
    }
}

// A ladder in a form that compares whatever order equal-sized venues were met in.
json normalised(const json& ladder) {
    json out = json::array();
    for (const auto& level : ladder) {
        auto venues = level["exchanges"];
        std::sort(venues.begin(), venues.end());
        out.push_back({level["price"], level["total_size"], venues});
    }
    return out;
}

// The ladders the page should show for the simulator's book `dump`.
std::pair<json, json> ladders_of(const json& dump) {
    L2Book book("dump");
    for (const auto& [key, side] : {std::pair{"bids", Side::bid}, std::pair{"asks", Side::ask}}) {
        for (const auto& row : dump[key]) {
            book.apply(DepthUpdate{row[3].get<std::string>(), row[1].get<double>(), row[2].get<std::int64_t>(),
                                   row[0].get<std::int32_t>(), side, depth_op::insert});
        }
    }
    const auto as_json = [](const std::vector<AggregatedLevel>& levels) {
        json out = json::array();
        for (const auto& l : levels) {
            json venues = json::array();
            for (const auto& [name, size] : l.exchanges) venues.push_back({name, size});
            out.push_back({{"price", l.price}, {"total_size", l.total_size}, {"exchanges", venues}});
        }
        return normalised(out);
    };
    return {as_json(L2Book::aggregate(book.bids(), display_depth, true)),
            as_json(L2Book::aggregate(book.asks(), display_depth, false))};
}

class ReconnectionTest : public ::testing::Test {
protected:
    ~ReconnectionTest() override { (void)call("disconnect"); }

    void use_settings(const std::string& protocol, const std::string& remote, const std::string& quic_url = "") {
        auto args = config::Args::defaults();
        args.protocol = protocol;
        args.remote = remote;
        args.quic_url = quic_url;
        args.luld_ws_url = "ws://127.0.0.1:9/api/ws/luld";
        state_ = make_app_state(AppSettings::merge({}, args), args);
    }
    CommandResult call(const std::string& name, const std::string& args = "{}") {
        return test::call_command(pool_, dispatcher_, handle_, state_, name, args);
    }
    void connect() {
        const auto r = call("connect", R"({"symbol":"ABAT","depth":)" + std::to_string(display_depth) + "}");
        ASSERT_TRUE(r.ok()) << r.error();
    }
    std::uint64_t book_count() { return test::book_update_count(pool_, state_); }
    bool connected() {
        bool c = false;
        boost::asio::co_spawn(pool_, [&]() -> boost::asio::awaitable<void> {
            auto flag = co_await state_->connected.lock();
            c = *flag;
        }, boost::asio::use_future).get();
        return c;
    }
    std::size_t log_count(const std::string& text) const {
        const auto lines = logs_.lines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }));
    }
    // The last depth-update once `settled` holds and the book has been still for three ticks:
    // by then every record the client queued is applied and shown.
    json settled_update(const std::function<bool()>& settled, std::chrono::milliseconds timeout) {
        EXPECT_TRUE(wait_until(settled, timeout)) << "the relay's stream did not end";
        json last;
        std::uint64_t count = 0;
        const bool still = wait_until([&] {
            const std::uint64_t now = book_count();
            if (now != count) {
                count = now;
                return false;
            }
            std::this_thread::sleep_for(300ms);
            const auto u = handle_.named(events::depth_update);
            if (u.empty() || book_count() != count) return false;
            last = json::parse(u.back().payload_json);
            return last["update_count"] == count;
        }, 5000ms);
        EXPECT_TRUE(still) << "no depth-update showing a still book";
        return last;
    }
    static void expect_prices_between(const json& update, double low, double high, const char* what) {
        for (const char* side : {"bids", "asks"}) {
            for (const auto& level : update[side]) {
                const double p = level["price"].get<double>();
                EXPECT_TRUE(p > low && p < high) << what << ": " << side << " level at " << p;
            }
        }
    }
    // The ladders of `update` against the simulator's own book.
    static void expect_book(const json& update, const json& dump) {
        const auto [bids, asks] = ladders_of(dump);
        ASSERT_FALSE(bids.empty());
        ASSERT_FALSE(asks.empty());
        EXPECT_EQ(normalised(update["bids"]), bids);
        EXPECT_EQ(normalised(update["asks"]), asks);
        EXPECT_EQ(update["best_bid"], bids.front()[0]);
        EXPECT_EQ(update["best_ask"], asks.front()[0]);
        EXPECT_GT(update["spread"].get<double>(), 0.0);
    }
    std::size_t connection_status_false() const {
        std::size_t n = 0;
        for (const auto& e : handle_.named(events::connection_status)) {
            n += e.payload_json.find(R"("connected":false)") != std::string::npos;
        }
        return n;
    }

    test::LogCapture logs_;
    boost::asio::thread_pool pool_{2};
    test::TimedHandle handle_{pool_.get_executor()};
    Dispatcher dispatcher_{page_commands()};
    std::shared_ptr<AppState> state_;
};

TEST_F(ReconnectionTest, WebSocketReconnectionShowsOnlyTheNewConnectionsRows) {
    // The first relay drops the connection without a closing handshake after 300 envelopes.
    auto first = std::make_unique<test::RelaySim>(
        std::vector<std::string>{"--start-price", "5", "--rate", "5000", "--close-after", "300"});
    const std::string address = "127.0.0.1:" + std::to_string(first->port());
    use_settings("ws", first->l2_url());
    connect();
    const auto before = settled_update([&] { return log_count("L2 WS disconnected for ABAT") == 1; }, 5000ms);
    ASSERT_FALSE(before["asks"].empty());
    expect_prices_between(before, 0.5, 20.0, "first connection");

    // In the client's 5 s pause, another market takes the address; it dumps its book after 400
    // envelopes and closes.
    first.reset();
    auto second = std::make_unique<test::RelaySim>(
        std::vector<std::string>{"--start-price", "50", "--rate", "5000", "--count", "400"}, address);
    const auto after = settled_update([&] { return log_count("\"type\":\"BookDump\"") == 1; }, 12000ms);
    // Every connection gets the same market, so a connection of its own reads the same book (the
    // client logs relay texts only up to the text bound).
    const auto dump = book_dump_from(second->port(), "ABAT");
    second.reset();  // from now on every attempt fails
    expect_prices_between(after, 20.0, 500.0, "after the reconnection");
    // Exactly the second relay's book: its snapshot and every change after it, merged.
    expect_book(after, dump);
    EXPECT_GT(after["update_count"].get<std::uint64_t>(), before["update_count"].get<std::uint64_t>())
        << "the count goes on across connections";

    // A relay that is gone for good: the client keeps trying, and the session stays connected.
    ASSERT_TRUE(wait_until([&] { return log_count("L2 WS connect failed") >= 1; }, 8000ms));
    EXPECT_TRUE(connected());
    EXPECT_EQ(connection_status_false(), 0u);
}

TEST_F(ReconnectionTest, QuicReconnectionShowsOnlyTheNewConnectionsRows) {
    const auto certs = test::make_certs("quandrel-reconnection-certs");
    const test::ScopedEnv trust("SSL_CERT_FILE", (certs / "ca.pem").string());
    const std::vector<std::string> quic_options{"--cert", (certs / "server.pem").string(), "--key",
                                                (certs / "server-key.pem").string(), "--all-reliable"};
    const auto with = [&](std::vector<std::string> options, const std::string& quic) {
        options.push_back("--quic");
        options.push_back(quic);
        options.insert(options.end(), quic_options.begin(), quic_options.end());
        return options;
    };
    // Each relay closes the connection (application code 0) after its envelopes.
    auto first = std::make_unique<test::RelaySim>(
        with({"--start-price", "5", "--rate", "3000", "--count", "300"}, "127.0.0.1:0"));
    const std::string address = "127.0.0.1:" + std::to_string(first->port());
    const std::string quic_address = "127.0.0.1:" + std::to_string(first->quic_port());
    use_settings("quic", first->l2_url(), first->quic_url());
    connect();
    // One connection error line per connection the relay ended.
    const auto relay_closes = [&] {
        const auto lines = logs_.lines();
        return std::count_if(lines.begin(), lines.end(), [](const auto& l) {
            return l.find("L2 QUIC connection error for ABAT: ") != std::string::npos &&
                   l.find("count reached") != std::string::npos;
        });
    };
    const auto before = settled_update([&] { return relay_closes() >= 1; }, 5000ms);
    ASSERT_FALSE(before["asks"].empty());
    expect_prices_between(before, 0.5, 20.0, "first connection");

    first.reset();
    auto second = std::make_unique<test::RelaySim>(
        with({"--start-price", "50", "--rate", "3000", "--count", "400"}, quic_address), address);
    const auto after = settled_update([&] { return relay_closes() >= 2; }, 12000ms);
    // The same market over WebSocket, up to the same envelope: the book the session must show.
    const auto dump = book_dump_from(second->port(), "ABAT");
    second.reset();

    expect_prices_between(after, 20.0, 500.0, "after the reconnection");
    expect_book(after, dump);

    // A relay that is gone for good: the client keeps trying, and the session stays connected.
    // (An attempt at a port nobody answers only fails at the handshake's timeout: past the
    // 3 s pause the client is simply trying again.)
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(connected());
    EXPECT_EQ(connection_status_false(), 0u);
}

// Disconnect while the client waits for a QUIC auth reply that never comes (the relay keeps the
// connection alive): the client ends, and the process holds the descriptors it held before
// Connect, the client's UDP socket not among them.
TEST_F(ReconnectionTest, DisconnectWhileTheQuicAuthReplyIsAwaitedLeavesNoDescriptorOpen) {
    const auto certs = test::make_certs("quandrel-reconnection-certs");
    const test::ScopedEnv trust("SSL_CERT_FILE", (certs / "ca.pem").string());
    test::RelaySim sim({"--log-level", "info", "--quic", "127.0.0.1:0", "--cert", (certs / "server.pem").string(), "--key",
                        (certs / "server-key.pem").string(), "--silent-auth"});
    use_settings("quic", sim.l2_url(), sim.quic_url());
    // What the process's descriptors point to ("socket:[…]", "anon_inode:[eventfd]", …).
    const auto descriptors = [] {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(entry.path(), ec);
            if (!ec && target.string().find("/proc/") == std::string::npos) out.push_back(target.string());
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    // The first session makes the runtime's own descriptors (its reactor), which stay.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto before = descriptors();
        connect();
        const auto unanswered = [&] {
            const std::string text = sim.log_text();
            std::size_t n = 0;
            for (auto at = text.find("auth line left unanswered"); at != std::string::npos;
                 at = text.find("auth line left unanswered", at + 1)) {
                ++n;
            }
            return n;
        };
        ASSERT_TRUE(wait_until([&] { return unanswered() == static_cast<std::size_t>(round + 1); }, 10000ms))
            << sim.log_text().substr(0, 3000);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(call("disconnect").ok());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms) << "no wait for the reply";
        EXPECT_EQ(log_count("L2 QUIC: shutdown signal for ABAT"), static_cast<std::size_t>(round + 1));
        if (round == 1) {
            EXPECT_EQ(descriptors(), before);
        }
    }
}

}  // namespace
}  // namespace quandrel::app
