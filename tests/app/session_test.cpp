/*
 * Checks what the page is told, and what the shared state holds, when a session starts, switches
 * symbol, changes settings, is refused or ends. A test first builds its state with use_settings,
 * then sends commands through call or ok, which block until the command returns. The feed goes on
 * in the background on the pool, so its effects are polled with wait_until. Events are kept in
 * order of arrival, and the last connection-status event marks where the newest session begins.
 * State members are read as copies taken under their own async locks.
 */
#include "session.hpp"

#include "commands.hpp"
#include "scripted_relay.hpp"
#include "session_support.hpp"
#include "startup.hpp"
#include "url.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace quandrel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::wait_until;

// Sessions driven through the page's dispatcher against a relay on loopback, with a recording
// handle in place of the window and every log line captured.
class SessionTest : public ::testing::Test {
protected:
    // Disconnects before it reads the log, so the lines written while the session ends are
    // searched too. Tests that have already disconnected are fine, since the command also succeeds
    // without a session.
    ~SessionTest() override {
        (void)call("disconnect");
        for (const auto& line : logs_.lines()) {
            for (const auto& secret : secrets_) {
                EXPECT_EQ(line.find(secret), std::string::npos) << "a log line shows the key: " << line;
            }
        }
    }

    // Merges the arguments into empty saved settings instead of loading the file, so the settings
    // of the machine running the test have no influence. state_ is empty until this runs, so it
    // comes before the first command.
    void use_settings(const std::string& remote, std::optional<std::string> key = std::nullopt,
                      const std::string& luld_url = "ws://127.0.0.1:9/api/ws/luld") {
        auto args = config::Args::defaults();
        args.remote = remote;
        args.api_key = std::move(key);
        args.luld_ws_url = luld_url;
        state_ = make_app_state(AppSettings::merge({}, args), args);
    }
    // Keys that no log line may show, in every form they travel in.
    void keep_secret(const std::string& key) {
        // Only records the two forms; the search happens in the destructor and so covers the whole
        // test, including lines logged before this call.
        secrets_.push_back(key);
        secrets_.push_back(percent_encode_query_value(key));
    }

    CommandResult call(const std::string& name, const std::string& args = "{}") {
        return test::call_command(pool_, dispatcher_, handle_, state_, name, args);
    }
    // A failed command is recorded without stopping the test and gives an empty string, which
    // json::parse then rejects by throwing.
    std::string ok(const std::string& name, const std::string& args = "{}") {
        auto r = call(name, args);
        EXPECT_TRUE(r.ok()) << name << " " << args << ": " << r.error();
        return r ? r.value() : std::string();
    }
    template <typename T>
    T read(async::Mutex<T>& member) {
        // The optional spares T a default constructor. When T is itself an optional, as with the
        // task members, out still holds a value after the assignment, even if that value is an
        // empty optional.
        std::optional<T> out;
        boost::asio::co_spawn(pool_, [&]() -> boost::asio::awaitable<void> {
            auto g = co_await member.lock();
            out = *g;
        }, boost::asio::use_future).get();
        return *out;
    }
    std::uint64_t book_count() { return test::book_update_count(pool_, state_); }
    // `from` counts events of every kind, not depth updates, so an index from last_status_index()
    // can be passed directly to get the updates of the newest session.
    std::vector<json> depth_updates(std::size_t from = 0) const {
        std::vector<json> out;
        const auto events = handle_.events();
        for (std::size_t i = from; i < events.size(); ++i) {
            if (events[i].name == events::depth_update) out.push_back(json::parse(events[i].payload_json));
        }
        return out;
    }
    // The index of the last "connection-status" event, or the number of events when none.
    std::size_t last_status_index() const {
        const auto events = handle_.events();
        // The test comes before the decrement, so the unsigned index runs from size - 1 down to 0
        // and stops without wrapping.
        for (std::size_t i = events.size(); i-- > 0;) {
            if (events[i].name == events::connection_status) return i;
        }
        return events.size();
    }

    test::LogCapture logs_;
    boost::asio::thread_pool pool_{2};
    // Takes its executor from pool_, which therefore has to be declared above it.
    test::TimedHandle handle_{pool_.get_executor()};
    Dispatcher dispatcher_{page_commands()};
    std::shared_ptr<AppState> state_;
    std::vector<std::string> secrets_;
};

