/*
 * Runs the real client coroutine against a relay that each test scripts as a second coroutine on
 * the same io_context, driven by the test's own thread. The fixture supplies a stop signal, the
 * feed channels and a log capture; the script sends frames and raises the signal, and the test
 * then reads what reached the channels and the log. A test sets up its relay or port, starts the
 * client, and then runs the loop until both sides have ended. Starting the client gives away the
 * fixture's senders, so a second start needs a fresh SetUp, and a loop that has run dry needs a
 * restart first.
 */
#include "ws_client.hpp"

#include "async/task.hpp"
#include "async/watch.hpp"
#include "dispatch.hpp"
#include "feed_health.hpp"
#include "log.hpp"
#include "log_capture.hpp"
#include "msgpack_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/asio/ssl.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace quandrel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// A few MessagePack envelopes

using test::Pack;

// The count given to map() has to equal the number of key and value pairs that follow, here nine,
// or the envelope would not decode. The position is written unsigned, so it must not be negative.
std::string depth_envelope(std::uint64_t seq, std::int32_t position, double price) {
    Pack p;
    p.map(9).str("seq").uint(seq).str("type").str("depth").str("symbol").str("XYZ");
    p.str("position").uint(static_cast<std::uint64_t>(position)).str("operation").uint(0);
    p.str("side").str("bid").str("price").f64(price).str("size").uint(100);
    p.str("exchange").str("ARCA");
    return p.text();
}

// Seven pairs follow the map header. The time can be set by the caller so that a test can make the
// message as large as it needs.
std::string trade_envelope(std::uint64_t seq, double price, std::string_view time = "09:30:00") {
    Pack p;
    p.map(7).str("seq").uint(seq).str("type").str("trade").str("symbol").str("XYZ");
    p.str("time").str(time).str("price").f64(price).str("size").uint(5);
    p.str("exchange").str("NSDQ");
    return p.text();
}

// ---------------------------------------------------------------------------------------------
// An independent relay for the test: a Beast WebSocket server on loopback that the test
// scripts step by step.

using ServerWs = websocket::stream<tcp::socket>;

// The control callback of an accepted stream holds a pointer to this object, so the relay has to
// outlive the streams it hands out.
struct Relay {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // acceptor listens as soon as it is built, before the client starts.
    explicit Relay(net::io_context& ioc) : acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {}

    // Reads the port back from the acceptor, since the system chose it.
    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/api/ws/l2";
    }

    // Accepts one connection and reads the subscription.
    net::awaitable<std::unique_ptr<ServerWs>> accept() {
        auto socket = co_await acceptor.async_accept(net::use_awaitable);
        auto ws = std::make_unique<ServerWs>(std::move(socket));
        // Beast calls this only while a read is in progress, so a pong is recorded during the
        // relay's next read_text or await_close and not when it arrives.
        ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
        });
        // Completes the WebSocket handshake. The first message after it is taken as the
        // subscription, so a script that gets past accept() knows that the client has subscribed.
        co_await ws->async_accept(net::use_awaitable);
        subscriptions.push_back(co_await read_text(*ws));
        co_return ws;
    }

    // Returns one whole message, whatever frames it came in. Control frames met on the way go to
    // the callback and are not returned. A closed connection throws and so fails the script.
    static net::awaitable<std::string> read_text(ServerWs& ws) {
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, net::use_awaitable);
        co_return beast::buffers_to_string(buffer.data());
    }

    // The text is taken by value so that it lives in the coroutine frame until the write is over;
    // net::buffer only points at it.
    static net::awaitable<void> send_text(ServerWs& ws, std::string text) {
        ws.text(true);
        co_await ws.async_write(net::buffer(text), net::use_awaitable);
    }

    // The binary flag stays set on the stream, which is why both send functions set the mode each
    // time.
    static net::awaitable<void> send_binary(ServerWs& ws, std::string bytes) {
        ws.binary(true);
        co_await ws.async_write(net::buffer(bytes), net::use_awaitable);
    }

    // Returns once the client has handled everything sent before: it answers {"type":"Ping"}
    // only after the frames ahead of it.
    static net::awaitable<void> sync(ServerWs& ws) {
        // This uses up the next message from the client, so no other reply may be outstanding when
        // it is called.
        co_await send_text(ws, R"({"type":"Ping"})");
        const auto reply = co_await read_text(ws);
        EXPECT_EQ(reply, R"({"action":"pong"})");
    }

    // Reads until the client closes; true when a Close frame (without code) arrived.
    static net::awaitable<bool> await_close(ServerWs& ws) {
        // The error is taken as a value, because the end of the connection is the expected result
        // here. A data message gives no error and therefore false, so this also shows that the
        // client sent nothing more before closing.
        beast::flat_buffer buffer;
        auto r = co_await ws.async_read(buffer, net::as_tuple(net::use_awaitable));
        co_return std::get<0>(r) == websocket::error::closed && ws.reason().code == websocket::close_code::none;
    }

    tcp::acceptor acceptor;
    std::vector<std::string> subscriptions;
    std::vector<std::string> pongs;
};

