// The API key travels through the settings commands, the L2 session (WebSocket and QUIC) and the
// LULD feed; it may rest only in the settings file (owner read/write only) and come back only in
// get_settings' result. Driven headless through the page's dispatcher.
#include "commands.hpp"
#include "session_support.hpp"
#include "startup.hpp"
#include "url.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace quandrel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::wait_until;

// Holds characters that URL encoding and JSON escaping rewrite, so each form in secrets() differs
// from the others; the SECRET at its end survives both unchanged.
const std::string key = "k3y-&=+ %\"SECRET";

// A loopback port nothing listens on: bound (TCP or UDP) to learn a free port, then closed.
int closed_port(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system for a free port; getsockname then reports which one, in network byte
    // order.
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A test builds its state with use_state, runs commands, and ends with
// expect_key_nowhere_but_the_settings_file, which searches what the log capture, the handle and
// the home directory have gathered by then. That check therefore has to come last.
class SecretsTest : public ::testing::Test {
protected:
    ~SecretsTest() override {
        // A test can stop at an assertion before it has made a state.
        if (state_) (void)call("disconnect");
    }

    void use_state(const config::Args& args) {
        // What the settings file under the test's HOME holds wins over `args`.
        state_ = make_app_state(AppSettings::merge(SavedSettings::load(), args), args);
    }
    CommandResult call(const std::string& name, const std::string& args = "{}") {
        return test::call_command(pool_, dispatcher_, handle_, state_, name, args);
    }
    void ok(const std::string& name, const std::string& args = "{}") {
        const auto r = call(name, args);
        EXPECT_TRUE(r.ok()) << name << ": " << r.error();
    }
    [[nodiscard]] std::filesystem::path settings_file() const {
        return home_.dir() / ".config" / "velmora" / "quandrel-gui.json";
    }
    void expect_private_settings_file(const std::string& when) {
        struct stat st {};
        // ASSERT leaves only this helper, not the calling test; `when` tells the several calls
        // apart in the output.
        ASSERT_EQ(::stat(settings_file().c_str(), &st), 0) << when;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << when;
    }
    // Every form the key travels in.
    [[nodiscard]] static std::vector<std::string> secrets() {
        // dump() includes the surrounding quotes and escapes the inner quote with a backslash, the
        // form the key has inside a JSON payload.
        return {key, percent_encode_query_value(key), json(key).dump()};
    }
    void expect_key_nowhere_but_the_settings_file() {
        for (const auto& line : logs_.lines()) {
            for (const auto& s : secrets()) {
                EXPECT_EQ(line.find(s), std::string::npos) << "a log line shows the key: " << line;
            }
        }
        for (const auto& e : handle_.events()) {
            for (const auto& s : secrets()) {
                EXPECT_EQ(e.payload_json.find(s), std::string::npos)
                    << "event " << e.name << " shows the key: " << e.payload_json;
            }
        }
        // The bare tail is enough here, as it is the same in all three forms.
        EXPECT_EQ(handle_.title().find("SECRET"), std::string::npos);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.dir())) {
            if (!entry.is_regular_file()) continue;
            if (entry.path() == settings_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            // Any file besides the settings file fails the test, even without the key; the next
            // line tells whether it also holds the key.
            ADD_FAILURE() << "a stray file under HOME: " << entry.path();
            EXPECT_EQ(text.str().find("SECRET"), std::string::npos) << entry.path();
        }
    }

    test::TempHome home_;
    // Every line of every registered logger, at trace level and above.
    test::LogCapture logs_{test::LogCapture::AllLoggers{}, spdlog::level::trace};
    boost::asio::thread_pool pool_{2};
    RecordingHandle handle_{pool_.get_executor()};
    Dispatcher dispatcher_{page_commands()};
    std::shared_ptr<AppState> state_;
};

