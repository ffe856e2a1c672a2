#include "symbol.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

namespace quandrel::app {
namespace {

// Unicode's default case mapping, the one the page's toUpperCase() applies.
const std::pair<const char*, const char*> default_mapping_cases[] = {
    {"abat", "ABAT"},
    {"  abat \t\n", "ABAT"},
    {"\u3000brk.b\u00a0", "BRK.B"},  // Unicode spaces
    {"straße", "STRASSE"},           // full case mapping: one letter, two
    {"intc", "INTC"},                // dotless capital I, in Turkish too
    {"li", "LI"},
    {"i\u0307", "I\u0307"},                // the dot above stays, in Lithuanian too
    {"\ufb01", "FI"},                      // the "fi" ligature
    {"\u0149", "\u02bcN"},                 // n preceded by an apostrophe
    {"\u0390", "\u0399\u0308\u0301"},      // iota with dialytika and tonos: three characters
    {"\u01f0", "J\u030c"},                 // j with caron
    {"   ", ""},
    {"", ""},
    {"a b", "A B"},
};

TEST(SymbolTest, TrimsAndUpperCases) {
    for (const auto& [in, want] : default_mapping_cases) EXPECT_EQ(normalise_symbol(in), want) << in;
}

// The locales whose own case rules differ from Unicode's default for the cases above, built
// with localedef into a directory of the test's own (LOCPATH), since the machine may have none.
class SymbolLocaleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::filesystem::temp_directory_path() /
               ("quandrel-symbol-locales-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        for (const char* name : {"tr_TR", "az_AZ", "lt_LT"}) {
            if (!std::filesystem::exists(std::filesystem::path(locale_sources) / name)) {
                missing_ = std::string(locale_sources) + "/" + name;
                return;
            }
            const std::string command = std::string("localedef -i ") + name +
                                        " -f UTF-8 '" + (dir_ / name).string() + ".UTF-8' 2>&1";
            // localedef warns about some Debian locale sources yet writes the locale (status 1).
            (void)std::system(command.c_str());
        }
    }

    static void TearDownTestSuite() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    void SetUp() override {
        if (!missing_.empty()) {
            GTEST_SKIP() << "the locale sources are absent (" << missing_
                         << "; Debian's package \"locales\" provides them)";
        }
        saved_locale_ = std::setlocale(LC_ALL, nullptr);
        if (const char* p = std::getenv("LOCPATH")) saved_locpath_ = p;
        ::setenv("LOCPATH", dir_.c_str(), 1);
    }

    void TearDown() override {
        if (!missing_.empty()) return;
        std::setlocale(LC_ALL, saved_locale_.c_str());
        if (saved_locpath_) {
            ::setenv("LOCPATH", saved_locpath_->c_str(), 1);
        } else {
            ::unsetenv("LOCPATH");
        }
    }

    static constexpr const char* locale_sources = "/usr/share/i18n/locales";
    static inline std::filesystem::path dir_;
    static inline std::string missing_;
    std::string saved_locale_;
    std::optional<std::string> saved_locpath_;
};

TEST_F(SymbolLocaleTest, UpperCasingIgnoresTheLocale) {
    for (const char* name : {"tr_TR.UTF-8", "az_AZ.UTF-8", "lt_LT.UTF-8"}) {
        ASSERT_NE(std::setlocale(LC_ALL, name), nullptr)
            << "localedef did not build " << name << " in " << dir_;
        for (const auto& [in, want] : default_mapping_cases) {
            EXPECT_EQ(normalise_symbol(in), want) << in << " in " << name;
        }
    }
}

}  // namespace
}  // namespace quandrel::app