// ---------------------------------------------------------------------------------------------

class WsClientTest : public ::testing::Test {
protected:
    // Also called by hand in tests that loop over cases. It replaces the log capture, the stop
    // signal and both channel ends, but not the event loop.
    void SetUp() override {
        log_.emplace(std::vector<std::string>{log::ws_client_target});
        auto [tx, rx] = async::make_watch(false);
        stop_tx_ = std::move(tx);
        stop_rx_ = std::move(rx);
        auto channels = make_feed_channels();
        senders_ = std::move(channels.senders);
        receivers_ = std::move(channels.receivers);
    }

    void TearDown() override {
        log_.reset();
    }

    // Moves the senders into the task, so the receivers see their channels closed once the task
    // has ended and released them. Anything to be changed in the senders has to be set before this
    // call. The pause is the wait between two connection attempts, kept short to keep the tests
    // quick.
    void start_client(const std::string& symbol, const std::string& url,
                      std::chrono::steady_clock::duration pause = 50ms) {
        client_ = async::spawn(ioc_.get_executor(),
                               ws_client::detail::subscribe(symbol, url, stop_rx_, std::move(senders_), pause));
    }

    // Runs the script of the relay side, then the event loop until everything has ended.
    void run(std::function<net::awaitable<void>()> script) {
        // An exception in the script becomes a test failure here; rethrown from the completion
        // handler it would leave run_for() and skip the checks below.
        net::co_spawn(ioc_, std::move(script), [](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    ADD_FAILURE() << "relay script failed: " << ex.what();
                }
            }
        });
        // Returns as soon as no work is left, so 20 s is only the limit for a hanging test.
        ioc_.run_for(20s);
        EXPECT_TRUE(client_.finished()) << "the client task is still running";
        // The context counts as stopped only if it ran out of work. If the time limit ended the
        // run instead, some timer, socket or coroutine was still pending.
        EXPECT_TRUE(ioc_.stopped()) << "the client task left work behind (a helper, a socket)";
    }

    // Waits (on the event loop) until `pred` holds, at most 10 s.
    net::awaitable<void> until(std::function<bool()> pred) {
        // Polls every 10 ms, up to 1000 times. Awaiting the timer gives the loop back to the
        // client, which could not make progress during a blocking wait on this thread.
        net::steady_timer t(ioc_);
        for (int i = 0; i < 1000 && !pred(); ++i) {
            t.expires_after(10ms);
            co_await t.async_wait(net::use_awaitable);
        }
        EXPECT_TRUE(pred()) << "condition not reached";
    }

    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& l : log_->entries()) out.push_back(l.text);
        return out;
    }
    // Counts exact matches of the whole text; the comparison adds 0 or 1.
    std::size_t count_lines(const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : log_->entries()) n += l.text == text;
        return n;
    }
    bool has_line(spdlog::level::level_enum level, const std::string& text) {
        for (const auto& l : log_->entries()) {
            if (l.level == level && l.text == text) return true;
        }
        return false;
    }

    // Everything the depth channel holds, and whether it is closed behind it.
    std::vector<DepthUpdate> drain_depth(bool* closed = nullptr) {
        std::vector<DepthUpdate> out;
        std::optional<DepthUpdate> v;
        // The loop ends on the first result that is not a value. That result tells an empty
        // channel whose sender still exists from one that is closed.
        async::TryRecv r;
        while ((r = receivers_.depth.try_recv(v)) == async::TryRecv::value) out.push_back(std::move(*v));
        if (closed) *closed = r == async::TryRecv::closed;
        return out;
    }

    // Declared first and so destroyed last, after the task handle and the channel ends below it.
    net::io_context ioc_;
    std::optional<test::LogCapture> log_;
    async::WatchSender<bool> stop_tx_;
    async::WatchReceiver<bool> stop_rx_;
    FeedSenders senders_;
    FeedReceivers receivers_;
    async::TaskHandle client_;
};

