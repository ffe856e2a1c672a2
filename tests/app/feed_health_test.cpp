/*
 * Runs one session against a simulated relay and follows its feed health along two paths: the
 * events collected by the handle and the value answered by get_state. The collected events only
 * add up, so a step notes how many there are and then looks past that point for what it caused.
 * The steps build on one another and must run in this order. A test has to call use_relay before
 * anything else, because the state is empty until then and even the fixture's destructor sends a
 * command with it.
 */
#include "session.hpp"

#include "commands.hpp"
#include "session_support.hpp"
#include "startup.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>

// The session's "feed-health" events and get_state's `feed_health`, against the simulator: the
// first reading at once, "live" once subscribed, a reading a second while nothing changes,
// "stale" while the relay is stopped and "live" again when it resumes, the gaps it skipped, and
// nothing once the session is gone.

namespace quandrel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::wait_until;

class SessionFeedHealthTest : public ::testing::Test {
protected:
    // Ends the session even when a failed ASSERT has left the test early. The destructor's body
    // runs before the members go, so the pool, handle and state are still there for the call. Its
    // result is dropped because a test may have disconnected already.
    ~SessionFeedHealthTest() override { (void)call("disconnect"); }

    void use_relay(const std::string& remote) {
        auto args = config::Args::defaults();
        args.protocol = "ws";
        args.remote = remote;
        args.luld_ws_url = "ws://127.0.0.1:9/api/ws/luld";
        state_ = make_app_state(AppSettings::merge({}, args), args);
    }
    CommandResult call(const std::string& name, const std::string& args = "{}") {
        return test::call_command(pool_, dispatcher_, handle_, state_, name, args);
    }
    json feed_health_in_state() {
        const auto r = call("get_state");
        EXPECT_TRUE(r.ok());
        return json::parse(r.value())["feed_health"];
    }
    std::vector<json> readings() const {
        std::vector<json> out;
        for (const auto& e : handle_.named(events::feed_health)) out.push_back(json::parse(e.payload_json));
        return out;
    }
    // Searches everything from the given index on, not just the newest reading, so a state that
    // came and went between two polls is still found. An index at the end gives false until
    // something new arrives.
    bool reading_with(const std::string& state, std::size_t after) const {
        const auto all = readings();
        for (std::size_t i = after; i < all.size(); ++i) {
            if (all[i]["state"] == state) return true;
        }
        return false;
    }

    test::LogCapture logs_;
    boost::asio::thread_pool pool_{2};
    test::TimedHandle handle_{pool_.get_executor()};
    Dispatcher dispatcher_{page_commands()};
    std::shared_ptr<AppState> state_;
};

TEST_F(SessionFeedHealthTest, ReadingsFollowTheFeedWhileTheSessionLasts) {
    test::RelaySim sim({"--rate", "200", "--gap-every", "40"});
    use_relay(sim.l2_url());
    EXPECT_TRUE(feed_health_in_state().is_null()) << "no session yet";

    const auto connected = call("connect", R"({"symbol":"ABAT","depth":20})");
    ASSERT_TRUE(connected.ok()) << connected.error();
    ASSERT_TRUE(wait_until([&] { return !readings().empty(); }, 2000ms));
    // The earliest reading shows the connecting state even if the feed has gone live by now.
    const json first = readings().front();
    EXPECT_EQ(first["state"], "down") << "connecting: " << first;
    EXPECT_EQ(first["transport"], "ws");
    EXPECT_TRUE(first["since"].is_null());
    EXPECT_TRUE(first["age_ms"].is_null());
    EXPECT_EQ(first["reconnects"], 0);

    ASSERT_TRUE(wait_until([&] { return reading_with("live", 0); }, 5000ms));
    const json live = feed_health_in_state();
    ASSERT_TRUE(live.is_object());
    EXPECT_EQ(live["state"], "live");
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ASSERT_TRUE(live["since"].is_number_integer()) << live;
    // Checks that the time is in milliseconds since the system clock's epoch; a value in seconds
    // would miss by far. Ten seconds of slack covers the wait of up to five seconds above.
    EXPECT_NEAR(static_cast<double>(live["since"].get<std::int64_t>()), static_cast<double>(now_ms), 10000.0);
    EXPECT_TRUE(live["retry_ms"].is_null());

    // Nothing changes: one reading a second (a loaded machine may add a change or two).
    const std::size_t before = readings().size();
    std::this_thread::sleep_for(3500ms);
    const auto steady = readings();
    // At one reading a second, 3.5 seconds bring three or four; the limits leave room for a slow
    // machine. The subtraction cannot wrap, as the list never shrinks.
    EXPECT_GE(steady.size() - before, 2u);
    EXPECT_LE(steady.size() - before, 8u);
    int top_rate = 0;
    // Starts far above the limit checked below, so the test fails if no reading carries an age.
    // Taking the best rate and the least age keeps one slow reading from deciding the result.
    int least_age = 1 << 30;
    for (std::size_t i = before; i < steady.size(); ++i) {
        top_rate = std::max(top_rate, steady[i]["rate"].get<int>());
        if (steady[i]["age_ms"].is_number()) least_age = std::min(least_age, steady[i]["age_ms"].get<int>());
    }
    EXPECT_GT(top_rate, 0);
    EXPECT_LT(least_age, 1000);
    const json& busy = steady.back();
    EXPECT_GT(busy["gaps"].get<int>(), 0) << busy;
    EXPECT_EQ(busy["missed"], busy["gaps"]) << "the simulator skips one number at a time";

    // The relay stalls with the connection open, then resumes.
    const std::size_t stalled_at = readings().size();
    // SIGSTOP freezes the process but leaves its sockets open, so the feed falls silent without a
    // disconnect. The count is taken before the signal so that a quick stale reading is not
    // missed.
    sim.signal(SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return reading_with("stale", stalled_at); }, 8000ms));
    EXPECT_EQ(feed_health_in_state()["state"], "stale");
    // Taken before the relay resumes; without this mark the live readings from before the stall
    // would satisfy the wait.
    const std::size_t resumed_at = readings().size();
    sim.signal(SIGCONT);
    ASSERT_TRUE(wait_until([&] { return reading_with("live", resumed_at); }, 3000ms));
    // Recovery has to happen on the same connection: no reconnect is counted and the ten-second
    // silence is not logged. The wait for the stale reading is capped at eight seconds, below that
    // limit.
    EXPECT_EQ(feed_health_in_state()["reconnects"], 0);
    EXPECT_FALSE(logs_.contains("silent for 10s"));

    ASSERT_TRUE(call("disconnect").ok());
    EXPECT_TRUE(feed_health_in_state().is_null()) << "no session any more";
    const std::size_t ended_at = readings().size();
    // Longer than the one-second interval, so a timer left running would add a reading in this
    // time.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(readings().size(), ended_at) << "no readings without a session";
}

}  // namespace
}  // namespace quandrel::app
