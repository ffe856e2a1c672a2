/*
 * Exercises the LULD band feed at three levels: reading a band from JSON, deciding whether it
 * belongs to the session's symbol, and running the reconnecting task against a relay. A test calls
 * use_settings to build the state, then either sends page commands through the dispatcher or
 * launches the task directly with start. Results come back as events on handle_ and as lines in
 * logs_. The work runs on pool threads, so tests poll with wait_until for anything the relay has
 * to trigger. use_settings must come first, because state_ is null until then.
 */
#include "luld_feed.hpp"

#include "commands.hpp"
#include "scripted_relay.hpp"
#include "session_support.hpp"
#include "startup.hpp"
#include "url.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quandrel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::wait_until;

TEST(LuldUpdateTest, BandFieldsAreReadTolerantly) {
    // A member that is missing or of the wrong type falls back to its own default without spoiling
    // the others. The string "5" is not converted and gives 0.0, while the integer 4 is accepted
    // and written as 4.0. An array or a bare string gives a payload of defaults.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"symbol":"ABAT","limit_up":5.5,"limit_down":4.5,"indicator":"A"})",
         R"({"symbol":"ABAT","limit_up":5.5,"limit_down":4.5,"indicator":"A"})"},
        {R"({"symbol":"ZZZ","limit_down":4,"indicator":7})",
         R"({"symbol":"ZZZ","limit_up":0.0,"limit_down":4.0,"indicator":null})"},
        {R"({"symbol":1,"limit_up":"5","limit_down":null})",
         R"({"symbol":"","limit_up":0.0,"limit_down":0.0,"indicator":null})"},
        {R"([1,2])", R"({"symbol":"","limit_up":0.0,"limit_down":0.0,"indicator":null})"},
        {R"("text")", R"({"symbol":"","limit_up":0.0,"limit_down":0.0,"indicator":null})"},
    };
    for (const auto& [data, want] : cases) {
        EXPECT_EQ(to_json(luld_update_from(json::parse(data))), want) << data;
    }
}

// Only these bands reach the alerts: another symbol's band must never fire a LULD alert.
TEST(LuldUpdateTest, ABandIsTheSessionsWhenItNamesItsSymbolOrNone) {
    // Letter case does not matter, but the whole name must match: "ABATX" and "ABA" share a prefix
    // with "ABAT" and are still refused.
    const struct {
        const char* band;
        bool sessions;
    } cases[] = {
        {"ABAT", true}, {"abat", true}, {"", true}, {"ABATX", false}, {"ABA", false}, {"ZZZZ", false},
    };
    for (const auto& c : cases) {
        LuldUpdatePayload bands;
        bands.symbol = c.band;
        EXPECT_EQ(bands_of(bands, "ABAT"), c.sessions) << '"' << c.band << '"';
    }
}

// Member order matters here. logs_ comes first and so is destroyed last, after the pool has joined
// its threads, and handle_ must follow pool_ because it takes the pool's executor.
class LuldFeedTest : public ::testing::Test {
protected:
    // Both commands run before the log is scanned, so a task that a test left running has its last
    // lines checked too. Their results are dropped, since a test may have stopped everything
    // already.
    ~LuldFeedTest() override {
        (void)call("set_luld_enabled", R"({"enabled":false})");
        (void)call("disconnect");
        for (const auto& line : logs_.lines()) {
            // Tests with a key list it both raw and percent-encoded, as a URL in a log line could
            // carry either form. With no secrets listed the scan checks nothing.
            for (const auto& secret : secrets_) {
                EXPECT_EQ(line.find(secret), std::string::npos) << "a log line shows the key: " << line;
            }
        }
    }
    void use_settings(const std::string& luld_url, std::optional<std::string> key = std::nullopt) {
        auto args = config::Args::defaults();
        args.remote = "ws://127.0.0.1:9/api/ws/l2";
        args.luld_ws_url = luld_url;
        args.api_key = std::move(key);
        state_ = make_app_state(AppSettings::merge({}, args), args);
    }
    CommandResult call(const std::string& name, const std::string& args = "{}") {
        return test::call_command(pool_, dispatcher_, handle_, state_, name, args);
    }
    // Launches the task without a connect command, so the feed runs with no session around it.
    // get() waits only for the launching coroutine, not for a connection.
    void start(const std::string& symbol) {
        boost::asio::co_spawn(pool_, start_luld_task(handle_, state_, symbol), boost::asio::use_future).get();
    }
    bool task_running() {
        bool running = false;
        // The task sits behind an awaitable lock, so it has to be read from a coroutine. Capturing
        // by reference works because get() blocks until the write to running is done.
        boost::asio::co_spawn(pool_, [&]() -> boost::asio::awaitable<void> {
            auto task = co_await state_->luld_task.lock();
            running = task->has_value();
        }, boost::asio::use_future).get();
        return running;
    }
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& e : handle_.named(events::luld_connection_status)) out.push_back(e.payload_json);
        return out;
    }

    test::LogCapture logs_;
    boost::asio::thread_pool pool_{2};
    test::TimedHandle handle_{pool_.get_executor()};
    Dispatcher dispatcher_{page_commands()};
    std::shared_ptr<AppState> state_;
    std::vector<std::string> secrets_;
};