TEST_F(WsClientTest, SubscribesWithEscapedSymbolAndAnswersKeepAlives) {
    Relay relay(ioc_);
    // The symbol holds a quote and a backslash, which must be escaped in the JSON subscription but
    // appear unchanged in the log lines.
    start_client(R"(A"B\C)", relay.url());
    bool closed_by_client = false;
    std::size_t replies = 0;
    run([&]() -> net::awaitable<void> {
        auto ws = co_await relay.accept();
        // Text frames: only {"type":"Ping"} is answered; a ping frame's payload comes back in
        // the pong.
        co_await Relay::send_text(*ws, R"({"type":"Ping"})");
        // The type is compared with case, so "ping" is merely an unknown message and gets no
        // answer.
        co_await Relay::send_text(*ws, R"({"type":"ping"})");
        co_await Relay::send_text(*ws, "not json at all");
        co_await Relay::send_text(*ws, R"({"type":"Status","text":"halted"})");
        co_await ws->async_ping(websocket::ping_data("a\x01z"), net::use_awaitable);
        co_await Relay::send_text(*ws, R"({"type":7})");
        co_await Relay::send_text(*ws, R"(["Ping"])");
        co_await Relay::send_text(*ws, R"({"kind":"Ping"})");
        // Further members do not matter: the type alone makes this a keep-alive, and it is the
        // second message that is due a reply.
        co_await Relay::send_text(*ws, R"({"type":"Ping","n":2})");
        // Two replies are due; the client reads nothing else before them.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(co_await Relay::read_text(*ws), R"({"action":"pong"})");
            ++replies;
        }
        // The signal goes out only after both replies have been read, so the shutdown cannot
        // overtake the frames under test.
        stop_tx_.send(true);
        // Anything but the Close frame would be an unexpected reply.
        closed_by_client = co_await Relay::await_close(*ws);
    });
    ASSERT_EQ(relay.subscriptions.size(), 1u);
    EXPECT_EQ(relay.subscriptions[0], R"({"action":"subscribe","symbol":"A\"B\\C"})");
    EXPECT_EQ(replies, 2u);
    // Filled while the two replies were being read. The payload contains a control byte, to show
    // that it comes back byte for byte.
    EXPECT_EQ(relay.pongs, std::vector<std::string>{"a\x01z"});
    EXPECT_TRUE(closed_by_client);

    EXPECT_TRUE(has_line(spdlog::level::info, R"(L2 WS connected, subscribed to A"B\C)"));
    EXPECT_TRUE(has_line(spdlog::level::debug, R"(L2 WS unknown text message: {"type":"ping"})"));
    EXPECT_TRUE(has_line(spdlog::level::debug, R"(L2 WS status message: {"type":"Status","text":"halted"})"));
    EXPECT_TRUE(has_line(spdlog::level::debug, R"(L2 WS unknown text message: {"type":7})"));
    EXPECT_TRUE(has_line(spdlog::level::debug, R"(L2 WS unknown text message: ["Ping"])"));
    EXPECT_TRUE(has_line(spdlog::level::debug, R"(L2 WS unknown text message: {"kind":"Ping"})"));
    // Text that is not JSON and answered keep-alives leave no trace in the log.
    for (const auto& t : texts()) {
        EXPECT_EQ(t.find("not json"), std::string::npos) << t;
        EXPECT_EQ(t.find(R"({"type":"Ping")"), std::string::npos) << t;
    }
    EXPECT_TRUE(has_line(spdlog::level::info, R"(L2 WS task: shutdown signal for A"B\C, closing)"));
    bool channel_closed = false;
    (void)drain_depth(&channel_closed);
    EXPECT_TRUE(channel_closed) << "the task ended without releasing its senders";
}

TEST_F(WsClientTest, DispatchesInOrderAndReportsGapsAcrossUndecodableFrames) {
    Relay relay(ioc_);
    start_client("XYZ", relay.url());
    run([&]() -> net::awaitable<void> {
        auto ws = co_await relay.accept();
        co_await Relay::send_binary(*ws, depth_envelope(5, 0, 10.0));
        co_await Relay::send_binary(*ws, depth_envelope(6, 1, 10.5));
        // The length is passed explicitly because the second byte is a NUL, at which a plain C
        // string would end.
        co_await Relay::send_binary(*ws, std::string("\xc1\x00garbage", 9));  // not an envelope
        co_await Relay::send_binary(*ws, trade_envelope(9, 11.0));
        // A repeated number is not reported, but the update is still delivered, as the positions
        // checked below show.
        co_await Relay::send_binary(*ws, depth_envelope(9, 2, 11.5));  // repeat: silent
        // The step back becomes the new reference. Had the client kept 9 as the last number, the 7
        // that follows would look like another step back and no gap would be reported.
        co_await Relay::send_binary(*ws, depth_envelope(4, 3, 12.0));  // step back: silent
        co_await Relay::send_binary(*ws, depth_envelope(7, 4, 12.5));  // 2 missed after 4
        co_await Relay::sync(*ws);
        stop_tx_.send(true);
        EXPECT_TRUE(co_await Relay::await_close(*ws));
    });
    // A decode error reaches neither the sequence check nor dispatch.
    EXPECT_EQ(count_lines("L2 seq gap: 2 messages missed (last=6, got=9)"), 1u);
    EXPECT_EQ(count_lines("L2 seq gap: 2 messages missed (last=4, got=7)"), 1u);
    std::size_t gaps = 0, decode_errors = 0;
    for (const auto& l : log_->entries()) {
        // rfind with position 0 tests whether the text starts with the prefix; what follows it
        // varies.
        if (l.text.rfind("L2 seq gap:", 0) == 0) {
            ++gaps;
            EXPECT_EQ(l.level, spdlog::level::warn);
        }
        if (l.text.rfind("Failed to decode msgpack L2 message: ", 0) == 0) {
            ++decode_errors;
            EXPECT_EQ(l.level, spdlog::level::debug);
        }
    }
    EXPECT_EQ(gaps, 2u);
    EXPECT_EQ(decode_errors, 1u);

    const auto depth = drain_depth();
    // One clearing record from the client itself plus the five depth envelopes. The trade travels
    // on its own channel.
    ASSERT_EQ(depth.size(), 6u);
    EXPECT_EQ(depth[0].operation, depth_op::clear_book);  // sent right after subscribing
    const std::int32_t positions[] = {0, 1, 2, 3, 4};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(depth[i + 1].position, positions[i]);
        EXPECT_EQ(depth[i + 1].operation, depth_op::insert);
        EXPECT_EQ(depth[i + 1].side, Side::bid);
        EXPECT_EQ(depth[i + 1].exchange, "ARCA");
    }
    std::optional<TradeUpdate> trade;
    ASSERT_EQ(receivers_.trades.try_recv(trade), async::TryRecv::value);
    EXPECT_EQ(trade->price, 11.0);
    EXPECT_EQ(trade->time, "09:30:00");
}

