// Every page command fed what a broken or hostile page could send: missing arguments, arguments
// of the wrong JSON type, text that is not a JSON object, very long strings, markup, control
// characters, NUL and invalid UTF-8. Each call either is rejected with the dispatcher's text or
// gives a safe result, and nothing crashes.
#include "commands.hpp"
#include "session_support.hpp"
#include "startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>

namespace quandrel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::wait_until;

const std::set<std::string> all_commands = {
    "get_state", "get_settings", "set_depth", "set_stats_visible", "set_always_on_top",
    "close_window", "connect", "disconnect", "set_luld_enabled", "save_settings", "set_recording",
    "get_display", "save_display", "set_flow", "get_alerts", "save_alerts", "set_chart", "set_totals",
    "get_chart_history"};

// A loopback TCP port nothing listens on.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class CommandInputTest : public ::testing::Test {
protected:
    CommandInputTest() {
        auto args = config::Args::defaults();
        const std::string base = "ws://127.0.0.1:" + std::to_string(closed_port());
        args.remote = base + "/api/ws/l2";
        args.luld_ws_url = base + "/api/ws/luld";
        state_ = make_app_state(AppSettings::merge({}, args), args);
    }
    ~CommandInputTest() override {
        (void)call("disconnect");
    }

    CommandResult call(const std::string& name, const std::string& args = "{}") {
        return test::call_command(pool_, dispatcher_, handle_, state_, name, args);
    }

    // The number of "L2 WS disconnected for" lines so far.
    std::size_t failures() const {
        const auto lines = logs_.lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("L2 WS disconnected for") != std::string::npos;
        }));
    }

    test::TempHome home_;
    test::LogCapture logs_;
    boost::asio::thread_pool pool_{2};
    RecordingHandle handle_{pool_.get_executor()};
    Dispatcher dispatcher_{page_commands()};
    std::shared_ptr<AppState> state_;
};

// A value of every JSON type but the one `t` takes.
std::vector<json> wrong_values(ArgType t) {
    std::vector<json> all = {nullptr,   true,         json(-1),        json(1.5),
                             json(1e300), json("10"), json::array({1}), json::object({{"a", 1}})};
    std::vector<json> out;
    for (auto& v : all) {
        const bool fits = (t == ArgType::string && v.is_string()) ||
                          (t == ArgType::boolean && v.is_boolean()) ||
                          (t == ArgType::unsigned_integer && v.is_number_unsigned()) ||
                          t == ArgType::any;  // the command judges it
        if (!fits) out.push_back(v);
    }
    return out;
}

// A valid value of type `t`.
json valid_value(ArgType t) {
    switch (t) {
        case ArgType::string: return "abat";
        case ArgType::boolean: return false;
        case ArgType::unsigned_integer: return 10;
        case ArgType::any: return 0;
    }
    return nullptr;
}

TEST_F(CommandInputTest, ArgumentsThatDoNotFitTheSchemaAreRejectedWithoutRunningAnything) {
    const auto table = page_commands();
    std::set<std::string> names;
    for (const auto& c : table) names.insert(c.name);
    ASSERT_EQ(names, all_commands);

    const std::string not_objects[] = {"[]", "null", "\"text\"", "42", "not json", "{",
                                       "{\"symbol\":\"\xff\xfe\"}"};
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const std::string prefix = "invalid arguments for command " + c.name + ": ";
        for (const auto& text : not_objects) {
            const auto r = call(c.name, text);
            ASSERT_FALSE(r.ok()) << json(text).dump(-1, ' ', false, json::error_handler_t::replace);
            EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
        }
        json full = json::object();
        for (const auto& a : c.args) full[a.name] = valid_value(a.type);
        for (const auto& a : c.args) {
            json missing = full;
            missing.erase(a.name);
            const auto r = call(c.name, missing.dump());
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), prefix + "missing required key " + a.name);
            for (const auto& v : wrong_values(a.type)) {
                json wrong = full;
                wrong[a.name] = v;
                const auto w = call(c.name, wrong.dump());
                ASSERT_FALSE(w.ok()) << wrong.dump();
                EXPECT_EQ(w.error().rfind(prefix + "key " + a.name + " must be ", 0), 0u) << w.error();
            }
        }
    }
    // Nothing ran: no event, the window untouched, no session, no settings file.
    EXPECT_TRUE(handle_.events().empty());
    EXPECT_TRUE(handle_.window_open());
    EXPECT_FALSE(handle_.always_on_top());
    EXPECT_FALSE(std::filesystem::exists(home_.dir() / ".config"));
    const auto state = call("get_state");
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(json::parse(state.value())["connected"], false);

    const auto unknown = call("<b>\x1b[31m", "{}");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().rfind("unknown command: ", 0), 0u);
}