TEST_F(LuldFeedTest, BandsArriveAndSwitchingOffStopsTheTask) {
    test::RelaySim sim({"--rate", "2000"});
    use_settings(sim.luld_url());
    // Connected to a Level II relay that is not there: the session itself does not matter here.
    ASSERT_TRUE(call("set_luld_enabled", R"({"enabled":true})").ok());
    // The symbol goes in as lower case; the band and the log line below must both show "ABAT".
    ASSERT_TRUE(call("connect", R"({"symbol":"abat","depth":10})").ok());
    ASSERT_TRUE(wait_until([&] { return handle_.count(events::luld_update) > 0; }));
    // A band has already arrived, so the connected status must have come before it, and exactly
    // once. That is why no wait is needed here.
    EXPECT_EQ(statuses(), std::vector<std::string>{R"({"connected":true})"});
    const auto band = json::parse(handle_.named(events::luld_update).front().payload_json);
    EXPECT_EQ(band["symbol"], "ABAT");
    EXPECT_GT(band["limit_up"].get<double>(), band["limit_down"].get<double>());
    EXPECT_GT(band["limit_down"].get<double>(), 0.0);
    EXPECT_TRUE(band["indicator"].is_string());
    EXPECT_TRUE(logs_.contains("INFO quandrel_gui: LULD WS connected, subscribed to ABAT"));

    ASSERT_TRUE(call("set_luld_enabled", R"({"enabled":false})").ok());
    // No wait here: by the time the command returns, the task must be gone and the false status
    // sent.
    EXPECT_FALSE(task_running());
    EXPECT_EQ(statuses().back(), R"({"connected":false})");
    EXPECT_TRUE(logs_.contains("INFO quandrel_gui: LULD WS disconnected"));
    // The count is taken after the stop, and the pause gives a stray late band time to show up.
    const auto count = handle_.count(events::luld_update);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(handle_.count(events::luld_update), count);

    // On again while connected: a new task subscribes for the current symbol.
    ASSERT_TRUE(call("set_luld_enabled", R"({"enabled":true})").ok());
    EXPECT_TRUE(task_running());
    ASSERT_TRUE(wait_until([&] { return statuses().back() == R"({"connected":true})"; }));
    ASSERT_TRUE(wait_until([&] { return handle_.count(events::luld_update) > count; }));
}

TEST_F(LuldFeedTest, SwitchingOffWhileDisconnectedStillReportsFalse) {
    use_settings("ws://127.0.0.1:9/api/ws/luld");
    ASSERT_TRUE(call("set_luld_enabled", R"({"enabled":false})").ok());
    // The page gets its false status even though no connection was there to drop.
    EXPECT_EQ(statuses(), std::vector<std::string>{R"({"connected":false})"});
    ASSERT_TRUE(call("set_luld_enabled", R"({"enabled":true})").ok());
    EXPECT_FALSE(task_running()) << "not connected: only the flag is stored";
}

