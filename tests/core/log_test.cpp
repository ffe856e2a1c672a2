/*
 * Checks that logged text can neither start a line of its own nor send control codes to a
 * terminal. A table of inputs drives the escaping function alone; a second test sends similar text
 * through an spdlog logger with the project's line formatter and reads the result from a string
 * stream.
 */
#include "log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>

using namespace quandrel;

namespace {

struct EscapeCase {
    const char* name;
    std::string in;
    std::string out;
};

class LogEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogEscapeTest, EscapesWhatCouldBreakOrForgeALine) {
    EXPECT_EQ(log::escaped(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogEscapeTest,
    ::testing::Values(
        EscapeCase{"plain", "L2 WS: subscribed to ABAT", "L2 WS: subscribed to ABAT"},
        EscapeCase{"quotes_and_backslash_kept", R"(reply "ok" \ C:\x)", R"(reply "ok" \ C:\x)"},
        EscapeCase{"newline_forging_a_line", "ABAT\n2026-12-14T00:00:00Z  INFO fake", R"(ABAT\n2026-12-14T00:00:00Z  INFO fake)"},
        EscapeCase{"cr_tab", "A\rB\tC", R"(A\rB\tC)"},
        EscapeCase{"terminal_escape", "\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\x07)"},
        EscapeCase{"nul_and_del", std::string("A\0B\x7f", 4), R"(A\x00B\x7f)"},
        EscapeCase{"c1_csi", "A\xC2\x9B" "31m", R"(A\u{9b}31m)"},
        EscapeCase{"lone_c1_byte", "A\x9B" "31m", R"(A\x9b31m)"},
        EscapeCase{"utf8_kept", "caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x93\x88 \xC2\xA0", "caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x93\x88 \xC2\xA0"},
        EscapeCase{"truncated_sequence", "A\xE6\xBC", R"(A\xe6\xbc)"},
        EscapeCase{"overlong_and_surrogate", "\xC0\x80\xED\xA0\x80", R"(\xc0\x80\xed\xa0\x80)"},
        EscapeCase{"beyond_unicode", "\xF4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
        EscapeCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogLineTest, OneLinePerMessageWhateverTheArguments) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_formatter(log::make_line_formatter());
    spdlog::logger logger("quandrel::ws_client", sink);
    const std::string symbol = "AB\x1b[31m\nC";
    logger.warn("L2 WS connect failed for {}: {}", symbol, "refused\r\n");
    logger.info("plain");

    const std::string text = out.str();
    // The arguments carry two newlines of their own, so unescaped output would hold four; only the
    // two line ends may remain.
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_NE(first.find(" quandrel::ws_client: L2 WS connect failed for AB\\x1b[31m\\nC: refused\\r\\n"),
              std::string::npos)
        << first;
    EXPECT_NE(text.find(" quandrel::ws_client: plain\n"), std::string::npos) << text;
}

}  // namespace
