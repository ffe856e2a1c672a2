/*
 * Feeds word lists to parse and checks the outcome kind, the resulting Args and the text shown to
 * the user. The tables cover accepted values, malformed lines, the exact error wording, help and
 * version output, and the API key taken from the environment. Two rules recur: a malformed line
 * yields the defaults with none of its valid parts kept, and error text never repeats a value.
 * Most loops use EXPECT with a label, so one failing row does not hide the rows after it.
 */
#include "config.hpp"

#include "defaults.hpp"
#include "version.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quandrel::config {
namespace {

using Kind = ParseOutcome::Kind;

// The literals pin the defaults themselves, so changing one means changing this test too. The last
// two checks also tie remote and quic_url to the functions that supply them; comparing with those
// functions alone would let a changed default pass unnoticed.
TEST(ConfigTest, NoArgumentsGiveTheBuiltInDefaults) {
    const auto out = parse(std::vector<std::string>{});
    ASSERT_EQ(out.kind, Kind::parsed);
    const Args& a = out.args;
    EXPECT_FALSE(a.symbol);
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port, 30401);
    EXPECT_EQ(a.client_id, 1100);
    EXPECT_EQ(a.ibkr_rows, 10);
    EXPECT_EQ(a.depth, 15u);
    EXPECT_EQ(a.luld_ws_url, "ws://127.0.0.1:30083/api/ws/luld");
    EXPECT_FALSE(a.luld_enabled);
    EXPECT_FALSE(a.chart);
    EXPECT_EQ(a.remote, "ws://127.0.0.1:30083/api/ws/l2");
    EXPECT_FALSE(a.api_key);
    EXPECT_FALSE(a.direct);
    EXPECT_EQ(a.quic_url, "quic://localhost:4433");
    EXPECT_EQ(a.protocol, "ws");
    EXPECT_EQ(a.log_level, "info");
    EXPECT_EQ(a.log_file, "/tmp/quandrel-tui.log");
    EXPECT_EQ(a.remote, default_l2_url());
    EXPECT_EQ(a.quic_url, default_quic_url());
}

// One accepted command line: the words as the program would receive them, a predicate over the
// parsed Args, and a label printed on failure. A predicate lets a row check several fields at
// once, as the log row does.
struct Good {
    std::vector<std::string> words;
    std::function<bool(const Args&)> holds;
    const char* what;
};

TEST(ConfigTest, EachOptionInBothForms) {
    const std::vector<Good> cases = {
        {{"abat"}, [](const Args& a) { return a.symbol == "abat"; }, "symbol kept as typed"},
        {{"  "}, [](const Args& a) { return a.symbol == "  "; }, "blank symbol kept for the caller"},
        {{"--host", "10.1.2.3"}, [](const Args& a) { return a.host == "10.1.2.3"; }, "host"},
        {{"--port=65535"}, [](const Args& a) { return a.port == 65535; }, "port ="},
        {{"--port", "0"}, [](const Args& a) { return a.port == 0; }, "port 0"},
        {{"--client-id", "-7"}, [](const Args& a) { return a.client_id == -7; }, "negative id"},
        {{"--ibkr-rows=20"}, [](const Args& a) { return a.ibkr_rows == 20; }, "ibkr rows"},
        {{"--depth", "5"}, [](const Args& a) { return a.depth == 5; }, "depth not clamped"},
        {{"--depth=+8"}, [](const Args& a) { return a.depth == 8; }, "explicit plus"},
        {{"--depth", "010"}, [](const Args& a) { return a.depth == 10; }, "decimal, not octal"},
        {{"--luld-ws-url=ws://h/x?a=b"},
         [](const Args& a) { return a.luld_ws_url == "ws://h/x?a=b"; }, "luld url"},
        {{"--luld-enabled"}, [](const Args& a) { return a.luld_enabled; }, "luld flag"},
        {{"--chart", "--direct"}, [](const Args& a) { return a.chart && a.direct; }, "flags"},
        {{"--remote", "wss://r/l2"}, [](const Args& a) { return a.remote == "wss://r/l2"; },
         "remote"},
        {{"--api-key="}, [](const Args& a) { return a.api_key == ""; }, "empty key is present"},
        {{"--api-key", "k&=+ y"}, [](const Args& a) { return a.api_key == "k&=+ y"; }, "key"},
        {{"--quic-url=quic://q:1"}, [](const Args& a) { return a.quic_url == "quic://q:1"; },
         "quic url"},
        {{"--protocol", "QUIC"}, [](const Args& a) { return a.protocol == "QUIC"; },
         "protocol taken as any text"},
        {{"--log-level", "debug", "--log-file", "/x"},
         [](const Args& a) { return a.log_level == "debug" && a.log_file == "/x"; }, "log"},
        {{"--depth", "30", "ABAT", "--protocol=quic"},
         [](const Args& a) { return a.depth == 30 && a.symbol == "ABAT" && a.protocol == "quic"; },
         "positional between options"},
    };
    for (const auto& c : cases) {
        const auto out = parse(c.words);
        // Prints the parser's own message as well, which says why a row was refused.
        EXPECT_EQ(out.kind, Kind::parsed) << c.what << ": " << out.text;
        EXPECT_TRUE(c.holds(out.args)) << c.what;
    }
}