TEST_F(SessionTest, ConnectReportsFirstThenEmitsThrottledUpdatesThatShowEveryChange) {
    // 3000 envelopes in 0.6 s, then the relay closes; the client waits 5 s before reconnecting.
    test::RelaySim sim({"--rate", "5000", "--count", "3000"});
    use_settings(sim.l2_url());
    // The spaces and lower case are deliberate: the title and the status event below must show the
    // symbol trimmed and in capitals.
    EXPECT_EQ(ok("connect", R"({"symbol":"  abat ","depth":20})"), "null");
    EXPECT_EQ(handle_.title(), "ABAT \u2014 velmoraL2");

    ASSERT_TRUE(wait_until([&] { return logs_.contains("L2 WS disconnected for ABAT"); }))
        << "the relay's stream did not end";
    // The book stops changing once the stream has ended, so its count is a fixed target. The last
    // throttled update may still be on its way, hence the second wait.
    ASSERT_TRUE(wait_until([&] {
        const auto u = depth_updates();
        return !u.empty() && u.back()["update_count"] == book_count();
    })) << "the last update shows every change";

    const auto events = handle_.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].name, events::connection_status);
    EXPECT_EQ(events[0].payload_json, R"({"connected":true,"symbol":"ABAT","ibkr_rows":10})");
    EXPECT_EQ(handle_.count(events::company_info), 1u);

    // Both lists filter the same events in the same order, and the stream is quiet by now, so
    // index i means the same update in each.
    const auto timed = handle_.named(events::depth_update);
    const auto updates = depth_updates();
    ASSERT_GE(updates.size(), 3u);
    for (std::size_t i = 0; i < updates.size(); ++i) {
        EXPECT_LE(updates[i]["bids"].size(), 20u);
        EXPECT_LE(updates[i]["asks"].size(), 20u);
        EXPECT_TRUE(updates[i]["pressure"].is_number());
        if (i == 0) continue;
        // A strictly rising count means that no update was sent without a change in the book. With
        // gaps of at least 80 ms, a stream of 0.6 s has room for seven gaps, so about eight
        // updates stand for 3000 envelopes.
        EXPECT_GT(updates[i]["update_count"], updates[i - 1]["update_count"]) << i;
        EXPECT_GE(timed[i].at - timed[i - 1].at, 80ms) << "updates " << i - 1 << " and " << i;
    }
    EXPECT_EQ(updates.back()["update_count"], book_count());

    // The relay is quiet now: no change, no update; a new depth gives exactly one.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(handle_.count(events::depth_update), updates.size());
    ok("set_depth", R"({"depth":10})");
    ASSERT_TRUE(wait_until([&] { return handle_.count(events::depth_update) == updates.size() + 1; }));
    std::this_thread::sleep_for(300ms);
    const auto after = depth_updates();
    ASSERT_EQ(after.size(), updates.size() + 1);
    // The book has not changed, so this one update repeats the previous count; only the number of
    // rows differs.
    EXPECT_EQ(after.back()["update_count"], updates.back()["update_count"]);
    EXPECT_LE(after.back()["bids"].size(), 10u);
    EXPECT_LE(after.back()["asks"].size(), 10u);
    // Empty sides would also pass the two upper limits, so at least one row is required.
    EXPECT_GT(after.back()["bids"].size() + after.back()["asks"].size(), 0u);
}