// Messages in several frames, messages larger than the client's read buffer, and control frames
// between them arrive whole and in order.
TEST_F(WsClientTest, AssemblesFragmentedAndLargeMessages) {
    Relay relay(ioc_);
    auto health = std::make_shared<FeedHealth>(Transport::websocket);  // where bounds are counted
    // Has to be set before the client starts, because the senders are moved into the task then.
    senders_.health = health;
    start_client("XYZ", relay.url());
    // 300 KiB in a single field makes the whole message large while keeping it a valid trade.
    const std::string long_time(300 * 1024, 't');
    run([&]() -> net::awaitable<void> {
        auto ws = co_await relay.accept();
        const std::string first = depth_envelope(1, 1, 1.0);
        ws->binary(true);
        // The false argument leaves the message open. The envelope goes out as 5 bytes, then 10,
        // then the rest with the final flag, and the ping sits between the first two pieces, where
        // WebSocket allows control frames.
        co_await ws->async_write_some(false, net::buffer(first.data(), 5), net::use_awaitable);
        co_await ws->async_ping(websocket::ping_data("mid"), net::use_awaitable);
        co_await ws->async_write_some(false, net::buffer(first.data() + 5, 10), net::use_awaitable);
        co_await ws->async_write_some(true, net::buffer(first.data() + 15, first.size() - 15), net::use_awaitable);
        co_await Relay::send_binary(*ws, trade_envelope(2, 2.0, long_time));
        co_await Relay::send_binary(*ws, depth_envelope(3, 3, 3.0));
        co_await Relay::sync(*ws);
        stop_tx_.send(true);
        EXPECT_TRUE(co_await Relay::await_close(*ws));
    });
    EXPECT_EQ(relay.pongs, std::vector<std::string>{"mid"});
    const auto depth = drain_depth();
    // The clearing record, then the fragmented update and the one sent after the large trade, so
    // the large message did not disturb its neighbours.
    ASSERT_EQ(depth.size(), 3u);
    EXPECT_EQ(depth[1].position, 1);
    EXPECT_EQ(depth[2].position, 3);
    std::optional<TradeUpdate> trade;
    ASSERT_EQ(receivers_.trades.try_recv(trade), async::TryRecv::value);
    // The message arrives whole; its text is then cut to the text bound, with one warning.
    EXPECT_EQ(trade->time, long_time.substr(0, 256));
    // The sequence numbers 1, 2 and 3 leave no gap, so the cut text is the only reason for a
    // warning.
    int warnings = 0;
    for (const auto& l : log_->entries()) {
        if (l.level == spdlog::level::warn) {
            ++warnings;
            EXPECT_NE(l.text.find("beyond the text bound"), std::string::npos) << l.text;
        }
        EXPECT_NE(l.level, spdlog::level::err) << l.text;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(health->bounds().count(Bound::text), 1U);
}

// A change of the shutdown signal to false leaves the client reading; a true value, or a writer
// that goes away, ends it with a Close frame.
TEST_F(WsClientTest, ShutdownSignalWhileReading) {
    // SetUp has already run once for the test; each round replaces its channels, signal and log so
    // that the counts below cover that round alone.
    for (const bool drop_writer : {false, true}) {
        SCOPED_TRACE(drop_writer ? "writer dropped" : "true sent");
        TearDown();
        SetUp();
        Relay relay(ioc_);
        start_client("XYZ", relay.url());
        bool closed = false;
        run([&]() -> net::awaitable<void> {
            auto ws = co_await relay.accept();
            // Makes sure that the client is in its reading loop. While it is still connecting, any
            // change of the signal ends the task, even one to false.
            co_await Relay::sync(*ws);
            stop_tx_.send(false);
            // Delivered only if the client went on after the false value; position 7 marks it
            // among the results.
            co_await Relay::send_binary(*ws, depth_envelope(1, 7, 1.0));
            co_await Relay::sync(*ws);
            // The client now waits for a frame: the signal must end that wait.
            if (drop_writer) {
                stop_tx_.reset();
            } else {
                stop_tx_.send(true);
            }
            closed = co_await Relay::await_close(*ws);
        });
        EXPECT_TRUE(closed);
        bool channel_closed = false;
        const auto depth = drain_depth(&channel_closed);
        ASSERT_EQ(depth.size(), 2u);
        EXPECT_EQ(depth[1].position, 7);
        EXPECT_TRUE(channel_closed);
        EXPECT_EQ(count_lines("L2 WS task: shutdown signal for XYZ, closing"), 1u);
        EXPECT_EQ(count_lines("L2 WS disconnected for XYZ, reconnecting in 5s..."), 0u);
        // The loop stopped when its work ran out, and without a restart the next run_for() would
        // return at once.
        ioc_.restart();
    }
}

// The relay goes away in three ways; each time the client logs the disconnection, waits its
// pause and connects again with a fresh sequence state and an emptied book.
TEST_F(WsClientTest, ReconnectsAfterTheRelayGoesAway) {
    enum class Ending { close_frame, end_of_stream, oversized_message };
    for (const Ending ending : {Ending::close_frame, Ending::end_of_stream, Ending::oversized_message}) {
        SCOPED_TRACE(static_cast<int>(ending));
        TearDown();
        SetUp();
        Relay relay(ioc_);
        start_client("XYZ", relay.url(), 200ms);
        // Both times are taken on the relay's side: one just before it goes away, the other after
        // the next subscription. Their distance therefore includes the whole pause.
        std::chrono::steady_clock::time_point lost_at;
        std::chrono::steady_clock::time_point back_at;
        run([&]() -> net::awaitable<void> {
            {
                auto ws = co_await relay.accept();
                co_await Relay::send_binary(*ws, depth_envelope(10, 1, 1.0));
                co_await Relay::sync(*ws);
                lost_at = std::chrono::steady_clock::now();
                if (ending == Ending::close_frame) {
                    // An orderly end: the client gets a Close frame with a code.
                    co_await ws->async_close(websocket::close_code::going_away, net::use_awaitable);
                } else if (ending == Ending::end_of_stream) {
                    // Ends the TCP connection without a Close frame, so the client sees the stream
                    // simply stop.
                    ws->next_layer().shutdown(tcp::socket::shutdown_both);
                    ws->next_layer().close();
                } else {
                    // One byte over the bound: refused from the frame header on.
                    const std::string big(ws_client::max_message_size + 1, 'x');
                    ws->binary(true);
                    // Errors are taken as values because the client is expected to give up during
                    // this write. The read that follows waits for its hang-up.
                    auto w = co_await ws->async_write(net::buffer(big), net::as_tuple(net::use_awaitable));
                    (void)w;  // the client may hang up before all of it is written
                    beast::flat_buffer b;
                    auto r = co_await ws->async_read(b, net::as_tuple(net::use_awaitable));
                    (void)r;
                }
            }
            auto ws = co_await relay.accept();
            back_at = std::chrono::steady_clock::now();
            // If the last number survived the reconnection, this would be logged as 1000 - 10 - 1
            // = 989 missed messages.
            co_await Relay::send_binary(*ws, depth_envelope(1000, 2, 2.0));  // no gap after 10
            co_await Relay::sync(*ws);
            stop_tx_.send(true);
            EXPECT_TRUE(co_await Relay::await_close(*ws));
        });
        EXPECT_EQ(relay.subscriptions.size(), 2u);
        EXPECT_GE(back_at - lost_at, 200ms) << "reconnected before the pause was over";
        // The line says 5s whatever pause is passed; here the pause is 200 ms.
        EXPECT_EQ(count_lines("L2 WS disconnected for XYZ, reconnecting in 5s..."), 1u);
        std::size_t errors = 0;
        for (const auto& l : log_->entries()) {
            EXPECT_EQ(l.text.find("seq gap"), std::string::npos) << l.text;
            if (l.text.rfind("L2 WS error: ", 0) == 0) {
                ++errors;
                EXPECT_EQ(l.level, spdlog::level::err);
            }
        }
        // Only the oversized message counts as an error; a Close frame or the plain end of the
        // stream is an ordinary disconnection.
        EXPECT_EQ(errors, ending == Ending::oversized_message ? 1u : 0u);

        const auto depth = drain_depth();
        // Two records for each connection, on the same channel: the senders outlive a lost
        // connection.
        ASSERT_EQ(depth.size(), 4u);
        EXPECT_EQ(depth[0].operation, depth_op::clear_book);
        EXPECT_EQ(depth[1].position, 1);
        EXPECT_EQ(depth[2].operation, depth_op::clear_book);  // the ghost rows go first
        EXPECT_EQ(depth[3].position, 2);
        ioc_.restart();
    }
}

TEST_F(WsClientTest, RefusedConnectionsRetryWithMaskedKeyAndStopInThePauseEndsAtOnce) {
    std::uint16_t port;
    {
        // Binding to port 0 finds a free port, and leaving the block closes it again.
        tcp::acceptor probe(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }  // closed again: connections to it are refused
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/api/ws/l2?x=1&api_key=s3cr%26t";
    start_client("XYZ", url, 30ms);
    run([&]() -> net::awaitable<void> {
        // Three failed attempts show that the client goes on retrying. The wait ends within about
        // 10 ms of the third line, during the pause of 30 ms.
        co_await until([&] { return count_lines("L2 WS disconnected for XYZ, reconnecting in 5s...") >= 3; });
        stop_tx_.send(true);
    });
    const auto lines = log_->entries();
    ASSERT_GE(lines.size(), 6u);
    // Attempt after attempt: one warning, then one disconnection line, and nothing after the stop.
    for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
        EXPECT_EQ(lines[i].level, spdlog::level::warn);
        EXPECT_EQ(lines[i].text.rfind("L2 WS connect failed (ws://127.0.0.1:" + std::to_string(port) +
                                          "/api/ws/l2?x=1&api_key=***): ",
                                      0),
                  0u)
            << lines[i].text;
        EXPECT_EQ(lines[i + 1].level, spdlog::level::info);
        EXPECT_EQ(lines[i + 1].text, "L2 WS disconnected for XYZ, reconnecting in 5s...");
    }
    EXPECT_EQ(lines.size() % 2, 0u);
    // Looks for the beginning of the key, which contains no escape, so neither the encoded nor the
    // decoded form could slip through.
    for (const auto& l : lines) EXPECT_EQ(l.text.find("s3cr"), std::string::npos) << l.text;
}

TEST_F(WsClientTest, ShutdownDuringALongPauseEndsTheTaskWithoutALine) {
    std::uint16_t port;
    {
        tcp::acceptor probe(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    // With a pause of an hour, the task can finish within the 20 s of run() only if the signal
    // interrupts the wait.
    start_client("XYZ", "ws://127.0.0.1:" + std::to_string(port) + "/", std::chrono::hours(1));
    run([&]() -> net::awaitable<void> {
        co_await until([&] { return count_lines("L2 WS disconnected for XYZ, reconnecting in 5s...") == 1; });
        stop_tx_.send(true);
    });
    // The connect failure and the disconnection line; stopping during the pause adds none.
    EXPECT_EQ(log_->entries().size(), 2u);
}

TEST_F(WsClientTest, ShutdownBeforeAndDuringConnect) {
    // Raised before the task starts: no connection at all.
    {
        Relay relay(ioc_);
        stop_tx_.send(true);
        start_client("XYZ", relay.url());
        // Runs the loop directly because there is no relay script: nobody accepts, and the task
        // has to end by itself.
        ioc_.run_for(5s);
        EXPECT_TRUE(client_.finished());
        EXPECT_EQ(texts(), std::vector<std::string>{"L2 WS task: shutdown before connect for XYZ"});
    }
    TearDown();
    SetUp();
    ioc_.restart();
    // A listener that never answers the handshake: the client is stuck connecting until the
    // signal changes (even to false: the value is not looked at).
    tcp::acceptor silent(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    start_client("XYZ", "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/l2");
    run([&]() -> net::awaitable<void> {
        // Gives the client 100 ms to get stuck before the signal changes. A change before its
        // start would test the other case.
        net::steady_timer t(ioc_, 100ms);
        co_await t.async_wait(net::use_awaitable);
        stop_tx_.send(false);
    });
    EXPECT_EQ(texts(), std::vector<std::string>{"L2 WS task: shutdown during connect for XYZ"});
}

// A consumer that goes away ends the task: the client says so and closes the connection.
TEST_F(WsClientTest, LostConsumerEndsTheTaskWithACloseFrame) {
    Relay relay(ioc_);
    start_client("XYZ", relay.url());
    bool closed = false;
    run([&]() -> net::awaitable<void> {
        auto ws = co_await relay.accept();
        co_await Relay::sync(*ws);
        receivers_.company.close();  // a lost company consumer is not a reason to stop
        Pack info;
        info.map(6).str("seq").uint(1).str("type").str("contract_info").str("symbol").str("XYZ");
        info.str("long_name").str("X Corp").str("industry").str("Tech").str("category").str("Soft");
        co_await Relay::send_binary(*ws, info.text());
        // The answer shows that the client is still running after it received company data that no
        // one takes.
        co_await Relay::sync(*ws);
        receivers_.trades.close();
        // Gives the client something to deliver to the closed channel, which is how it finds the
        // consumer gone.
        co_await Relay::send_binary(*ws, trade_envelope(2, 3.0));
        closed = co_await Relay::await_close(*ws);
    });
    EXPECT_TRUE(closed);
    EXPECT_TRUE(has_line(spdlog::level::debug, "Receiver dropped, closing WS"));
    EXPECT_EQ(count_lines("L2 WS disconnected for XYZ, reconnecting in 5s..."), 0u);
}

// With the depth consumer already gone, the book-clearing record after subscribing fails: the
// same as any lost consumer.
TEST_F(WsClientTest, LostDepthConsumerBeforeSubscribingEndsTheTask) {
    Relay relay(ioc_);
    receivers_.depth.close();
    start_client("XYZ", relay.url());
    bool closed = false;
    run([&]() -> net::awaitable<void> {
        auto ws = co_await relay.accept();
        // No sync here: the client closes without waiting for a frame, so a keep-alive might get
        // no answer. accept() has already read the subscription, which is sent before the clearing
        // record.
        closed = co_await Relay::await_close(*ws);
    });
    EXPECT_TRUE(closed);
    EXPECT_EQ(texts(), (std::vector<std::string>{"L2 WS connected, subscribed to XYZ", "Receiver dropped, closing WS"}));
}

// wss://: the certificate is checked against the trust store (here one file named by
// SSL_CERT_FILE) and against the host name of the URL.
TEST_F(WsClientTest, SecureConnectionsVerifyTheCertificateAndTheName) {
    // The process id keeps test processes running at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("quandrel-ws-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const std::string other = (dir / "other.pem").string(), other_key = (dir / "other-key.pem").string();
    // Both certificates are self-signed for localhost but have different keys. Trusting the second
    // one leaves the name correct and makes only the signature check fail.
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                             "-subj /CN=localhost -addext subjectAltName=DNS:localhost ";
    ASSERT_EQ(std::system((make + "-keyout " + key + " -out " + cert + " 2>/dev/null").c_str()), 0);
    ASSERT_EQ(std::system((make + "-keyout " + other_key + " -out " + other + " 2>/dev/null").c_str()), 0);
    const char* saved = std::getenv("SSL_CERT_FILE");
    // Copied, because the pointer from getenv may no longer be valid after setenv changes the
    // variable. Later the pointer itself is only compared with null.
    const std::string saved_value = saved ? saved : "";

    // The server presents the same certificate in each case; what varies is the host in the URL
    // and the file that the client trusts.
    struct Case {
        const char* host;
        const std::string* trusted;
        bool connects;
    };
    const Case cases[] = {
        {"localhost", &cert, true},
        {"127.0.0.1", &cert, false},   // the certificate names localhost only
        {"localhost", &other, false},  // signed by a key nobody trusts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.trusted == &cert ? " trusted" : " untrusted"));
        TearDown();
        SetUp();
        ::setenv("SSL_CERT_FILE", c.trusted->c_str(), 1);
        net::ssl::context server_tls(net::ssl::context::tls_server);
        server_tls.use_certificate_chain_file(cert);
        server_tls.use_private_key_file(key, net::ssl::context::pem);
        tcp::acceptor acceptor(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        const std::string url =
            std::string("wss://") + c.host + ":" + std::to_string(acceptor.local_endpoint().port()) + "/l2";
        // The pause of 10 s keeps a second attempt away, as nothing would accept it. The stop
        // signal ends the pause early.
        start_client("XYZ", url, 10s);
        std::string subscription;
        bool closed = false;
        run([&]() -> net::awaitable<void> {
            auto socket = co_await acceptor.async_accept(net::use_awaitable);
            websocket::stream<net::ssl::stream<tcp::socket>> ws(std::move(socket), server_tls);
            // A client that rejects the certificate makes this handshake fail, which two of the
            // cases expect, so the error is kept as a value and decides which steps follow.
            auto hs = co_await ws.next_layer().async_handshake(net::ssl::stream_base::server,
                                                                 net::as_tuple(net::use_awaitable));
            if (!std::get<0>(hs)) {
                co_await ws.async_accept(net::use_awaitable);
                beast::flat_buffer b;
                co_await ws.async_read(b, net::use_awaitable);
                subscription = beast::buffers_to_string(b.data());
            }
            // The first line is either the subscription or the connect failure. Stopping earlier
            // could end the task during connect and log something else.
            co_await until([&] { return !log_->entries().empty(); });
            stop_tx_.send(true);
            if (!std::get<0>(hs)) {
                beast::flat_buffer b;
                auto r = co_await ws.async_read(b, net::as_tuple(net::use_awaitable));
                closed = std::get<0>(r) == websocket::error::closed;
            }
        });
        const auto lines = texts();
        ASSERT_FALSE(lines.empty());
        if (c.connects) {
            EXPECT_EQ(subscription, R"({"action":"subscribe","symbol":"XYZ"})");
            EXPECT_EQ(lines.front(), "L2 WS connected, subscribed to XYZ");
            EXPECT_TRUE(closed);
        } else {
            // The URL carries no key, so masking leaves it unchanged in the message.
            EXPECT_EQ(lines.front().rfind("L2 WS connect failed (" + url + "): ", 0), 0u) << lines.front();
        }
        ioc_.restart();
    }
    // The variable belongs to the whole process, so later tests must find it as it was, including
    // not set at all.
    if (saved) {
        ::setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_FILE");
    }
    std::filesystem::remove_all(dir);
}

TEST_F(WsClientTest, MalformedUrlIsAConnectFailure) {
    // A scheme the client does not accept goes through the same retry path as a refused
    // connection, and the key is masked in its message too.
    start_client("XYZ", "http://127.0.0.1:1/l2?api_key=topsecret", 10ms);
    run([&]() -> net::awaitable<void> {
        // Two lines make one complete attempt. More attempts may follow before the signal is seen,
        // so only the first two lines are checked.
        co_await until([&] { return log_->entries().size() >= 2; });
        stop_tx_.send(true);
    });
    const auto lines = texts();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("L2 WS connect failed (http://127.0.0.1:1/l2?api_key=***): ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "L2 WS disconnected for XYZ, reconnecting in 5s...");
}

}  // namespace
}  // namespace quandrel