TEST(ConfigTest, AnyMalformedLineFallsBackToAllDefaultsAndSaysWhy) {
    // The numeric limits are probed one step outside: 65536 is one above the highest port, and
    // 2147483648 is one above the largest 32-bit signed integer. Other rows put a good value
    // before the bad one, to show that it is dropped as well.
    const std::vector<std::vector<std::string>> cases = {
        {"ABAT", "--depth", "x"},      // valid symbol discarded with the bad value
        {"--verbose"},                 // no such option
        {"--depth", "-1"},             // unsigned
        {"--depth", "0x10"},           // decimal only
        {"--depth", " 5"},
        {"--port", "65536"},           // out of range
        {"--client-id", "2147483648"},
        {"--ibkr-rows", "1.5"},
        {"--depth"},                   // value missing
        {"--luld-enabled=true"},       // flags take no value
        {"ABAT", "MSFT"},              // one positional only
        {"-h"},                        // no short options
        {"--remote", "x", "--bogus"},
        {"--remote", "ws://h\xff/l2"},     // not UTF-8: could not be saved or shown
        {"--api-key=k\xc3"},              // truncated sequence
        {"ABAT", "--quic-url", "quic://\xed\xa0\x80:1"},  // a surrogate
    };
    for (const auto& words : cases) {
        const auto out = parse(words);
        // Joins the words into one label, since a row has no description of its own.
        std::string line;
        for (const auto& w : words) line += w + ' ';
        EXPECT_EQ(out.kind, Kind::malformed) << line;
        EXPECT_FALSE(out.text.empty()) << line;
        // The defaults must come back whole. For "--remote x --bogus" the remote is the default
        // URL again, although "x" alone would have been accepted.
        EXPECT_FALSE(out.args.symbol) << line;
        EXPECT_EQ(out.args.depth, 15u) << line;
        EXPECT_EQ(out.args.remote, default_l2_url()) << line;
    }
}

// The byte 0xff cannot occur in UTF-8, so the value is refused, and the message must leave out its
// readable part too.
TEST(ConfigTest, TextThatIsNotUtf8IsNotRepeated) {
    const auto out = parse({"--api-key", "secret\xff"});
    EXPECT_EQ(out.kind, Kind::malformed);
    EXPECT_EQ(out.text.find("secret"), std::string::npos) << out.text;
}

TEST(ConfigTest, NonAsciiUtf8TextIsKept) {
    // The last literal is split because a hex escape takes every hex digit that follows: written
    // together, B and C would become part of \x84.
    const auto out = parse({"--remote", "ws://h\xc3\xa9/l2", "\xc3\x84" "BC"});
    ASSERT_EQ(out.kind, Kind::parsed) << out.text;
    EXPECT_EQ(out.args.remote, "ws://h\xc3\xa9/l2");
    EXPECT_EQ(out.args.symbol, "\xc3\x84" "BC");
}

// The text says what kind of mistake it was and which option it concerns, and repeats no value
// or stray word: a mistyped option's value is often the API key.
TEST(ConfigTest, MalformedTextNamesTheOptionButNoValue) {
    const std::string key = "Sup3rSecretKey";
    // Expected texts are compared in full, so any change of wording has to be made here too.
    // Several unknown options are gathered into one message, in the order typed. For a single dash
    // only the first letter is shown: "-Sup3rSecretKey" gives "-S". A correctly given key stays
    // out of the message when another option is at fault.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"ABAT", "--apikey", key}, "unknown option --apikey"},
        {{"ABAT", "--api_key=" + key}, "unknown option --api_key"},
        {{"--apikey", key, "--api-kee=" + key}, "unknown options --apikey, --api-kee"},
        {{"ABAT", key}, "unexpected argument"},
        {{"ABAT", "-" + key}, "unknown option -S"},
        {{"ABAT", "--" + key + "!"}, "unknown option"},  // not shaped like an option name
        {{"--port", key}, "--port: invalid value (expected an integer from 0 to 65535)"},
        {{"--depth", key}, "--depth: invalid value (expected an unsigned integer)"},
        {{"--luld-enabled=" + key}, "--luld-enabled: this flag takes no value"},
        {{"ABAT", "--api-key", key, "--bogus"}, "unknown option --bogus"},
        {{"ABAT", "--api-key", key, "--depth"}, "--depth: value missing"},
        {{"--verbose"}, "unknown option --verbose"},
    };
    for (const auto& [words, want] : cases) {
        const auto out = parse(words);
        EXPECT_EQ(out.kind, Kind::malformed) << words.back();
        EXPECT_EQ(out.text, want) << words.back();
        // Checked apart from the exact comparison, so an expected text edited to contain the key
        // would still fail.
        EXPECT_EQ(out.text.find(key), std::string::npos) << out.text;
    }
}

