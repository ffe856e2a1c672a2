/*
 * Exercises the QUIC relay client from three sides: its address and control-line helpers by direct
 * calls, the whole client task against a simulated relay on loopback, and the transport alone. In
 * the fixture tests the client runs on a background pool while the test thread polls the feed
 * receivers and waits for captured log lines, so the exact wording of those lines is part of what
 * is tested. A watch channel tells the client to stop, and a round has to stop and join its task
 * before the next round starts another. The transport tests have no background pool for the
 * client: it makes progress only while the test thread runs the io_context.
 */
#include "quic_client.hpp"

#include "async/task.hpp"
#include "book_types.hpp"
#include "quic/client.hpp"
#include "environment.hpp"
#include "log.hpp"
#include "log_capture.hpp"
#include "relay_sim.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <regex>

#include <time.h>

namespace quandrel {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::RelaySim;
using test::ScopedEnv;
namespace net = boost::asio;

// ---------------------------------------------------------------- without a network

template <typename T>
net::awaitable<std::optional<T>> as_optional(net::awaitable<T> a) {
    // When a coroutine throws, co_spawn still hands its handler a default-constructed result
    // beside the exception. Wrapping the value in an optional lets run_sync work with a T that has
    // no default constructor.
    co_return co_await std::move(a);
}

// Blocks the calling thread until the coroutine has finished on a pool of its own, so it needs no
// running io_context and does not depend on the fixture's pool. An exception from the coroutine is
// rethrown by get(), and the optional is then known to hold a value.
template <typename T>
T run_sync(net::awaitable<T> a) {
    net::thread_pool pool(1);
    auto f = net::co_spawn(pool, as_optional(std::move(a)), net::use_future);
    return *f.get();
}

// The void case needs its own overload because there is no value to wrap in an optional.
// Exceptions still surface through get().
inline void run_sync(net::awaitable<void> a) {
    net::thread_pool pool(1);
    net::co_spawn(pool, std::move(a), net::use_future).get();
}

// Pins the exact error texts as well as the accepted forms. The scheme is matched
// case-sensitively, whatever follows the port's colon counts as port text (so a path gives
// '4433/l2'), a leading plus is accepted, and 65536 is one above the largest port. An IPv6 server
// name loses its brackets while the printed endpoint keeps them.
TEST(QuicRelayAddressTest, UrlsAndTheirErrors) {
    struct Case {
        std::string url;
        std::string error;        // empty: resolves
        std::string endpoint;     // "address:port" when it resolves
        std::string server_name;
    };
    const std::vector<Case> cases = {
        {"wss://127.0.0.1:4433", "QUIC URL must start with quic://", "", ""},
        {"QUIC://127.0.0.1:4433", "QUIC URL must start with quic://", "", ""},
        {"quic://relay.example", "QUIC URL must include port: relay.example", "", ""},
        {"quic://relay.example:abc", "Invalid port 'abc': invalid digit found in string", "", ""},
        {"quic://relay.example:", "Invalid port '': cannot parse integer from empty string", "", ""},
        {"quic://relay.example:65536", "Invalid port '65536': number too large to fit in target type", "", ""},
        {"quic://127.0.0.1:4433/l2", "Invalid port '4433/l2': invalid digit found in string", "", ""},
        {"quic://127.0.0.1:4433", "", "127.0.0.1:4433", "127.0.0.1"},
        {"quic://127.0.0.1:+4433", "", "127.0.0.1:4433", "127.0.0.1"},
        {"quic://[::1]:4433", "", "[::1]:4433", "::1"},
        {"quic://localhost:4433", "", "", "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = run_sync(quic_client::resolve_relay_address(c.url));
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->server_name, c.server_name);
        if (!c.endpoint.empty()) {
            std::ostringstream os;
            os << r->endpoint;
            EXPECT_EQ(os.str(), c.endpoint);
        } else {
            EXPECT_TRUE(r->endpoint.address().is_loopback());
            EXPECT_EQ(r->endpoint.port(), 4433);
        }
    }
}

TEST(QuicControlLinesTest, AreCompactJsonWithEscapedValues) {
    EXPECT_EQ(quic_client::auth_line(std::nullopt), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
    EXPECT_EQ(quic_client::auth_line(std::string("k\"e\\y")), "{\"action\":\"auth\",\"api_key\":\"k\\\"e\\\\y\"}\n");
    const std::string sub = quic_client::subscribe_line("A\"B\n");
    // The line feed ends the control line, so it has to be the last byte and is cut off before the
    // JSON is parsed. Parsing back proves the escaping without pinning the order of the keys.
    EXPECT_EQ(sub.back(), '\n');
    const auto j = nlohmann::json::parse(sub.substr(0, sub.size() - 1));
    EXPECT_EQ(j["action"], "subscribe");
    EXPECT_EQ(j["symbol"], "A\"B\n");
    EXPECT_EQ(sub.find('\n'), sub.size() - 1);  // the line feed in the symbol is escaped
}

// ---------------------------------------------------------------- against the simulator

class QuicClientTest : public ::testing::Test {
protected:
    // The certificates are made once and shared by the tests of the suite. The second set comes
    // from a different authority and is there for the test that expects a refusal.
    static void SetUpTestSuite() {
        certs_ = test::make_certs("quandrel-quic-certs").string();
        other_certs_ = test::make_certs("quandrel-quic-other").string();
    }
    // The error_code overloads keep a failed removal from throwing, so leftover files cannot fail
    // the suite.
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(certs_, ec);
        std::filesystem::remove_all(other_certs_, ec);
    }

    // Has to be in place before a client starts, since this is how the client is told which
    // authority to accept.
    void SetUp() override { trust_.emplace("SSL_CERT_FILE", certs_ + "/ca.pem"); }
    // The order matters: the stop signal goes first, then the receivers are dropped, and only then
    // is the task joined. Joining with the old receivers still held could block for good on a
    // client that waits for room in a channel nobody reads. The pool is joined last, when the task
    // no longer needs its threads.
    void TearDown() override {
        stop_.send(true);
        stop_.reset();
        rx_ = FeedReceivers{};  // a client waiting for channel room sees its consumer gone
        if (task_) run_sync(task_.join());
        pool_.join();
    }

    std::unique_ptr<RelaySim> start_sim(std::vector<std::string> extra) {
        std::vector<std::string> args{"--log-level", "info", "--quic", "127.0.0.1:0",
                                      "--cert", certs_ + "/server.pem", "--key", certs_ + "/server-key.pem"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<RelaySim>(args);
    }

    // Starts the client task with a short pause between attempts.
    void start_client(const std::string& url, std::chrono::milliseconds pause = 200ms,
                      std::optional<std::string> key = std::nullopt) {
        // The watch starts at false, meaning keep running. This call replaces stop_, rx_ and
        // task_, so a test that starts several clients must stop and join the previous one first.
        auto [tx, rx] = async::make_watch(false);
        stop_ = std::move(tx);
        auto channels = make_feed_channels();
        rx_ = std::move(channels.receivers);
        task_ = async::spawn(pool_.get_executor(),
                             quic_client::detail::subscribe_with_pause("TEST", url, std::move(key), rx,
                                                                       std::move(channels.senders), pause));
    }

    // Polls because the test thread is not a coroutine and cannot await the receiver. On timeout
    // it returns what it has, so callers check the size before they index. A closed channel is
    // treated like an empty one and also runs to the deadline.
    template <typename T>
    std::vector<T> take(async::Receiver<T>& rx, std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::vector<T> out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::optional<T> v;
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            if (rx.try_recv(v) == async::TryRecv::value) {
                out.push_back(std::move(*v));
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        return out;
    }

    // Checks once more after the deadline, so a task that ended during the last sleep still
    // counts. It only observes: the caller has to send the stop beforehand and join afterwards.
    bool task_ends_within(std::chrono::milliseconds d) {
        const auto deadline = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < deadline) {
            if (task_.finished()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return task_.finished();
    }

    inline static std::string certs_;
    inline static std::string other_certs_;
    // An optional because the variable can only be set in SetUp, and it is held for the length of
    // the test.
    std::optional<ScopedEnv> trust_;
    net::thread_pool pool_{2};
    async::WatchSender<bool> stop_;
    FeedReceivers rx_;
    async::TaskHandle task_;
    // Starts capturing when the fixture is built, before any client exists, so no early line is
    // missed. It keeps growing over a test, which is why tests with several rounds either count
    // from a baseline or use a capture of their own.
    LogCapture log_{{log::quic_client_target}};
};

// Every message on its own stream: nothing may be lost or reordered, however many streams one
// connection carries. Datagrams may be lost by design, but not on loopback at this rate, and the
// relay holds them until the contract information and the snapshot have arrived: the snapshot's
// inserts come before any book change.
TEST_F(QuicClientTest, DeliversEveryMessageInOrder) {
    // The first round sends everything over streams, the second lets the relay use datagrams. Both
    // must give the same result, so the checks below do not depend on the mode.
    for (const bool reliable : {true, false}) {
        SCOPED_TRACE(reliable ? "all reliable" : "datagrams");
        std::vector<std::string> args{"--rate", "20000", "--count", "3000"};
        if (reliable) args.push_back("--all-reliable");
        // The log holds the earlier rounds' lines too: count this round's from here.
        const auto errors0 = log_.count("L2 QUIC connection error for TEST");
        const auto connected0 = log_.count("L2 QUIC: connected to 127.0.0.1:");
        const auto subscribed0 = log_.count("L2 QUIC: authenticated and subscribed to TEST");
        const auto gaps0 = log_.count("seq gap");
        auto sim = start_sim(args);
        start_client(sim->quic_url());
        // contract_info (stream), then the clear, the snapshot's inserts and the stream.
        auto info = take(rx_.company, 1);
        ASSERT_EQ(info.size(), 1u) << log_.dump();
        ASSERT_TRUE(info[0].has_value());
        EXPECT_FALSE(info[0]->long_name.empty());
        // Reading 500 records here fixes the starting count used below. The book must begin with a
        // clear, so that rows left from an earlier connection cannot mix with the new snapshot.
        auto depth = take(rx_.depth, 500);
        ASSERT_EQ(depth.size(), 500u) << log_.dump() << sim->log_text();
        EXPECT_EQ(depth[0].operation, depth_op::clear_book);
        EXPECT_EQ(depth[1].operation, depth_op::insert);
        // Drain everything until the relay closes after its 3000 envelopes.
        std::size_t records = 2 + 500 - 1;  // contract_info, snapshot (one envelope), 500 depth records
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        std::optional<DepthUpdate> d;
        std::optional<TradeUpdate> t;
        std::optional<RtVolumeUpdate> v;
        // The relay's close shows up as a connection error, which ends the loop; the deadline
        // covers a relay that never closes. All three channels are emptied in turn, because a full
        // one would hold the client back and delay the others.
        while (log_.count("L2 QUIC connection error for TEST") == errors0 &&
               std::chrono::steady_clock::now() < deadline) {
            bool got = false;
            if (rx_.depth.try_recv(d) == async::TryRecv::value) got = true, ++records;
            if (rx_.trades.try_recv(t) == async::TryRecv::value) got = true, ++records;
            if (rx_.rt_volume.try_recv(v) == async::TryRecv::value) got = true, ++records;
            if (!got) std::this_thread::sleep_for(1ms);
        }
        // Waits for the count to exceed this round's baseline, as the same line from the first
        // round is still in the capture.
        EXPECT_TRUE(log_.wait_for("L2 QUIC connection error for TEST: QUIC datagram read error: closed by peer", 1s,
                                   errors0 + 1))
            << log_.dump();
        // The count starts at 2 + 500 - 1 = 501, so at least 2500 further records must have been
        // read in the loop to pass.
        EXPECT_GT(records, 3000u);  // snapshot rows count one record each
        EXPECT_EQ(log_.count("L2 QUIC: connected to 127.0.0.1:"), connected0 + 1);
        EXPECT_EQ(log_.count("L2 QUIC: authenticated and subscribed to TEST"), subscribed0 + 1);
        EXPECT_EQ(log_.count("seq gap"), gaps0) << log_.dump();
        // After the relay has closed, the client would go on trying to connect. It has to be
        // stopped, joined and cleared here, or the next round's start_client would replace the
        // handle of a running task.
        stop_.send(true);
        ASSERT_TRUE(task_ends_within(2s));
        run_sync(task_.join());
        task_ = {};
    }
}

// The relay is told to leave gaps, and the client must warn with figures that agree with each
// other, not merely mention a gap.
TEST_F(QuicClientTest, SequenceGapIsReportedWithItsNumbers) {
    auto sim = start_sim({"--rate", "2000", "--gap-every", "20"});
    start_client(sim->quic_url());
    ASSERT_TRUE(log_.wait_for("L2 QUIC seq gap:", 10s)) << log_.dump();
    const auto line = log_.first("L2 QUIC seq gap:");
    EXPECT_EQ(line->level, spdlog::level::warn);
    // The match results point into line->text, so line has to stay alive while m is read.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line->text, m, std::regex(R"((\d+) messages missed \(last=(\d+), got=(\d+)\))")));
    EXPECT_EQ(std::stoull(m[1]), 1u);
    // The missed count must equal got - last - 1: with last=19 and got=21, only 20 is missing,
    // which gives 1.
    EXPECT_EQ(std::stoull(m[3]) - std::stoull(m[2]) - 1, 1u);
}

TEST_F(QuicClientTest, CertificateFromAnotherAuthorityIsRefusedAndRetried) {
    auto sim = start_sim({"--rate", "100"});
    // Replaces the fixture's setting before the client starts. The relay still presents the
    // certificate of the first authority, so the client meets a chain it has no root for.
    ScopedEnv other("SSL_CERT_FILE", other_certs_ + "/ca.pem");
    start_client(sim->quic_url());
    // Waiting for two error lines shows that a refused certificate does not end the task: the
    // client pauses and tries again.
    ASSERT_TRUE(log_.wait_for("L2 QUIC connection error for TEST:", 10s, 2)) << log_.dump();
    const auto line = log_.first("L2 QUIC connection error for TEST:");
    EXPECT_EQ(line->level, spdlog::level::warn);
    EXPECT_NE(line->text.find("certificate"), std::string::npos) << line->text;
    // The reconnect line follows each error line; wait for the second rather than race it.
    EXPECT_TRUE(log_.wait_for("L2 QUIC disconnected for TEST, reconnecting in 3s...", 10s, 2)) << log_.dump();
    // The refusal must come before the connection is reported as up, so no connected line may
    // appear in any attempt.
    EXPECT_EQ(log_.count("L2 QUIC: connected to"), 0u);
}

// The authority is accepted here and only the name is wrong, which separates the check of the
// address from the check of the chain.
TEST_F(QuicClientTest, AddressMustBeNamedInTheCertificate) {
    // The certificate names localhost, 127.0.0.1 and ::1, not 127.0.0.2.
    auto sim = std::make_unique<RelaySim>(std::vector<std::string>{
        "--log-level", "info", "--quic", "127.0.0.2:0", "--cert", certs_ + "/server.pem", "--key",
        certs_ + "/server-key.pem", "--rate", "100"});
    start_client(sim->quic_url());
    ASSERT_TRUE(log_.wait_for("L2 QUIC connection error for TEST:", 10s)) << log_.dump();
    EXPECT_NE(log_.first("L2 QUIC connection error for TEST:")->text.find("certificate"), std::string::npos)
        << log_.dump();
    EXPECT_EQ(log_.count("L2 QUIC: connected to"), 0u);
}

TEST_F(QuicClientTest, ReachesAnIpv6Relay) {
    auto sim = std::make_unique<RelaySim>(std::vector<std::string>{
        "--log-level", "info", "--quic", "[::1]:0", "--cert", certs_ + "/server.pem", "--key",
        certs_ + "/server-key.pem", "--rate", "100"});
    start_client(sim->quic_url());
    ASSERT_TRUE(log_.wait_for("L2 QUIC: authenticated and subscribed to TEST", 10s)) << log_.dump();
    // The address is logged with brackets, so that the colon before the port can be told from
    // those inside the address.
    EXPECT_EQ(log_.count("L2 QUIC: connected to [::1]:"), 1u) << log_.dump();
    // Receiving depth records proves that data flows over IPv6, not just that the login succeeded.
    EXPECT_EQ(take(rx_.depth, 5).size(), 5u);
}

// The rule has two steps. A reply that is a JSON object with "ok" set to false, or with an error
// text, is a refusal; anything else is accepted if it contains the word ok in lower case with its
// quotes. That is why {"ok":true} passes through its key, and an array or a non-boolean "ok"
// passes as well.
TEST_F(QuicClientTest, AuthReplyNeedsAQuotedOkAndNoRefusal) {
    struct Case {
        std::string reply;
        std::string failure;  // empty: accepted
    };
    // The quoted word is 4 bytes, so 4092 spaces make 4096 bytes, the largest reply accepted, and
    // one more is too large. Error text is cut at 200 bytes: 150 + 2 for the accented letter + 48
    // = 200. With 199 letters before it the two-byte character would end at 201, so it is dropped
    // whole. A refusal without a text in "error" reports the entire reply.
    const std::vector<Case> cases = {
        {R"({"message":"welcome","status":"ok","n":1})", ""},
        {R"({"status":"OK"})", "QUIC auth failed: {\"status\":\"OK\"}"},
        {"status ok", "QUIC auth failed: status ok"},
        {"\"ok\"" + std::string(4092, ' '), ""},                 // 4096 bytes
        {"\"ok\"" + std::string(4093, ' '), "Response too large"},  // 4097 bytes
        {"{\"status\":\"ok\"}\r", ""},                             // CR kept, harmless
        // A JSON object that refuses, whatever else it holds: its error text, bounded.
        {R"({"ok":false,"error":"invalid api key"})", "QUIC auth failed: invalid api key"},
        {R"({"status":"ok","error":"quota exceeded"})", "QUIC auth failed: quota exceeded"},
        {R"({"ok":false})", R"(QUIC auth failed: {"ok":false})"},
        {R"({"ok":false,"error":{"code":7}})", R"(QUIC auth failed: {"ok":false,"error":{"code":7}})"},
        {R"({"ok":false,"error":")" + std::string(150, 'x') + "\xc3\xa9" + std::string(300, 'y') + "\"}",
         "QUIC auth failed: " + std::string(150, 'x') + "\xc3\xa9" + std::string(48, 'y')},
        {R"({"ok":false,"error":")" + std::string(199, 'x') + "\xc3\xa9\"}",
         "QUIC auth failed: " + std::string(199, 'x')},  // no half character
        // Anything else keeps the quoted-ok rule.
        {R"({"ok":true})", ""},
        {R"([{"ok":false}])", ""},
        {R"({"ok":"no"})", ""},
    };
    for (const auto& c : cases) {
        // Shortened because some replies are over 4000 bytes long.
        SCOPED_TRACE(c.reply.substr(0, 40));
        auto sim = start_sim({"--rate", "100", "--auth-reply", c.reply});
        // A capture for this round alone lets first() and count() see no lines of earlier replies.
        // It is created before the client starts, so nothing is missed.
        LogCapture capture({log::quic_client_target});
        start_client(sim->quic_url());
        if (c.failure.empty()) {
            EXPECT_TRUE(capture.wait_for("L2 QUIC: authenticated and subscribed to TEST", 10s)) << capture.dump();
        } else {
            ASSERT_TRUE(capture.wait_for("L2 QUIC connection error for TEST: ", 10s)) << capture.dump();
            // Compares the full text, which also proves where a long error was cut.
            EXPECT_EQ(capture.first("L2 QUIC connection error for TEST: ")->text,
                      "L2 QUIC connection error for TEST: " + c.failure);
            EXPECT_EQ(capture.count("authenticated and subscribed"), 0u);
        }
        // The client is ended while its relay is still alive, and the handle is cleared for the
        // next reply.
        stop_.send(true);
        run_sync(task_.join());
        task_ = {};
    }
}

TEST_F(QuicClientTest, WrongApiKeyIsRefused) {
    auto sim = start_sim({"--rate", "100", "--api-key", "right"});
    start_client(sim->quic_url(), 200ms, std::string("wrong"));
    // Only the prefix is awaited, because what follows it comes from the relay's reply.
    ASSERT_TRUE(log_.wait_for("L2 QUIC connection error for TEST: QUIC auth failed: ", 10s)) << log_.dump();
    EXPECT_EQ(log_.count("wrong"), 0u);  // the key never reaches a log line
}

// The payload limit is 1,000,000 bytes inclusive. An empty frame and one of 1,000,001 bytes each
// cost only themselves: the connection stays up and the data goes on.
TEST_F(QuicClientTest, FrameLimitAndUndecodableFrames) {
    auto sim = start_sim({"--rate", "500", "--oversize-frame"});
    start_client(sim->quic_url());
    ASSERT_TRUE(log_.wait_for("QUIC reliable stream payload too large: 1000001 bytes", 15s)) << log_.dump();
    EXPECT_EQ(log_.first("QUIC reliable stream payload too large")->level, spdlog::level::warn);
    // Looked up without waiting, so it relies on the empty frame being handled before the
    // oversized one.
    const auto zero = log_.first("Failed to decode QUIC stream payload: ");
    ASSERT_TRUE(zero.has_value()) << log_.dump();
    EXPECT_EQ(zero->level, spdlog::level::debug);
    // The 1,000,000-byte frame carried seq 3: no gap before the stream goes on with seq 4.
    auto depth = take(rx_.depth, 200);
    EXPECT_EQ(depth.size(), 200u);
    EXPECT_TRUE(log_.wait_for("L2 QUIC", 100ms));
    // Had the frame of exactly 1,000,000 bytes been rejected, seq 3 would be missing and a gap
    // reported at seq 4.
    EXPECT_EQ(log_.count("seq gap"), 0u) << log_.dump();
    EXPECT_EQ(log_.count("connection error"), 0u) << log_.dump();
    EXPECT_TRUE(sim->log_text().find("frames of 0, 1000000 (seq 3) and 1000001 bytes") != std::string::npos);
}

TEST_F(QuicClientTest, UndecodableDatagramIsSkipped) {
    auto sim = start_sim({"--rate", "2000", "--garbage-every", "10"});
    start_client(sim->quic_url());
    ASSERT_TRUE(log_.wait_for("Failed to decode QUIC datagram: ", 10s)) << log_.dump();
    EXPECT_EQ(log_.first("Failed to decode QUIC datagram: ")->level, spdlog::level::debug);
    // Depth records keep arriving although undecodable datagrams are mixed in, so a bad datagram
    // is dropped without closing the connection.
    EXPECT_EQ(take(rx_.depth, 100).size(), 100u);
}

TEST_F(QuicClientTest, ShutdownWhileReadingClosesWithReasonShutdown) {
    auto sim = start_sim({"--rate", "1000"});
    start_client(sim->quic_url());
    // Makes sure the client is in the middle of reading when the stop comes, not still connecting.
    ASSERT_EQ(take(rx_.depth, 50).size(), 50u) << log_.dump();
    stop_.send(true);
    ASSERT_TRUE(task_ends_within(2s));
    EXPECT_EQ(log_.count("L2 QUIC: shutdown signal for TEST"), 1u);
    EXPECT_EQ(log_.count("L2 QUIC: clean disconnect for TEST"), 1u);
    EXPECT_EQ(log_.count("reconnecting"), 0u);
    // Checked in the relay's log, since only the other end can show that the close was really sent
    // with its code and reason, instead of the connection just falling silent.
    EXPECT_TRUE(sim->wait_log("closed by the client: application error 0 reason 'shutdown'", 5s))
        << sim->log_text().substr(0, 3000);
    // The channels close once the task has ended.
    std::optional<DepthUpdate> v;
    // Records queued before the stop are still handed out, and the channel reports closed only
    // after the last of them.
    while (rx_.depth.try_recv(v) == async::TryRecv::value) {
    }
    EXPECT_EQ(rx_.depth.try_recv(v), async::TryRecv::closed);
}

// The relay completes the handshake and keeps the connection alive but never answers the auth
// line: a stop must not wait for that reply.
TEST_F(QuicClientTest, ShutdownWhileTheAuthReplyIsAwaitedClosesAtOnce) {
    auto sim = start_sim({"--silent-auth"});
    start_client(sim->quic_url());
    ASSERT_TRUE(sim->wait_log("QUIC auth line left unanswered", 10s)) << sim->log_text().substr(0, 3000);
    std::this_thread::sleep_for(300ms);
    // Shows that the client is truly waiting for the reply. Without this check, a client that had
    // already given up would pass the rest of the test.
    EXPECT_FALSE(task_.finished());
    stop_.send(true);
    // The relay would never answer, so finishing within a second means the stop interrupted the
    // wait for the reply.
    ASSERT_TRUE(task_ends_within(1s)) << log_.dump();
    EXPECT_EQ(log_.count("L2 QUIC: shutdown signal for TEST"), 1u) << log_.dump();
    EXPECT_EQ(log_.count("L2 QUIC: clean disconnect for TEST"), 1u);
    EXPECT_EQ(log_.count("reconnecting"), 0u);
    EXPECT_EQ(log_.count("authenticated"), 0u);
    EXPECT_TRUE(sim->wait_log("closed by the client: application error 0 reason 'shutdown'", 5s))
        << sim->log_text().substr(0, 3000);
}

TEST_F(QuicClientTest, ShutdownDuringHandshakeEndsAtOnce) {
    // A UDP socket that never answers: the handshake waits.
    net::io_context io;
    // The socket stays open for the whole test without being read: packets sent to it are accepted
    // and ignored. A closed port would be answered with an ICMP error instead of silence.
    net::ip::udp::socket silent(io, net::ip::udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    start_client("quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(task_.finished());
    stop_.send(true);
    ASSERT_TRUE(task_ends_within(1s));
    EXPECT_EQ(log_.count("L2 QUIC: clean disconnect for TEST"), 1u) << log_.dump();
    EXPECT_EQ(log_.count("reconnecting"), 0u);
    EXPECT_EQ(log_.count("connected to"), 0u);
}

TEST_F(QuicClientTest, ShutdownDuringTheReconnectPauseEndsAtOnce) {
    auto [tx, rx] = async::make_watch(false);
    stop_ = std::move(tx);
    auto channels = make_feed_channels();
    rx_ = std::move(channels.receivers);
    // The program's own entry point, with its 3-second pause.
    task_ = async::spawn(pool_.get_executor(),
                         quic_client::subscribe("TEST", "quic://nowhere", std::nullopt, rx, std::move(channels.senders)));
    ASSERT_TRUE(log_.wait_for("L2 QUIC disconnected for TEST, reconnecting in 3s...", 5s)) << log_.dump();
    EXPECT_EQ(log_.first("L2 QUIC connection error for TEST:")->text,
              "L2 QUIC connection error for TEST: QUIC URL must include port: nowhere");
    stop_.send(true);
    // 500 ms is far below the 3-second pause, so the task can only end in time if the stop cuts
    // the pause short.
    ASSERT_TRUE(task_ends_within(500ms));
    EXPECT_EQ(log_.count("L2 QUIC connection error"), 1u);
}

TEST_F(QuicClientTest, ShutdownBeforeConnectIsLogged) {
    auto [tx, rx] = async::make_watch(false);
    stop_ = std::move(tx);
    // Sent before the task exists. The watch keeps its latest value, so a client that starts later
    // still finds the stop.
    stop_.send(true);
    auto channels = make_feed_channels();
    rx_ = std::move(channels.receivers);
    task_ = async::spawn(pool_.get_executor(),
                         quic_client::subscribe("TEST", "quic://127.0.0.1:9", std::nullopt, rx,
                                                std::move(channels.senders)));
    ASSERT_TRUE(task_ends_within(1s));
    EXPECT_EQ(log_.count("L2 QUIC task: shutdown before connect for TEST"), 1u);
}

TEST_F(QuicClientTest, DepthConsumerGoneIsACleanDisconnectThenReconnect) {
    auto sim = start_sim({"--rate", "2000"});
    start_client(sim->quic_url());
    ASSERT_EQ(take(rx_.depth, 20).size(), 20u) << log_.dump();
    // Closes the depth receiver alone; the trade and volume receivers stay open. One lost consumer
    // is enough to end the connection, but without a stop signal the client tries again.
    rx_.depth.close();
    ASSERT_TRUE(log_.wait_for("L2 QUIC: clean disconnect for TEST", 5s)) << log_.dump();
    EXPECT_TRUE(log_.wait_for("L2 QUIC disconnected for TEST, reconnecting in 3s...", 1s));
    // The next attempt connects, and ends the same way: its clear cannot be delivered.
    EXPECT_TRUE(log_.wait_for("L2 QUIC: connected to", 5s, 2)) << log_.dump();
    EXPECT_TRUE(log_.wait_for("L2 QUIC: clean disconnect for TEST", 5s, 2)) << log_.dump();
}

// A relay that sends no data but answers: the client's keep-alive PINGs are acknowledged, so
// the connection stays open past the silence limit (10 s) and the transport's idle timeout
// never comes near.
TEST_F(QuicClientTest, IdleRelayThatAnswersKeepAlivesKeepsTheConnection) {
    auto sim = start_sim({"--idle"});
    start_client(sim->quic_url());
    ASSERT_TRUE(log_.wait_for("L2 QUIC: authenticated and subscribed to TEST", 10s)) << log_.dump();
    // Two seconds longer than the silence limit, so a client that counted only data as a sign of
    // life would have given up by now.
    std::this_thread::sleep_for(12s);
    EXPECT_FALSE(log_.first("L2 QUIC silent for 10s for TEST")) << log_.dump();
    EXPECT_FALSE(log_.first("QUIC datagram read error: ")) << log_.dump();
    EXPECT_FALSE(log_.first("L2 QUIC disconnected for TEST")) << log_.dump();
}

// ---------------------------------------------------------------- the transport alone

TEST(QuicTransportTest, WrongApplicationProtocolFailsTheHandshake) {
    const auto certs = test::make_certs("quandrel-quic-alpn").string();
    RelaySim sim({"--log-level", "info", "--quic", "127.0.0.1:0", "--cert", certs + "/server.pem", "--key",
                    certs + "/server-key.pem"});
    net::io_context io;
    // The certificate and address match what the relay uses, so the application protocol is the
    // only thing left to fail the handshake.
    quic::ClientTls tls{"other-protocol", "127.0.0.1", certs + "/ca.pem"};
    auto client = quic::Client::start(io.get_executor(),
                                      net::ip::udp::endpoint(net::ip::make_address("127.0.0.1"), sim.quic_port()), tls,
                                      quic::TransportSettings{});
    ASSERT_TRUE(client.ok()) << client.error();
    auto& conn = client.value()->connection();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Runs the handlers in short slices on this thread and looks at the state in between. The
    // deadline keeps a handshake that neither fails nor completes from hanging the test.
    while (!conn.closed() && !conn.handshake_completed() && std::chrono::steady_clock::now() < deadline) {
        io.run_for(20ms);
    }
    EXPECT_TRUE(conn.closed());
    EXPECT_FALSE(conn.handshake_completed());
    EXPECT_FALSE(conn.error().empty());
    // Replacing the result gives up this test's reference to the client before its certificate
    // files are removed. conn came from that client and is not used after this point.
    client = Result<std::shared_ptr<quic::Client>>::failure("done");
    std::error_code ec;
    std::filesystem::remove_all(certs, ec);
}

// CPU time of the calling thread.
std::chrono::nanoseconds thread_cpu_time() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// While nothing is left to read, the packet reader waits for the socket to become readable
// again: whether the last read found the queue empty (after a burst of exactly one batch) or
// took the socket's error (ICMP port-unreachable when nobody listens). A reader that posts itself
// again instead keeps a core busy until the handshake gives up. The attempt itself goes on until
// the handshake timeout either way.
TEST(QuicTransportTest, ReaderIdlesWhileNothingIsLeftToRead) {
    struct Case {
        const char* name;
        bool peer_listens;     // false: the port is closed, every packet is refused
        std::size_t datagrams;  // sent by the (silent) peer once the client's first packet came
    };
    // With a batch of 32, the second case fills one batch exactly, so the reader must ask again
    // and finds the queue empty. 65 = 2 * 32 + 1 ends on a partly filled batch instead.
    const std::vector<Case> cases = {
        {"nobody listens", false, 0},
        {"a burst of exactly one batch", true, 32},
        {"a burst of two batches and one", true, 65},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::io_context io;
        net::ip::udp::socket peer(io, net::ip::udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        const auto remote = peer.local_endpoint();
        // Binding first and then closing yields a port that was free a moment ago, so packets to
        // it are refused.
        if (!c.peer_listens) peer.close();
        quic::TransportSettings settings;
        settings.handshake_timeout = 3s;
        const quic::ClientTls tls{"velmora-l2", "127.0.0.1", ""};
        auto client = quic::Client::start(io.get_executor(), remote, tls, settings);
        ASSERT_TRUE(client.ok()) << client.error();
        if (c.peer_listens) {
            // The first Initial packet is sent by start(); undecodable answers from the address
            // the client connected to are dropped by the connection, which stays open.
            std::array<std::uint8_t, 1500> buf;
            net::ip::udp::endpoint from;
            // Can block without running io, because the client's first packet is already on its
            // way. It also fills in from, the client's address, which the answers need.
            ASSERT_GT(peer.receive_from(net::buffer(buf), from), 0u);
            const std::array<std::uint8_t, 40> junk{0x40, 0x11, 0x22, 0x33};
            // The whole burst is sent before io runs, so the reader finds it waiting in the socket
            // and does not take the datagrams one by one.
            for (std::size_t i = 0; i < c.datagrams; ++i) peer.send_to(net::buffer(junk), from);
        }
        auto& conn = client.value()->connection();
        const auto started = std::chrono::steady_clock::now();
        // The thread's own clock is the right measure here, because run_for executes the client's
        // handlers on this very thread.
        const auto cpu0 = thread_cpu_time();
        // Five times the handshake timeout: a timeout that never fires fails the checks below and
        // does not hang the test.
        const auto deadline = started + 15s;
        while (!conn.closed() && std::chrono::steady_clock::now() < deadline) io.run_for(100ms);
        const auto cpu = thread_cpu_time() - cpu0;
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(conn.closed());
        EXPECT_EQ(conn.error(), "handshake timed out");
        // Refused or undecodable packets must not end the attempt early. The bound leaves half a
        // second of slack below the 3-second timeout.
        EXPECT_GE(elapsed, 2500ms);
        // Idle: a few milliseconds. Spinning: most of the three seconds.
        EXPECT_LT(cpu, 500ms) << std::chrono::duration<double>(cpu).count() << " s of CPU in "
                              << std::chrono::duration<double>(elapsed).count() << " s";
    }
}

}  // namespace
}  // namespace quandrel