TEST_F(SessionTest, ConnectWhileConnectedEndsTheOldTasksAndStartsFresh) {
    test::RelaySim sim({"--rate", "5000"});
    use_settings(sim.l2_url());
    ok("connect", R"({"symbol":"ABAT","depth":15})");
    // Gives the first session clear marks: a count above 2000 and a company line. A book or line
    // carried over to the next symbol can then be recognised.
    ASSERT_TRUE(wait_until([&] {
        const auto u = depth_updates();
        return !u.empty() && u.back()["update_count"] > 2000 && handle_.count(events::company_info) > 0;
    }));
    std::vector<async::TaskHandle> old_tasks;
    for (auto* member : {&state_->depth_task, &state_->trades_task, &state_->rtvolume_task,
                         &state_->info_task}) {
        auto handle = read(*member);
        ASSERT_TRUE(handle.has_value());
        // The copied handles still refer to the old tasks after connect has put new ones into the
        // state.
        old_tasks.push_back(*handle);
    }
    const auto old_info = read(state_->company_info);

    ok("connect", R"({"symbol":"bbai","depth":15})");
    // Asked right after connect returns, without polling, so connect itself has to wait for the
    // old tasks to end.
    for (const auto& t : old_tasks) EXPECT_TRUE(t.finished());
    const std::size_t start = last_status_index();
    EXPECT_EQ(handle_.events()[start].payload_json, R"({"connected":true,"symbol":"BBAI","ibkr_rows":10})");
    // Cleared at the start; the new relay's line may already have arrived, the old one never stays.
    EXPECT_NE(read(state_->company_info), old_info) << "the old symbol's company line survived the switch";

    ASSERT_TRUE(wait_until([&] {
        return !depth_updates(start).empty() && read(state_->company_info).has_value();
    }));
    // A book kept from the first symbol would start above 2000, so a lower first count shows that
    // it was replaced.
    EXPECT_LT(depth_updates(start).front()["update_count"], 2000) << "a fresh book";
    EXPECT_NE(read(state_->company_info), old_info);
    EXPECT_EQ(handle_.title(), "BBAI \u2014 velmoraL2");
    const auto state = json::parse(ok("get_state"));
    EXPECT_EQ(state["symbol"], "BBAI");
    EXPECT_EQ(state["connected"], true);
}

TEST_F(SessionTest, SaveSettingsWhileConnectedReconnectsWithTheNewUrlAndKey) {
    // save_settings writes below HOME, so this must exist before the command runs and until the
    // file has been read back.
    test::TempHome home;
    // Each of these characters would break a query string if sent raw: & starts a new parameter
    // and # cuts the URL off, for example.
    const std::string key = "k&y =+%/?#";
    keep_secret(key);
    // Held by pointer so that it can be stopped in the middle of the test.
    auto first = std::make_unique<test::RelaySim>(std::vector<std::string>{"--rate", "1000"});
    test::RelaySim keyed({"--rate", "1000", "--api-key", key});
    use_settings(first->l2_url());
    ok("connect", R"({"symbol":"ABAT","depth":15})");
    ASSERT_TRUE(wait_until([&] { return handle_.count(events::depth_update) > 0; }));

    // The command takes camelCase names, while the saved file and get_settings use api_key.
    json args = {{"remote", keyed.l2_url()}, {"apiKey", key}, {"luldWsUrl", "ws://127.0.0.1:9/luld"}};
    EXPECT_EQ(ok("save_settings", args.dump()), "null");
    first.reset();  // from now on only the keyed relay can serve the session

    const std::size_t start = last_status_index();
    EXPECT_EQ(handle_.events()[start].payload_json, R"({"connected":true,"symbol":"ABAT","ibkr_rows":10})");
    ASSERT_TRUE(wait_until([&] { return depth_updates(start).size() >= 2; }))
        << "the keyed relay accepted the percent-encoded key";

    std::ifstream file(home.dir() / ".config/velmora/quandrel-gui.json");
    std::stringstream text;
    text << file.rdbuf();
    const auto saved = json::parse(text.str());
    EXPECT_EQ(saved["remote"], keyed.l2_url());
    EXPECT_EQ(saved["api_key"], key);
    EXPECT_EQ(saved["protocol"], "ws");
    EXPECT_EQ(json::parse(ok("get_settings"))["api_key"], key);
}

TEST_F(SessionTest, WrongKeyIsMaskedInTheClientsWarning) {
    test::RelaySim keyed({"--api-key", "right"});
    const std::string wrong = "wrong key&=";
    keep_secret(wrong);
    use_settings(keyed.l2_url(), wrong);
    ok("connect", R"({"symbol":"ABAT","depth":15})");
    // The refusal does not fail the connect command, which has already returned; it appears only
    // as a warning from the client.
    ASSERT_TRUE(wait_until([&] { return logs_.contains("L2 WS connect failed"); }));
    EXPECT_TRUE(logs_.contains("api_key=***"));
    EXPECT_EQ(handle_.count(events::depth_update), 0u);
}