TEST(ConfigTest, HelpListsEveryOptionWithValueNamesAndDefaults) {
    // Help wins although a valid symbol comes first.
    const auto out = parse({"ABAT", "--help"});
    ASSERT_EQ(out.kind, Kind::help);
    const std::string& h = out.text;
    EXPECT_EQ(h, help_text());
    // Looks for each fragment anywhere in the text, so layout and order may change freely while
    // names, defaults and these descriptions must stay.
    for (const char* s :
         {"quandrel", "Level II market depth viewer", "SYMBOL", "--host", "HOST", "--port", "PORT",
          "30401", "--client-id", "CLIENT_ID", "1100", "--ibkr-rows", "IBKR_ROWS", "--depth",
          "DEPTH", "--luld-ws-url", "LULD_WS_URL", "ws://127.0.0.1:30083/api/ws/luld",
          "--luld-enabled", "--chart", "--remote", "ws://127.0.0.1:30083/api/ws/l2", "--api-key",
          "API_KEY", "--direct", "--quic-url", "quic://localhost:4433", "--protocol", "PROTOCOL",
          "--log-level", "LOG_LEVEL", "--log-file", "/tmp/quandrel-tui.log",
          "Initial display depth (runtime-adjustable with +/- keys)",
          "Transport protocol: \"ws\" (WebSocket), \"quic\", or \"direct\" (IBKR)",
          "--version", "Print the version"}) {
        EXPECT_NE(h.find(s), std::string::npos) << s;
    }
}

// QUANDREL_API_KEY stands in for --api-key only when the command line has none.
TEST(ConfigTest, TheEnvironmentKeyStandsInForAMissingCommandLineKey) {
    // One combination of command line and environment, with the key expected after both have been
    // considered.
    struct Case {
        std::vector<std::string> line;
        const char* environment;  // null: unset
        std::optional<std::string> want;
    };
    // An empty key differs from a missing one. An empty variable gives a present, empty key, an
    // unset one gives none, and "--api-key=" on the line counts as given, so "env-key" does not
    // replace it.
    const std::vector<Case> cases = {
        {{"ABAT"}, "env-key", "env-key"},
        {{"ABAT"}, "", ""},
        {{"ABAT"}, nullptr, std::nullopt},
        {{"ABAT", "--api-key", "line-key"}, "env-key", "line-key"},
        {{"ABAT", "--api-key="}, "env-key", ""},
    };
    for (const auto& c : cases) {
        // The environment belongs to the whole process, so each row sets or clears the variable
        // itself; otherwise the unset row would see the value of the row before it.
        if (c.environment) {
            ::setenv(api_key_variable, c.environment, 1);
        } else {
            ::unsetenv(api_key_variable);
        }
        // Not const, because take_environment_key fills in the key in place after parsing.
        auto out = parse(c.line);
        ASSERT_EQ(out.kind, Kind::parsed);
        take_environment_key(out.args);
        EXPECT_EQ(out.args.api_key, c.want) << (c.environment ? c.environment : "(unset)");
    }
    ::unsetenv(api_key_variable);
    EXPECT_NE(help_text().find("QUANDREL_API_KEY"), std::string::npos);
}

// --version answers wherever it stands on the line, as --help does, instead of a window.
TEST(ConfigTest, VersionAnswersWithTheVersionLine) {
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"--version"}, {"ABAT", "--version"}, {"--version", "--depth", "20"}}) {
        const auto out = parse(words);
        ASSERT_EQ(out.kind, Kind::version) << words.front();
        // The outcome's text carries the line end, while version_line itself has none.
        EXPECT_EQ(out.text, version_line() + "\n");
    }
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves whatever follows the version number open.
    EXPECT_EQ(version_line().rfind("quandrel " + std::string(version()), 0), 0u) << version_line();
}

}  // namespace
}  // namespace quandrel::config