TEST_F(SecretsTest, TheKeyRestsOnlyInThePrivateSettingsFileOverWebSocketAndLuld) {
    // Not finding the key proves little if few loggers are captured, so the capture must cover at
    // least three.
    ASSERT_GE(logs_.logger_count(), 3u);
    const int port = closed_port(SOCK_STREAM);
    const std::string l2 = "ws://127.0.0.1:" + std::to_string(port) + "/api/ws/l2";
    const std::string luld = "ws://127.0.0.1:" + std::to_string(port) + "/api/ws/luld";

    // A settings file readable by others before the first save.
    std::filesystem::create_directories(settings_file().parent_path());
    { std::ofstream(settings_file()) << "{}"; }
    // Sets the mode explicitly because the mode of a newly created file depends on the umask.
    ASSERT_EQ(::chmod(settings_file().c_str(), 0644), 0);

    use_state(config::Args::defaults());
    // The command takes camel-case names such as apiKey, while get_settings answers with api_key.
    const std::string save_args =
        json{{"remote", l2}, {"apiKey", key}, {"luldWsUrl", luld}}.dump();
    ok("save_settings", save_args);
    expect_private_settings_file("after the first save over a 0644 file");
    EXPECT_EQ(SavedSettings::load().api_key, key);
    {
        const auto r = call("get_settings");
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(json::parse(r.value()).at("api_key"), key);  // the settings dialog shows it
    }

    // Nothing listens on the port, so the connect attempt fails and logs its URL, the place where
    // the key would show up in the query; *** must stand there instead.
    ok("connect", R"({"symbol":"abat","depth":10})");
    ASSERT_TRUE(wait_until([&] { return logs_.contains("L2 WS connect failed"); }))
        << "no connect failure logged";
    EXPECT_TRUE(logs_.contains("L2 WS connect failed (" + l2 + "?api_key=***)"));

    ok("set_luld_enabled", R"({"enabled":true})");
    ASSERT_TRUE(wait_until([&] { return logs_.contains("LULD WS connect failed"); }))
        << "no LULD connect failure logged";
    EXPECT_TRUE(logs_.contains("LULD WS connect failed (" + luld + "?api_key=***)"));

    // Saving while connected reconnects with the stored key; the file stays private.
    ok("save_settings", save_args);
    expect_private_settings_file("after a save while connected");
    ok("set_luld_enabled", R"({"enabled":false})");
    ok("disconnect");

    // A save over a file made readable again is private again.
    ASSERT_EQ(::chmod(settings_file().c_str(), 0644), 0);
    ok("save_settings", save_args);
    expect_private_settings_file("after a save over a file changed to 0644");

    expect_key_nowhere_but_the_settings_file();
}

TEST_F(SecretsTest, TheKeyIsNotLoggedOnTheQuicPath) {
    // A relay that knows another key refuses the auth line; one that knows this key accepts it.
    // Both exchanges run with every logger at trace level.
    const auto certs = test::make_certs("quandrel-secrets-certs");
    // Points OpenSSL's default trust at the test's own CA for the length of this test.
    const test::ScopedEnv trust("SSL_CERT_FILE", (certs / "ca.pem").string());
    // The key is the argument that differs between the two relays, so it decides whether the auth
    // line is refused.
    const auto sim_args = [&](const std::string& relay_key) {
        return std::vector<std::string>{"--listen", "127.0.0.1:0", "--quic", "127.0.0.1:0",
                                        "--cert", (certs / "server.pem").string(),
                                        "--key", (certs / "server-key.pem").string(),
                                        "--api-key", relay_key, "--rate", "200", "--log-level", "warn"};
    };
    auto args = config::Args::defaults();
    args.protocol = "quic";
    // Nothing answers at the WebSocket address, so a relay can be reached only over QUIC.
    args.remote = "ws://127.0.0.1:" + std::to_string(closed_port(SOCK_STREAM)) + "/api/ws/l2";
    args.api_key = key;

    {
        test::RelaySim refusing(sim_args("another-key"));
        args.quic_url = refusing.quic_url();
        use_state(args);
        ok("connect", R"({"symbol":"abat","depth":10})");
        // Checked without waiting: the line must already be logged when connect returns.
        EXPECT_TRUE(logs_.contains("L2 GUI: connecting via QUIC to " + args.quic_url + " for ABAT"));
        EXPECT_TRUE(wait_until([&] { return logs_.contains("L2 QUIC connection error for ABAT: QUIC auth failed"); },
                               10000ms))
            << "the relay did not refuse the key";
        ok("disconnect");
    }
    {
        test::RelaySim accepting(sim_args(key));
        args.quic_url = accepting.quic_url();
        // The second relay's address is known only now, so a new state is made from it; the old
        // session was ended first.
        use_state(args);
        ok("connect", R"({"symbol":"abat","depth":10})");
        EXPECT_TRUE(wait_until([&] { return logs_.contains("L2 QUIC: authenticated and subscribed to ABAT"); },
                               10000ms))
            << "the relay did not accept the key";
        ok("disconnect");
    }

    // logs_ and handle_ span both runs, so one search covers the refused and the accepted
    // exchange.
    expect_key_nowhere_but_the_settings_file();
}

}  // namespace
}  // namespace quandrel::app