TEST_F(SessionTest, DisconnectStopsTheSessionAndTheLuldFeed) {
    test::RelaySim sim({"--rate", "1000"});
    use_settings(sim.l2_url(), std::nullopt, sim.luld_url());
    ok("set_luld_enabled", R"({"enabled":true})");
    EXPECT_FALSE(read(state_->luld_task).has_value()) << "disconnected: only the flag is stored";
    ok("connect", R"({"symbol":"ABAT","depth":15})");
    // Waits for a volume above zero, so that the zero expected after disconnect proves a reset and
    // not a value that was never set.
    ASSERT_TRUE(wait_until([&] {
        return handle_.count(events::depth_update) > 0 && handle_.count(events::luld_update) > 0 &&
               read(state_->total_volume) > 0;
    }));
    EXPECT_EQ(handle_.named(events::luld_connection_status).front().payload_json, R"({"connected":true})");

    EXPECT_EQ(ok("disconnect"), "null");
    const auto events = handle_.events();
    // The status must be the very last event: an update sent by a task that was still running
    // would come after it.
    EXPECT_EQ(events.back().name, events::connection_status);
    EXPECT_EQ(events.back().payload_json, R"({"connected":false,"symbol":"ABAT","ibkr_rows":10})");
    EXPECT_EQ(handle_.title(), "velmoraL2");
    EXPECT_FALSE(read(state_->connected));
    EXPECT_EQ(read(state_->total_volume), 0.0);
    EXPECT_EQ(read(state_->vwap), 0.0);
    for (auto* member : {&state_->depth_task, &state_->trades_task, &state_->rtvolume_task,
                         &state_->info_task, &state_->luld_task}) {
        // Covers the LULD task as well as the four session tasks; each slot must be emptied, not
        // just hold a finished task.
        EXPECT_FALSE(read(*member).has_value());
    }
    EXPECT_TRUE(logs_.contains("INFO quandrel_gui: LULD WS disconnected"));
    EXPECT_EQ(json::parse(ok("get_state"))["symbol"], "ABAT") << "the last symbol stays";

    // Both feeds were busy a moment ago, so 300 ms without a new event shows that their tasks are
    // gone.
    const auto count = handle_.events().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(handle_.events().size(), count) << "nothing runs any more";
}

TEST_F(SessionTest, DisconnectWithoutASessionStillReports) {
    use_settings("ws://127.0.0.1:9/api/ws/l2");
    EXPECT_EQ(ok("disconnect"), "null");
    ASSERT_EQ(handle_.events().size(), 1u);
    // The symbol is null because none was ever connected; after a real session the same event
    // names the last one.
    EXPECT_EQ(handle_.events()[0].payload_json, R"({"connected":false,"symbol":null,"ibkr_rows":10})");
    EXPECT_EQ(handle_.title(), "velmoraL2");
}

TEST_F(SessionTest, ConnectRejectsABlankSymbolAndChangesNothing) {
    use_settings("ws://127.0.0.1:9/api/ws/l2");
    // The JSON parser turns \t into a tab, so the symbol is whitespace only and trims to nothing.
    const auto r = call("connect", R"({"symbol":" \t ","depth":40})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Symbol cannot be empty");
    // The rejected call asked for 40. The depth is still 15, so the symbol is checked before
    // anything is stored.
    EXPECT_EQ(read(state_->depth), 15u);
    EXPECT_TRUE(handle_.events().empty());
}

TEST_F(SessionTest, AFeedClientThatEndsIsReportedByTheDepthForwarder) {
    test::RelaySim sim({"--rate", "2000"});
    use_settings(sim.l2_url());
    ok("connect", R"({"symbol":"ABAT","depth":15})");
    ASSERT_TRUE(wait_until([&] { return handle_.count(events::depth_update) > 0; }));
    // The trades consumer goes: the client ends at its next trade and releases every channel.
    boost::asio::co_spawn(pool_, [&]() -> boost::asio::awaitable<void> {
        // Cancels the task through the state's own handle. Joining it makes sure the consumer has
        // really gone before the test waits for the client to notice.
        auto trades = co_await state_->trades_task.lock();
        trades->value().cancel();
        co_await trades->value().join();
    }, boost::asio::use_future).get();

    // The status sent by connect is event 0, so an index above 0 means that a second one has
    // arrived. The upper limit excludes the value returned when there is none, which equals the
    // number of events.
    ASSERT_TRUE(wait_until([&] { return last_status_index() > 0 && last_status_index() < handle_.events().size(); }));
    EXPECT_EQ(handle_.events()[last_status_index()].payload_json,
              R"({"connected":false,"symbol":"ABAT","ibkr_rows":10})");
    // Read without another wait, so the flag has to be cleared before the status event goes out.
    EXPECT_FALSE(read(state_->connected));
    EXPECT_TRUE(logs_.contains("WS depth stream ended"));
}

}  // namespace
}  // namespace quandrel::app
