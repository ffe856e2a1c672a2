#include "cli_error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace quandrel::cli {
namespace {

// Only what has the shape of an option name is ever repeated; anything else may be a secret
// typed in the wrong place.
TEST(CliErrorTest, OptionNameTakesOnlyWordsShapedLikeOptions) {
    const std::string forty(38, 'a');
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"--apikey", "--apikey"},
        {"--api_key=Sup3rSecretKey", "--api_key"},
        {"--log.level=x", "--log.level"},
        {"-Sup3rSecretKey", "-S"},
        {"-x", "-x"},
        {"--" + forty, "--" + forty},        // 40 characters
        {"--" + forty + "a", std::nullopt},  // 41
        {"Sup3rSecretKey", std::nullopt},
        {"--", std::nullopt},
        {"--=Sup3rSecretKey", std::nullopt},
        {"--key Sup3r", std::nullopt},
        {"--cl\xc3\xa9", std::nullopt},  // not ASCII
        {"--a\x1b[2J", std::nullopt},    // a control character
        {"-5", std::nullopt},            // a negative number
        {"-", std::nullopt},
    };
    for (const auto& [word, want] : cases) EXPECT_EQ(option_name(word), want) << word;
}

}  // namespace
}  // namespace quandrel::cli