TEST_F(LuldFeedTest, ARelayThatClosesAfterSubscribingIsRejoinedEveryFiveSeconds) {
    // Each connection: the subscription, a Ping (answered by a pong), one band, then a close.
    test::ScriptedRelay relay([](test::ScriptedRelay& r, test::ScriptedRelay::Ws& ws,
                                 int) -> boost::asio::awaitable<void> {
        if (!co_await r.read(ws)) co_return;
        const std::string ping = R"({"type":"Ping"})";
        co_await test::ScriptedRelay::send_text(ws, ping);
        // Waiting for the pong before sending the band fixes the order of the texts that are
        // checked at the end.
        if (!co_await r.read(ws)) co_return;
        const std::string ignored = R"({"type":"luld","data":{"symbol":"X"}})";
        co_await test::ScriptedRelay::send_text(ws, ignored);
        // The band names a symbol other than the subscribed one and must still come out as an
        // event: the task forwards it unfiltered.
        const std::string band =
            R"({"type":"Luld","data":{"symbol":"OTHER","limit_up":5.25,"limit_down":4.75,"indicator":"B"}})";
        co_await test::ScriptedRelay::send_text(ws, band);
        co_await test::ScriptedRelay::close(ws);
    });
    // Each special character would break the query if sent raw: & becomes %26, = becomes %3D, the
    // space %20 and + %2B. The relay URL already has a query, so the key must be joined with & and
    // not with a second question mark.
    const std::string key = "a&b=c d+";
    secrets_ = {key, percent_encode_query_value(key)};
    use_settings(relay.url("/api/ws/luld?v=1"), key);
    start("ABAT");

    // Four statuses mean two full connections, true, false, true, false, with one 5 s pause
    // between them, which the 8 s limit has to cover.
    ASSERT_TRUE(wait_until([&] { return statuses().size() >= 4; }, 8000ms));
    const auto events = handle_.events();
    std::vector<test::TimedHandle::Event> seen;
    for (const auto& e : events) seen.push_back(e);
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen[0].payload_json, R"({"connected":true})");
    EXPECT_EQ(seen[1].name, events::luld_update);
    EXPECT_EQ(seen[1].payload_json, R"({"symbol":"OTHER","limit_up":5.25,"limit_down":4.75,"indicator":"B"})");
    EXPECT_EQ(seen[2].payload_json, R"({"connected":false})");
    EXPECT_EQ(seen[3].payload_json, R"({"connected":true})");
    // The gap runs from the first disconnect to the second connect. The lower bound allows a
    // little timer slack, the upper one the time to connect again.
    EXPECT_GE(seen[3].at - seen[2].at, 4900ms);
    EXPECT_LE(seen[3].at - seen[2].at, 6500ms);
    EXPECT_EQ(handle_.count(events::luld_update), 2u) << "the lower-case type is ignored";
    EXPECT_TRUE(logs_.contains("INFO quandrel_gui: LULD WS disconnected, reconnecting in 5s..."));

    const auto targets = relay.targets();
    ASSERT_GE(targets.size(), 2u);
    EXPECT_EQ(targets[0], "/api/ws/luld?v=1&api_key=a%26b%3Dc%20d%2B");
    const auto texts = relay.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], R"({"action":"subscribe","symbol":"ABAT"})");
    EXPECT_EQ(texts[1], R"({"action":"pong"})");
}

TEST_F(LuldFeedTest, AnUnreachableRelayIsRetriedWithTheKeyMaskedAndNoEvents) {
    test::RelaySim sim({"--refuse"});
    const std::string key = "s3cret&key";
    secrets_ = {key, percent_encode_query_value(key)};
    use_settings(sim.luld_url(), key);
    start("ABAT");
    ASSERT_TRUE(wait_until([&] { return logs_.contains("LULD WS connect failed"); }));
    const std::string want = "WARN quandrel_gui: LULD WS connect failed (ws://127.0.0.1:" +
                             std::to_string(sim.port()) + "/api/ws/luld?api_key=***): ";
    EXPECT_TRUE(logs_.contains(want)) << logs_.lines().front();
    std::this_thread::sleep_for(200ms);
    // A failed attempt is only logged. No false status is sent, because no true one came before
    // it.
    EXPECT_TRUE(handle_.events().empty());
    // Stopping during the 5 s pause ends the task at once.
    const auto before = test::Clock::now();
    boost::asio::co_spawn(pool_, stop_luld_task(state_), boost::asio::use_future).get();
    EXPECT_LT(test::Clock::now() - before, 1s);
    EXPECT_FALSE(task_running());
}

}  // namespace
}  // namespace quandrel::app