TEST_F(CommandInputTest, HostileButWellTypedArgumentsGiveSafeResults) {
    const std::string huge(10 * 1024 * 1024, 'A');
    const std::string hostile[] = {
        "<script>alert(1)</script>",
        std::string("A\0B", 3),
        "A\x1b[31mB\x07",
        "A\r\nWARN quandrel_gui: forged line",
        "\xe2\x80\xae" "ABAT",  // right-to-left override
        huge,
    };
    for (const auto& s : hostile) {
        const std::string shown = s.size() > 64 ? "(10 MB)" : json(s).dump();
        SCOPED_TRACE(shown);
        // Settings: as URLs of their own they are refused; in the path of a usable URL (and as
        // the key) they are stored and read back exactly.
        EXPECT_FALSE(call("save_settings", json{{"remote", s}, {"apiKey", s}, {"luldWsUrl", s}}.dump()).ok());
        const std::string url = "ws://127.0.0.1:9/l2/" + s;
        const auto saved = call("save_settings", json{{"remote", url}, {"apiKey", s}, {"luldWsUrl", url}}.dump());
        if (s.size() > max_settings_file_bytes) {
            // Settings too large for the file to be read back are refused, not half kept.
            EXPECT_FALSE(saved.ok());
        } else {
            ASSERT_TRUE(saved.ok()) << saved.error().substr(0, 200);
            const auto settings = call("get_settings");
            ASSERT_TRUE(settings.ok());
            EXPECT_EQ(json::parse(settings.value())["remote"], url);
            EXPECT_EQ(json::parse(settings.value())["api_key"], s);
            EXPECT_EQ(SavedSettings::load().remote, url);
        }
        // Put the relay back out of reach for the session below.
        const auto reset = call("save_settings", R"({"remote":"ws://127.0.0.1:9/l2","apiKey":"","luldWsUrl":"ws://127.0.0.1:9/luld"})");
        ASSERT_TRUE(reset.ok()) << reset.error();

        // A session for the symbol: connected (the relay is unreachable) or rejected as empty.
        const auto connected = call("connect", json{{"symbol", s}, {"depth", 20}}.dump());
        if (connected.ok()) {
            const auto st = json::parse(call("get_state").value());
            EXPECT_EQ(st["connected"], true);
            EXPECT_TRUE(st["symbol"].is_string());
            const auto before = failures();
            (void)wait_until([&] { return failures() > before; }, 3000ms);
        } else {
            EXPECT_EQ(connected.error(), "Symbol cannot be empty");
        }
        // As a tape colouring it is refused without being repeated.
        const auto display = call("save_display", json{{"tape_min", 0}, {"large_print", 0}, {"tape_colours", s}, {"tape_rows", 200}, {"high_contrast", false}}.dump());
        ASSERT_FALSE(display.ok());
        EXPECT_EQ(display.error(), R"(tape_colours must be "tick" or "quote")");
        ASSERT_TRUE(call("set_luld_enabled", R"({"enabled":true})").ok());
        ASSERT_TRUE(call("set_luld_enabled", R"({"enabled":false})").ok());
        ASSERT_TRUE(call("disconnect").ok());
        // Every event stays valid JSON.
        for (const auto& e : handle_.events()) {
            EXPECT_FALSE(json::parse(e.payload_json, nullptr, false).is_discarded()) << e.name;
        }
        handle_.clear_events();
    }
}

TEST_F(CommandInputTest, ExtremeNumbersAndRepeatedWindowCommandsAreSafe) {
    ASSERT_TRUE(call("set_depth", R"({"depth":18446744073709551615})").ok());
    EXPECT_EQ(json::parse(call("get_state").value())["depth"], 18446744073709551615ull);
    ASSERT_TRUE(call("set_depth", R"({"depth":0})").ok());
    EXPECT_EQ(json::parse(call("get_state").value())["depth"], 10);
    EXPECT_FALSE(call("set_depth", R"({"depth":18446744073709551616})").ok());
    EXPECT_FALSE(call("connect", R"({"symbol":"abat","depth":-0.0})").ok());
    // Extra arguments are ignored.
    ASSERT_TRUE(call("set_stats_visible", R"({"visible":false,"extra":"<b>","__proto__":{}})").ok());
    EXPECT_EQ(json::parse(call("get_state").value())["stats_visible"], false);

    ASSERT_TRUE(call("set_always_on_top", R"({"enabled":true})").ok());
    EXPECT_TRUE(handle_.always_on_top());
    // The window closes once; afterwards its operations fail with a text, the state stays usable.
    ASSERT_TRUE(call("close_window").ok());
    EXPECT_FALSE(handle_.window_open());
    const auto again = call("close_window");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "window not found: main");
    EXPECT_FALSE(call("set_always_on_top", R"({"enabled":false})").ok());
    EXPECT_TRUE(call("get_state").ok());
    EXPECT_TRUE(call("disconnect").ok());
}

}  // namespace
}  // namespace quandrel::app
