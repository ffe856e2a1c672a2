/*
 * Runs the page's commands through a real Dispatcher and checks the text each call resolves or
 * rejects with. start() launches a call on the thread pool and hands back a future; ok() and
 * error() wait for it and return its text, failing the test when the call went the other way. What
 * a command changed is then read back through get_state or get_settings, from the recording
 * handle, or straight from the shared state_. Several tests replace state_ before their first
 * call, to model another command line or a program that is not ready yet.
 */
#include "commands.hpp"

#include "recording_handle.hpp"
#include "session_support.hpp"
#include "startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

namespace quandrel::app {
namespace {

using test::CommandOutcome;

// The page's commands run headless: the same dispatcher, a recording handle instead of the
// window, and the state the setup hook would create.
class CommandsTest : public ::testing::Test {
protected:
    // Returns at once, so a test can observe a call that is still waiting; ok() and error() block
    // on this future.
    std::future<CommandOutcome> start(const std::string& name, const std::string& args = "{}") {
        return test::start_command(pool_, dispatcher_, handle_, state_, name, args);
    }
    // Uses EXPECT because gtest's fatal assertions need a void function. A rejected call yields an
    // empty string, so the caller's comparison fails too instead of matching against the error
    // text.
    std::string ok(const std::string& name, const std::string& args = "{}") {
        auto r = start(name, args).get();
        EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.text;
        return r.ok ? r.text : std::string();
    }
    // The mirror of ok(): a call that unexpectedly resolves gives an empty string.
    std::string error(const std::string& name, const std::string& args = "{}") {
        auto r = start(name, args).get();
        EXPECT_FALSE(r.ok) << name << " " << args << " resolved with " << r.text;
        return r.ok ? std::string() : r.text;
    }

