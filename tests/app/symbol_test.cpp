#include "symbol.hpp"

#include <gtest/gtest.h>

namespace quandrel::app {
namespace {

TEST(SymbolTest, TrimsAndUpperCases) {
    const std::pair<const char*, const char*> cases[] = {
        {"abat", "ABAT"},
        {"  abat \t\n", "ABAT"},
        {"\u3000brk.b\u00a0", "BRK.B"},  // Unicode spaces
        {"straße", "STRASSE"},           // full case mapping
        {"   ", ""},
        {"", ""},
        {"a b", "A B"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalise_symbol(in), want) << in;
}

}  // namespace
}  // namespace quandrel::app
