/*
 * Checks settings from text to disk: their exact JSON layout, which input the parser refuses, how
 * saved values override the command line's, and how load and save treat the file under HOME. The
 * text and merge tests need no file system, while the SettingsFileTest ones each get a fresh HOME
 * and take the expected path from SetUp. The file tests check save() mainly through load(), and
 * provoke failures with file types such as directories and FIFOs.
 */
#include "settings.hpp"

#include "environment.hpp"
#include "session_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace quandrel::app {
namespace {

namespace fs = std::filesystem;

// Gives back the whole file byte for byte; a file that cannot be opened reads as empty text.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the content but creates no directories, so the parent must already exist.
void write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A private HOME for each test; the previous one is restored afterwards.
class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string, as getenv's pointer may not survive the setenv below; an unset
        // HOME stays nullopt and is told apart from an empty one.
        if (const char* h = std::getenv("HOME")) old_home_ = h;
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/quandrel-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        ::setenv("HOME", home_.c_str(), 1);
        file_ = home_ / ".config" / "velmora" / "quandrel-gui.json";
    }
    void TearDown() override {
        if (old_home_) {
            ::setenv("HOME", old_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    std::optional<std::string> old_home_;
    fs::path home_;
    fs::path file_;
};

// The fields are given in file order; the key is left unset, which is written as null.
SavedSettings full() {
    return SavedSettings{"ws://127.0.0.1:30083/api/ws/l2", std::nullopt,
                         "ws://127.0.0.1:30083/api/ws/luld", "ws", "quic://localhost:4433"};
}

TEST(SavedSettingsTest, WritesTheIndentedLayoutExactly) {
    EXPECT_EQ(full().to_file_text(),
              "{\n"
              "  \"remote\": \"ws://127.0.0.1:30083/api/ws/l2\",\n"
              "  \"api_key\": null,\n"
              "  \"luld_ws_url\": \"ws://127.0.0.1:30083/api/ws/luld\",\n"
              "  \"protocol\": \"ws\",\n"
              "  \"quic_url\": \"quic://localhost:4433\"\n"
              "}");
    SavedSettings odd{"a\"b\\c\n\x01", "", std::nullopt, std::nullopt, "é"};
    EXPECT_EQ(odd.to_file_text(),
              "{\n"
              "  \"remote\": \"a\\\"b\\\\c\\n\\u0001\",\n"
              "  \"api_key\": \"\",\n"
              "  \"luld_ws_url\": null,\n"
              "  \"protocol\": null,\n"
              "  \"quic_url\": \"é\"\n"
              "}");
    EXPECT_EQ(SavedSettings::parse(odd.to_file_text()), odd);
}

TEST(SavedSettingsTest, ReadsTolerantlyButRejectsAmbiguity) {
    struct Case {
        const char* text;
        std::optional<SavedSettings> want;
    };
    const SavedSettings none;
    SavedSettings remote_only;
    remote_only.remote = "ws://r";
    SavedSettings empty_key;
    empty_key.api_key = "";
    // Strictness applies to known names only: unknown members may repeat or hold other types, and
    // "Remote" is unknown because case counts. A known name may appear once, even if its first
    // value is null, and must hold text or null.
    const Case cases[] = {
        {"{}", none},
        {R"({"unknown": 1, "Remote": "x", "nested": {"remote": 5, "remote": 6}})", none},
        {R"({"remote":"ws://r"})", remote_only},
        {" \n\t{ \"remote\" :\r\n \"ws://r\" , \"api_key\" : null } \n", remote_only},
        {R"({"api_key": ""})", empty_key},
        {R"({"unknown": 1, "unknown": 2, "remote": "ws://r"})", remote_only},
        {R"({"remote": "a", "remote": "b"})", std::nullopt},
        {R"({"remote": null, "remote": "b"})", std::nullopt},
        {R"({"remote": 5})", std::nullopt},
        {R"({"protocol": true})", std::nullopt},
        {R"({"quic_url": ["x"]})", std::nullopt},
        {R"({"remote": "a"} x)", std::nullopt},
        {R"({"remote": "a"}{})", std::nullopt},
        {R"({"remote": "a",})", std::nullopt},
        {R"(["remote"])", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {R"({"remote": "a" /* c */})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SavedSettings::parse(c.text), c.want) << c.text;
}

TEST(AppSettingsTest, SavedValuesWinMemberByMember) {
    config::Args args = config::Args::defaults();
    args.remote = "ws://cli/l2";
    args.api_key = "cli-key";
    args.protocol = "quic";

    // With nothing saved, each member falls back to `args`.
    EXPECT_EQ(AppSettings::merge(SavedSettings{}, args),
              (AppSettings{"ws://cli/l2", "cli-key", args.luld_ws_url, "quic", args.quic_url}));

    SavedSettings saved;
    saved.remote = "ws://file/l2";
    saved.api_key = "";  // an empty saved key still wins
    const auto merged = AppSettings::merge(saved, args);
    EXPECT_EQ(merged.remote, "ws://file/l2");
    EXPECT_EQ(merged.api_key, "");
    // Not among the saved values, so the command line's stays.
    EXPECT_EQ(merged.protocol, "quic");
    EXPECT_EQ(merged.luld_ws_url, args.luld_ws_url);
}

TEST_F(SettingsFileTest, PathFollowsHome) {
    EXPECT_EQ(SavedSettings::config_path(), file_);
    ::unsetenv("HOME");
    // Unset, empty and non-UTF-8 values of HOME all mean that there is no path at all.
    EXPECT_EQ(SavedSettings::config_path(), std::nullopt);
    ::setenv("HOME", "", 1);
    EXPECT_EQ(SavedSettings::config_path(), std::nullopt);
    ::setenv("HOME", "/tmp/\xff\xfe", 1);
    EXPECT_EQ(SavedSettings::config_path(), std::nullopt);
}

TEST_F(SettingsFileTest, SaveThenLoadRoundTripsWithOwnerOnlyPermissions) {
    EXPECT_EQ(SavedSettings::load(), SavedSettings{});  // no file yet
    SavedSettings s = full();
    s.api_key = "secret";
    ASSERT_TRUE(s.save());
    EXPECT_EQ(read(file_), s.to_file_text());
    EXPECT_EQ(test::file_mode(file_), 0600u);
    EXPECT_EQ(SavedSettings::load(), s);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(SettingsFileTest, SaveTightensAnExistingFilesPermissions) {
    fs::create_directories(file_.parent_path());
    write(file_, "{}");
    // A file already in place with a wider mode must not pass that mode on to the saved one.
    ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
    ASSERT_TRUE(full().save());
    EXPECT_EQ(test::file_mode(file_), 0600u);
    EXPECT_EQ(SavedSettings::load(), full());
}

TEST_F(SettingsFileTest, InvalidOrUnreadableFilesLoadAsNothing) {
    fs::create_directories(file_.parent_path());
    // Each of these loads as empty settings, not as the part that could be read: `remote` is
    // well-formed in the second one and still dropped.
    for (const std::string& text : {std::string(R"({"remote": "a", "remote": "b"})"),
                                   std::string(R"({"remote": "a"} trailing)"),
                                   std::string("{\"remote\": \"\xff\"}"),
                                   std::string("not json")}) {
        write(file_, text);
        EXPECT_EQ(SavedSettings::load(), SavedSettings{}) << text;
    }
    fs::remove(file_);
    fs::create_directory(file_);  // a directory where the file should be
    EXPECT_EQ(SavedSettings::load(), SavedSettings{});
}

// A file that is not a regular file of at most 1 MiB, or that does not hold valid settings, is
// rejected: one warning naming the path and the reason, never a value; the next save moves it
// aside to "….rejected" (its name, whatever it is) and writes a new file.
TEST_F(SettingsFileTest, ARejectedFileWarnsOnceAndIsKeptAsideBySave) {
    // Placed in three of the files, so that a warning quoting their content would show it.
    const std::string key = "sk-live-7f3a";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* reason;
        std::optional<std::string> kept;  // the text found in ….rejected afterwards, if regular
    };
    const std::string wrong_type = R"({"remote": "ws://h/l2", "api_key": ")" + key + R"(", "protocol": 5})";
    const std::string cut_short = R"({"remote": "ws://h/l2", "api_key": ")" + key;
    // Valid JSON apart from its size: 1 << 20 is 1048576, so the filler alone reaches the limit
    // and the text around it goes over.
    const std::string too_large = R"({"api_key": ")" + key + R"(", "x": ")" + std::string(1 << 20, 'a') + R"("})";
    const std::vector<Case> cases = {
        {"a value of the wrong type", [&] { write(file_, wrong_type); }, "`protocol` is not text", wrong_type},
        {"cut short", [&] { write(file_, cut_short); }, "damaged: not valid JSON", cut_short},
        {"larger than 1 MiB", [&] { write(file_, too_large); }, "larger than 1048576 bytes", too_large},
        {"not UTF-8", [&] { write(file_, "{\"remote\": \"\xff\"}"); }, "not UTF-8 text", "{\"remote\": \"\xff\"}"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }, "not a regular file", std::nullopt},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file_); }, "not a regular file", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Also removes the ….rejected file of the case before, so each case starts with only its
        // own file.
        fs::remove_all(file_.parent_path());
        fs::create_directories(file_.parent_path());
        c.make();
        // Created per case, after the file is made, so the one warning expected below belongs to
        // this case's load.
        test::LogCapture log;
        EXPECT_EQ(SavedSettings::load(), SavedSettings{});
        std::vector<std::string> warnings;
        for (const auto& l : log.lines()) {
            // rfind from position 0 matches only at the start of the line.
            if (l.rfind("WARN", 0) == 0) warnings.push_back(l);
            EXPECT_EQ(l.find(key), std::string::npos) << l;
        }
        ASSERT_EQ(warnings.size(), 1U);
        EXPECT_NE(warnings[0].find(file_.string()), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];

        ASSERT_TRUE(full().save());
        EXPECT_EQ(SavedSettings::load(), full());
        const fs::path aside = file_.string() + ".rejected";
        // symlink_status looks at the link itself; exists(aside) would follow it to /dev/zero.
        ASSERT_TRUE(fs::exists(fs::symlink_status(aside)));
        // Reading the FIFO would wait for a writer and /dev/zero has no end, so only regular files
        // are compared.
        if (c.kept) {
            EXPECT_EQ(read(aside), *c.kept);
        }
        // A second save has nothing to move: the file in place is now valid.
        ASSERT_TRUE(full().save());
        if (c.kept) {
            EXPECT_EQ(read(aside), *c.kept);
        }
    }
}

TEST_F(SettingsFileTest, WithoutHomeNothingIsReadOrWritten) {
    ::unsetenv("HOME");
    EXPECT_EQ(SavedSettings::load(), SavedSettings{});
    // Without a path save() reports success though it writes nothing.
    EXPECT_TRUE(full().save());
    EXPECT_FALSE(fs::exists(file_));
}

// Root can write anywhere, so the failures are made with file types instead of permissions.
TEST_F(SettingsFileTest, FailedSaveReportsTheSystemsTextAndKeepsTheOldFile) {
    // Being a file, .config cannot hold the directory below it, so save() fails.
    write(home_ / ".config", "a file where the directory should be");
    auto s = full().save();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("(os error "), std::string::npos) << s.error();
    fs::remove(home_ / ".config");

    // create_directories makes the last part of the path a directory too.
    fs::create_directories(file_);  // the settings path is a directory
    s = full().save();
    ASSERT_FALSE(s);
    // 21 is EISDIR on Linux, with the system's own text before it.
    EXPECT_EQ(s.error(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(file_));
    // (A FIFO in the file's place is rejected and moved aside: see the rejected-file test.)
}

}  // namespace
}  // namespace quandrel::app