    // Declared before the handle, which takes its executor; members are destroyed in reverse
    // order, so the pool outlives the handle.
    boost::asio::thread_pool pool_{2};
    RecordingHandle handle_{pool_.get_executor()};
    Dispatcher dispatcher_{page_commands()};
    // Built with nothing saved and the default arguments, so the start values do not depend on a
    // settings file.
    std::shared_ptr<AppState> state_ =
        make_app_state(AppSettings::merge({}, config::Args::defaults()), config::Args::defaults());
};

TEST_F(CommandsTest, StartValues) {
    // Comparing the whole text pins the member order and the nulls as well as the values.
    EXPECT_EQ(ok("get_state"),
              R"({"symbol":null,"connected":false,"depth":15,"ibkr_rows":10,"company_info":null,)"
              R"("stats_visible":true,"always_on_top":false,"luld_enabled":false,)"
              R"("recording":false,"recording_file":null,"recording_error":null,"feed_health":null})");
    EXPECT_EQ(ok("get_settings"),
              R"({"remote":"ws://127.0.0.1:30083/api/ws/l2","api_key":"",)"
              R"("luld_ws_url":"ws://127.0.0.1:30083/api/ws/luld"})");
    EXPECT_TRUE(handle_.events().empty());
}

TEST_F(CommandsTest, CommandLineDepthIsNotClampedAtStart) {
    auto args = config::Args::defaults();
    // 5 lies under the floor of 10 that set_depth applies, so reading 5 back shows that start
    // values do not pass through that floor.
    args.depth = 5;
    args.ibkr_rows = 20;
    args.api_key = "k";
    state_ = make_app_state(AppSettings::merge({}, args), args);
    EXPECT_NE(ok("get_state").find(R"("depth":5,"ibkr_rows":20,)"), std::string::npos);
    EXPECT_NE(ok("get_settings").find(R"("api_key":"k")"), std::string::npos);
}

TEST_F(CommandsTest, SetDepthStoresAtLeastTenAndRequestsARefresh) {
    // The comma that ends each expected fragment closes the number, so "depth":10, cannot match a
    // depth of 100. The last value is the largest unsigned 64-bit integer and must come back digit
    // for digit, which a detour through a double or a signed type would spoil.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"depth":0})", R"("depth":10,)"},
        {R"({"depth":3})", R"("depth":10,)"},
        {R"({"depth":50})", R"("depth":50,)"},
        {R"({"depth":18446744073709551615})", R"("depth":18446744073709551615,)"},
    };
    for (const auto& [args, want] : cases) {
        // The previous round left this flag true; without the reset, the check below would pass
        // even if set_depth no longer raised it.
        state_->refresh_requested = false;
        EXPECT_EQ(ok("set_depth", args), "null");
        EXPECT_TRUE(state_->refresh_requested.load()) << args;
        EXPECT_NE(ok("get_state").find(want), std::string::npos) << args;
    }
}

TEST_F(CommandsTest, FlagsAreStoredAndReported) {
    EXPECT_EQ(ok("set_stats_visible", R"({"visible":false})"), "null");
    EXPECT_EQ(ok("set_always_on_top", R"({"enabled":true})"), "null");
    // The handle shows that the window operation ran; get_state below shows that the flag was
    // stored as well.
    EXPECT_TRUE(handle_.always_on_top());
    EXPECT_NE(ok("get_state").find(R"("stats_visible":false,"always_on_top":true,)"),
              std::string::npos);
}

TEST_F(CommandsTest, RefusedWindowOperationsRejectWithTheShellsText) {
    // From here the handle refuses window operations with this text, and the page must receive it
    // unchanged.
    handle_.fail_window_operations("the window manager said no");
    EXPECT_EQ(error("set_always_on_top", R"({"enabled":true})"), "the window manager said no");
    // The flag keeps the new value.
    EXPECT_NE(ok("get_state").find(R"("always_on_top":true,)"), std::string::npos);
    EXPECT_EQ(error("close_window"), "the window manager said no");
    // A refused close leaves the window open.
    EXPECT_TRUE(handle_.window_open());
}

TEST_F(CommandsTest, CloseWindowClosesTheCallingWindowOnce) {
    EXPECT_EQ(ok("close_window"), "null");
    EXPECT_FALSE(handle_.window_open());
    EXPECT_EQ(error("close_window"), "window not found: main");
}

TEST_F(CommandsTest, BadArgumentsAreRejectedBeforeTheCommandRuns) {
    struct Case {
        const char* name;
        const char* args;
        const char* want;
    };
    // The expected text may be a fragment, since the loop searches for it. Key names are
    // case-sensitive, so "Depth" counts as a missing depth, and nothing is converted: "12", true
    // and 12.5 are refused rather than turned into a number.
    const Case cases[] = {
        {"set_depth", "{}", "invalid arguments for command set_depth: missing required key depth"},
        {"set_depth", R"({"Depth":12})", "missing required key depth"},
        {"set_depth", R"({"depth":"12"})",
         "invalid arguments for command set_depth: key depth must be an unsigned integer, got \"12\""},
        {"set_depth", R"({"depth":-1})", "key depth must be an unsigned integer, got -1"},
        {"set_depth", R"({"depth":12.5})", "key depth must be an unsigned integer"},
        {"set_depth", R"({"depth":null})", "key depth must be an unsigned integer, got null"},
        {"set_depth", R"({"depth":true})", "key depth must be an unsigned integer, got true"},
        {"set_depth", "[12]", "invalid arguments for command set_depth: expected a JSON object"},
        {"set_depth", "{depth: 12}", "invalid arguments for command set_depth: not JSON"},
        {"set_stats_visible", R"({"visible":"false"})", "key visible must be a boolean"},
        {"set_stats_visible", R"({"visible":0})", "key visible must be a boolean"},
        {"set_always_on_top", "{}", "missing required key enabled"},
        {"connect_to_the_moon", "{}", "unknown command: connect_to_the_moon"},
    };
    for (const auto& c : cases) {
        const auto text = error(c.name, c.args);
        EXPECT_NE(text.find(c.want), std::string::npos) << c.name << " " << c.args << ": " << text;
    }
    // Nothing ran.
    EXPECT_EQ(ok("get_state"),
              R"({"symbol":null,"connected":false,"depth":15,"ibkr_rows":10,"company_info":null,)"
              R"("stats_visible":true,"always_on_top":false,"luld_enabled":false,)"
              R"("recording":false,"recording_file":null,"recording_error":null,"feed_health":null})");
    // set_depth raises this flag when it runs, so false here means that none of the refused calls
    // got as far as the command.
    EXPECT_FALSE(state_->refresh_requested.load());
    EXPECT_FALSE(handle_.always_on_top());
}

TEST_F(CommandsTest, ExtraArgumentsAreIgnoredAndNoArgumentsMeanAnEmptyObject) {
    EXPECT_EQ(ok("set_depth", R"({"depth":20,"symbol":"x"})"), "null");
    // 20 instead of the starting 15 shows that the extra key did not stop the first call from
    // taking effect.
    EXPECT_NE(ok("get_state", "").find(R"("depth":20,)"), std::string::npos);
}

TEST_F(CommandsTest, CommandsWaitForAMemberHeldByAnotherTask) {
    // get_state takes its seven members in order; one held elsewhere makes it wait, not fail.
    auto held = state_->company_info.try_lock();
    ASSERT_TRUE(held);
    **held = CompanyInfoPayload{"Long", "Ind", "Cat"};
    // Uses start() and not ok(): waiting for the result here would hang, because this same thread
    // holds the lock the command needs.
    auto pending = start("get_state");
    // A slow machine cannot break this check, since a late start of the command also looks like a
    // timeout.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Must come before get(), which would otherwise never return. The value was written while the
    // lock was held, so finding "Long" in the answer shows that the command read the member after
    // the release.
    held->unlock();
    EXPECT_NE(pending.get().text.find(R"("company_info":{"long_name":"Long")"),
              std::string::npos);
}

TEST_F(CommandsTest, GetStateCarriesTheLuldSwitch) {
    auto args = config::Args::defaults();
    args.luld_enabled = true;  // --luld-enabled
    state_ = make_app_state(AppSettings::merge({}, args), args);
    // Asks again on each call, so every check sees the current value; at() throws if the member is
    // absent instead of comparing a null.
    const auto luld = [&] { return nlohmann::json::parse(ok("get_state")).at("luld_enabled"); };
    EXPECT_EQ(luld(), true);
    // Not connected: the switch is only stored, and get_state follows it.
    EXPECT_EQ(ok("set_luld_enabled", R"({"enabled":false})"), "null");
    EXPECT_EQ(luld(), false);
    EXPECT_EQ(ok("set_luld_enabled", R"({"enabled":true})"), "null");
    EXPECT_EQ(luld(), true);
}

// save_settings refuses a URL the feed clients could never use, with the client's own rule text
// after the URL's name, and then changes nothing: no file, no settings in use, no reconnect.
TEST_F(CommandsTest, SaveSettingsRefusesUnusableUrlsAndSavesNothing) {
    // Puts HOME in a private directory before anything can be saved, so the check for the file
    // starts from an empty place.
    test::TempHome home;
    const auto settings_file = home.dir() / ".config/velmora/quandrel-gui.json";
    const std::string good_l2 = "wss://relay.test/api/ws/l2";
    const std::string good_luld = "wss://relay.test/api/ws/luld";
    struct Case {
        std::string remote;
        std::string luld;
        std::string quic;  // the QUIC URL in use (from the command line)
        std::string want;
    };
    // Most cases spoil one URL and keep the others good, so the name in the error shows which
    // check refused it. 65536 is one past the highest TCP port. The QUIC cases carry two good
    // WebSocket URLs, which shows that the checks go on after those pass.
    const Case cases[] = {
        {"wss//typo-host/api/ws/l2", good_luld, "", "L2 WebSocket URL: invalid URL: no scheme"},
        {"", good_luld, "", "L2 WebSocket URL: invalid URL: no scheme"},
        {"https://relay.test/api/ws/l2", good_luld, "",
         R"(L2 WebSocket URL: invalid URL: unsupported scheme "https")"},
        {"wss:///api/ws/l2", good_luld, "", "L2 WebSocket URL: invalid URL: empty host"},
        {"ws://relay.test:65536/l2", good_luld, "", "L2 WebSocket URL: invalid URL: bad port"},
        {"ws://relay.test:x/l2", good_luld, "", "L2 WebSocket URL: invalid URL: bad port"},
        {"ws://[::1/l2", good_luld, "", "L2 WebSocket URL: invalid URL: unclosed '['"},
        {"ws://user@relay.test/l2", good_luld, "",
         "L2 WebSocket URL: invalid URL: user information is not supported"},
        {good_l2, "relay.test/api/ws/luld", "", "LULD WebSocket URL: invalid URL: no scheme"},
        {good_l2, "ws://:30083/api/ws/luld", "", "LULD WebSocket URL: invalid URL: empty host"},
        // Both wrong: the first is named.
        {"x", "y", "", "L2 WebSocket URL: invalid URL: no scheme"},
        {good_l2, good_luld, "localhost:4433", "QUIC URL: QUIC URL must start with quic://"},
        {good_l2, good_luld, "quic://localhost", "QUIC URL: QUIC URL must include port: localhost"},
        {good_l2, good_luld, "quic://localhost:70000",
         "QUIC URL: Invalid port '70000': number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote + " | " + c.luld + " | " + c.quic);
        auto args = config::Args::defaults();
        // save_settings takes no QUIC URL, so a bad one can only come from the settings already in
        // use.
        args.quic_url = c.quic;
        args.api_key = "old-key";
        state_ = make_app_state(AppSettings::merge({}, args), args);
        // A running session would be restarted by a save that succeeds.
        **state_->symbol.try_lock() = "ABAT";
        **state_->connected.try_lock() = true;
        // This snapshot holds "old-key" while the save sends "new-key", so an unchanged text also
        // proves that a good field was not stored next to a refused one.
        const std::string before = ok("get_settings");

        const nlohmann::json save = {{"remote", c.remote}, {"apiKey", "new-key"}, {"luldWsUrl", c.luld}};
        EXPECT_EQ(error("save_settings", save.dump()), c.want);
        EXPECT_EQ(ok("get_settings"), before);
        EXPECT_FALSE(std::filesystem::exists(settings_file));
        EXPECT_TRUE(handle_.events().empty()) << "a refused save restarted the session";
    }
}

TEST_F(CommandsTest, SaveSettingsTakesEveryUrlTheClientsCanUse) {
    test::TempHome home;
    const auto settings_file = home.dir() / ".config/velmora/quandrel-gui.json";
    // Less common forms that must pass: an upper-case scheme, a bracketed IPv6 host with query and
    // fragment, and a URL with no path.
    const std::pair<std::string, std::string> good[] = {
        {"WSS://relay.test/api/ws/l2", "ws://127.0.0.1:30083/api/ws/luld"},
        {"ws://[::1]:9/l2?x=1#top", "wss://relay.test"},
    };
    for (const auto& [remote, luld] : good) {
        SCOPED_TRACE(remote);
        // Removes the previous round's file, so what load() returns below was written in this
        // round.
        std::filesystem::remove(settings_file);
        const nlohmann::json save = {{"remote", remote}, {"apiKey", ""}, {"luldWsUrl", luld}};
        EXPECT_EQ(ok("save_settings", save.dump()), "null");
        const auto saved = SavedSettings::load();
        // The URL is stored as typed; the upper-case WSS is not normalised.
        EXPECT_EQ(saved.remote, remote);
        EXPECT_EQ(saved.luld_ws_url, luld);
        // The page sends no QUIC URL, yet the file gets the one in use.
        EXPECT_EQ(saved.quic_url, config::Args::defaults().quic_url);
    }
}

TEST_F(CommandsTest, NoStateYetIsAnErrorNotACrash) {
    // An empty pointer stands for a start that has not yet created the state; the command must
    // answer with a text instead of dereferencing it.
    state_.reset();
    EXPECT_EQ(error("get_state"), "the application is still starting");
}

}  // namespace
}  // namespace quandrel::app
