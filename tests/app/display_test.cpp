/*
 * Follows the display options from file text to a running program and back. The plain tests cover
 * parsing and writing, the zoom steps and the choice of a saved window place, with no file
 * involved. DisplayFileTest adds a private HOME and a log capture to test the store on disk, and
 * DisplayCommandsTest builds on it to send page commands and compare their answers with the file.
 * The HOME must be in place before a store is opened, which is why the command fixture derives
 * from the file fixture. changed_options() supplies values away from the defaults, so a member
 * lost on the way shows up.
 */
#include "display.hpp"

#include "commands.hpp"
#include "environment.hpp"
#include "session_support.hpp"
#include "settings.hpp"
#include "startup.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quandrel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Returns the file byte for byte. A file that is missing or cannot be opened gives an empty
// string, not an error.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent directories first, because a fresh private HOME has none, and replaces what
// the file held. The stream closes on return, so the text is on disk before the caller opens a
// store.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Counts the captured lines that contain the file's path, whatever else they say. The log keeps
// growing during a test, so a caller that writes several files compares the counts before and
// after.
std::size_t warnings_naming(const test::LogCapture& logs, const fs::path& file) {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) {
        if (line.find(file.string()) != std::string::npos) ++n;
    }
    return n;
}

DisplayOptions changed_options() {
    DisplayOptions o;
    o.tape_min = 200;
    // 0 is a real setting here and must not be mistaken for a member left unset.
    o.large_print = 0;
    o.tape_colours = TapeColours::quote;
    // The highest row count that parse() accepts.
    o.tape_rows = 10'000;
    o.flow = true;
    o.stats = false;
    o.luld = true;
    o.chart = true;
    o.totals = true;
    o.depth = 42;
    o.zoom = 150;
    o.high_contrast = true;
    // The quotes inside the symbol force escaping when the file is written and unescaping when it
    // is read.
    o.last_symbol = "BRK \"B\"";
    // The negative x checks that coordinates stay signed; a window may sit left of the origin.
    o.window = WindowPlacement{-20, 30, 900, 600};
    return o;
}

TEST(DisplayOptionsTest, WritesEveryMemberInOrderAndReadsItBack) {
    const DisplayOptions o = changed_options();
    // Compares the exact text, so the order, the indentation, the window kept on one line and the
    // lack of a final newline are all fixed.
    EXPECT_EQ(o.to_file_text(),
              "{\n"
              "  \"tape_min\": 200,\n"
              "  \"large_print\": 0,\n"
              "  \"tape_colours\": \"quote\",\n"
              "  \"tape_rows\": 10000,\n"
              "  \"flow\": true,\n"
              "  \"stats\": false,\n"
              "  \"luld\": true,\n"
              "  \"chart\": true,\n"
              "  \"totals\": true,\n"
              "  \"depth\": 42,\n"
              "  \"zoom\": 150,\n"
              "  \"high_contrast\": true,\n"
              "  \"last_symbol\": \"BRK \\\"B\\\"\",\n"
              "  \"window\": {\"x\": -20, \"y\": 30, \"width\": 900, \"height\": 600}\n"
              "}");
    const auto parsed = DisplayOptions::parse(o.to_file_text());
    EXPECT_FALSE(parsed.damaged);
    EXPECT_EQ(parsed.options, o);

    // The defaults must survive the same round trip: their symbol and window are written as null,
    // and reading null back does not count as damage.
    const auto defaults = DisplayOptions::parse(DisplayOptions{}.to_file_text());
    EXPECT_FALSE(defaults.damaged);
    EXPECT_EQ(defaults.options, DisplayOptions{});
    EXPECT_NE(DisplayOptions{}.to_file_text().find("\"last_symbol\": null,\n  \"window\": null\n}"),
              std::string::npos);
}

TEST(DisplayOptionsTest, EachBadMemberFallsBackAlone) {
    // The damaged flag and the options are judged separately: one bad member sets the flag while
    // the good members beside it keep their values.
    struct Case {
        std::string text;
        bool damaged;
        DisplayOptions expected;
    };
    // Starts from the defaults and applies one change, so each case names only what should differ.
    const auto with = [](auto change) {
        DisplayOptions o;
        change(o);
        return o;
    };
    // Values on both sides of a limit show the ranges: zoom 50 to 300, tape_rows 50 to 10000,
    // depth 10 to 50, large_print up to 1000000000000. Zoom 73 passes, so a value need not be one
    // of the step levels. 18446744073709551615 does not fit a signed 64-bit integer and must be
    // refused, not wrapped to -1. Unknown keys are no damage. A window is kept whole or dropped
    // whole: without its height, the other three numbers are lost too.
    const std::vector<Case> cases = {
        {"{}", false, {}},
        {R"({"future_key": [1, 2], "flow": true})", false, with([](auto& o) { o.flow = true; })},
        {R"({"tape_min": -1, "large_print": 5})", true, with([](auto& o) { o.large_print = 5; })},
        {R"({"tape_min": 1.5, "stats": false})", true, with([](auto& o) { o.stats = false; })},
        {R"({"tape_min": "100"})", true, {}},
        {R"({"large_print": 1000000000001})", true, {}},
        {R"({"large_print": 1000000000000})", false, with([](auto& o) { o.large_print = 1'000'000'000'000; })},
        {R"({"large_print": 18446744073709551615})", true, {}},
        {R"({"tape_colours": "QUOTE", "luld": true})", true, with([](auto& o) { o.luld = true; })},
        {R"({"flow": 1})", true, {}},
        {R"({"high_contrast": "yes"})", true, {}},
        {R"({"high_contrast": true})", false, with([](auto& o) { o.high_contrast = true; })},
        {R"({"zoom": 49})", true, {}},
        {R"({"zoom": 301})", true, {}},
        {R"({"zoom": 1.5})", true, {}},
        {R"({"zoom": 300})", false, with([](auto& o) { o.zoom = 300; })},
        {R"({"zoom": 73})", false, with([](auto& o) { o.zoom = 73; })},
        {R"({"tape_rows": 49})", true, {}},
        {R"({"tape_rows": 10001})", true, {}},
        {R"({"tape_rows": 200.5})", true, {}},
        {R"({"tape_rows": 50})", false, with([](auto& o) { o.tape_rows = 50; })},
        {R"({"tape_rows": 10000})", false, with([](auto& o) { o.tape_rows = 10'000; })},
        {R"({"totals": "true", "chart": true})", true, with([](auto& o) { o.chart = true; })},
        {R"({"totals": true})", false, with([](auto& o) { o.totals = true; })},
        {R"({"depth": 9})", true, {}},
        {R"({"depth": 51})", true, {}},
        {R"({"depth": 50})", false, with([](auto& o) { o.depth = 50; })},
        {R"({"last_symbol": 7})", true, {}},
        {R"({"last_symbol": null})", false, {}},
        {R"({"window": {"x": 1, "y": 2, "width": 3}})", true, {}},
        {R"({"window": {"x": 1, "y": 2, "width": 0, "height": 4}})", true, {}},
        {R"({"window": {"x": 1, "y": 2, "width": 3, "height": 4, "z": 0}})", false,
         with([](auto& o) { o.window = WindowPlacement{1, 2, 3, 4}; })},
        {R"({"window": [1, 2, 3, 4]})", true, {}},
        {"[]", true, {}},
        {"not json", true, {}},
        {R"({"flow": true} trailing)", true, {}},
        {"", true, {}},
    };
    // Text that does not parse as one JSON object loses everything: with "trailing" after the
    // closing brace, even the valid flow is not taken.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = DisplayOptions::parse(c.text);
        EXPECT_EQ(parsed.damaged, c.damaged);
        EXPECT_EQ(parsed.options, c.expected);
    }
}

TEST(DisplayOptionsTest, ZoomStepsGoThroughTheLevelsAndStopAtTheEnds) {
    struct Case {
        int from;
        int steps;
        int to;
    };
    // Three steps down from 90 pass 80 and 67 and land on 50. A start outside the range is first
    // brought to the nearest end and then stepped: 1000 becomes 300 and one step down gives 250,
    // while 10 becomes 50 and one step up gives 67. With zero steps, only that first correction
    // happens.
    const std::vector<Case> cases = {
        {100, 1, 110}, {100, -1, 90}, {100, 3, 150}, {90, -3, 50},
        {300, 1, 300}, {50, -1, 50}, {250, 5, 300}, {67, -9, 50},
        {73, 1, 80}, {73, -1, 67},  // between two levels: the next one that way
        {100, 0, 100}, {1000, 0, 300}, {10, 0, 50}, {10, 1, 67}, {1000, -1, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " by " + std::to_string(c.steps));
        EXPECT_EQ(zoom_step(c.from, c.steps), c.to);
    }
}

TEST(DisplayOptionsTest, SavedPlaceIsUsedOnlyWhenItFitsOnAMonitor) {
    // Two monitors side by side: the second starts where the first ends, at x 1280, and reaches to
    // 3200.
    const std::vector<WindowPlacement> monitors = {{0, 0, 1280, 800}, {1280, 0, 1920, 1080}};
    struct Case {
        std::optional<WindowPlacement> saved;
        bool used;
    };
    // A place must lie wholly inside one monitor. At x 1000 with width 760 the right edge is 1760,
    // past the first monitor's 1280, and the left edge is not on the second, so it is refused. At
    // y 500 with height 450 the bottom is 950, below 800. On the second monitor, 1300 + 1800 =
    // 3100 and 50 + 1000 = 1050 both fit.
    const std::vector<Case> cases = {
        {std::nullopt, false},
        {WindowPlacement{100, 100, 760, 450}, true},
        {WindowPlacement{0, 0, 1280, 800}, true},          // exactly the first monitor
        {WindowPlacement{1300, 50, 1800, 1000}, true},     // on the second
        {WindowPlacement{1000, 100, 760, 450}, false},     // across both
        {WindowPlacement{-10, 100, 760, 450}, false},      // off the left edge
        {WindowPlacement{100, 500, 760, 450}, false},      // off the bottom
        {WindowPlacement{100, 100, 400, 450}, false},      // narrower than the window may be
        {WindowPlacement{100, 100, 760, 299}, false},      // lower than the window may be
        {WindowPlacement{1000000, 1000000, 1000000, 1000000}, false},
    };
    for (const auto& c : cases) {
        // 500 and 300 are the smallest width and height allowed, so 400 wide or 299 high is
        // refused even where it would fit.
        const auto got = usable_placement(c.saved, monitors, 500, 300);
        EXPECT_EQ(got.has_value(), c.used) << (c.saved ? c.saved->x : -1);
        if (c.used) {
            // An accepted place comes back unchanged; it is not moved or resized.
            EXPECT_EQ(got, c.saved);
        }
    }
    // With no monitors known, even a place that was accepted above is refused.
    EXPECT_FALSE(usable_placement(WindowPlacement{100, 100, 760, 450}, {}, 500, 300));
}

// A private HOME, the program's two files in it.
class DisplayFileTest : public ::testing::Test {
protected:
    // Comes first because the two paths below are built from its directory, and members are
    // initialised in the order they are declared.
    test::TempHome home_;
    test::LogCapture logs_;
    fs::path settings_ = home_.dir() / ".config" / "velmora" / "quandrel-gui.json";
    // Spelled out here instead of asked from DisplayOptions, so the test of file_path() has
    // something independent to compare with.
    fs::path file_ = home_.dir() / ".config" / "velmora" / "quandrel-gui-display.json";
};

TEST_F(DisplayFileTest, LivesBesideTheSettingsFile) {
    EXPECT_EQ(DisplayOptions::file_path(), file_);
}

TEST_F(DisplayFileTest, MissingFileGivesTheDefaultsSilently) {
    EXPECT_EQ(DisplayStore::open()->get(), DisplayOptions{});
    // Having no file yet is the normal first start, so it must not be logged.
    EXPECT_EQ(warnings_naming(logs_, file_), 0u);
    EXPECT_FALSE(fs::exists(file_));  // reading creates nothing
}

TEST_F(DisplayFileTest, DamagedFileGivesDefaultsWithOneWarning) {
    // Three kinds of damage: JSON cut off in the middle, valid JSON with two bad members, and a
    // byte that is not valid UTF-8. The second still gives one warning, not one per member. In the
    // third, the valid stats value is lost as well, because the text as a whole does not parse.
    for (const std::string& text : {std::string("{\"flow\": tru"), std::string("{\"flow\": \"yes\", \"depth\": 0}"),
                                   std::string("{\"stats\": false, \"x\": \"\xff\"}")}) {
        SCOPED_TRACE(text);
        write(file_, text);
        // The log already holds the warnings of earlier rounds, so only the increase is checked.
        const auto before = warnings_naming(logs_, file_);
        EXPECT_EQ(DisplayStore::open()->get(), DisplayOptions{});
        EXPECT_EQ(warnings_naming(logs_, file_), before + 1);
        EXPECT_EQ(read(file_), text);  // left as it was until something is saved
    }
}

TEST_F(DisplayFileTest, SavesOwnerOnlyAndLeavesTheSettingsFileAlone) {
    SavedSettings settings;
    settings.remote = "ws://h/l2";
    ASSERT_TRUE(settings.save());
    // Kept as raw text, so that any rewrite of the settings file shows, even one that leaves its
    // values equal.
    const std::string settings_text = read(settings_);

    auto store = DisplayStore::open();
    ASSERT_TRUE(store->update([](DisplayOptions& o) { o = changed_options(); }));
    EXPECT_EQ(test::file_mode(file_), 0600u);
    EXPECT_EQ(read(file_), changed_options().to_file_text());
    // Opens a second store, so the values come from the disk and not from the first store's
    // memory.
    EXPECT_EQ(DisplayStore::open()->get(), changed_options());
    EXPECT_EQ(read(settings_), settings_text);
    EXPECT_EQ(SavedSettings::load(), settings);

    // A file made readable by others is private again after the next save.
    fs::permissions(file_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(store->update([](DisplayOptions& o) { o.flow = false; }));
    EXPECT_EQ(test::file_mode(file_), 0600u);
}

TEST_F(DisplayFileTest, FailedSaveKeepsTheChangeInMemoryAndReportsIt) {
    fs::create_directories(file_);  // a directory where the file should be
    auto store = DisplayStore::open();
    const Status saved = store->update([](DisplayOptions& o) { o.tape_min = 5; });
    ASSERT_FALSE(saved);
    // The error must carry the system's reason, not merely say that saving failed.
    EXPECT_NE(saved.error().find("os error"), std::string::npos) << saved.error();
    // The change stays in force for the running program even though it could not be written.
    EXPECT_EQ(store->get().tape_min, 5);
}

TEST_F(DisplayFileTest, StartValuesComeFromTheFileUnlessTheCommandLineSpeaks) {
    struct Case {
        std::vector<std::string> line;
        std::size_t depth;
        bool luld;
        bool chart;
    };
    auto saved = changed_options();
    // The file says false for both switches, so a true in the results can only come from the
    // command line.
    saved.luld = false;
    saved.chart = false;
    write(file_, saved.to_file_text());
    const std::vector<Case> cases = {
        {{}, 42, false, false},
        {{"--depth", "20"}, 20, false, false},
        {{"--depth", "15"}, 15, false, false},  // the default's value, typed: still the command line's
        {{"--luld-enabled"}, 42, true, false},
        {{"--chart"}, 42, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.empty() ? std::string("(nothing)") : c.line[0]);
        const auto parsed = config::parse(c.line);
        ASSERT_EQ(parsed.kind, config::ParseOutcome::Kind::parsed);
        // Opens the store anew for each case, as a start of the program would; the file was
        // written before the loop and is the same for all of them.
        auto state = make_app_state(AppSettings::merge({}, parsed.args), parsed.args, DisplayStore::open());
        boost::asio::thread_pool pool(1);
        test::TimedHandle handle(pool.get_executor());
        const Dispatcher dispatcher(page_commands());
        const auto s = test::call_command(pool, dispatcher, handle, state, "get_state", "{}");
        ASSERT_TRUE(s);
        const auto j = json::parse(s.value());
        // For a typed 15, the value alone looks like the default; 15 instead of the file's 42
        // shows that having typed the option is what counts.
        EXPECT_EQ(j["depth"], c.depth);
        EXPECT_EQ(j["luld_enabled"], c.luld);
        // No case has an option for this one, so the file's value holds throughout.
        EXPECT_EQ(j["stats_visible"], false);
        const auto d = test::call_command(pool, dispatcher, handle, state, "get_display", "{}");
        ASSERT_TRUE(d);
        EXPECT_EQ(d.value(),
                  R"({"tape_min":200,"large_print":0,"tape_colours":"quote","tape_rows":10000,"flow":true,)"
                  R"("last_symbol":"BRK \"B\"","chart":)" +
                      std::string(c.chart ? "true" : "false") + R"(,"totals":true,"high_contrast":true})");
        // The state keeps the colouring and the chart switch in members of its own, which must be
        // filled from the store at start.
        EXPECT_EQ(state->tape_colours.load(), TapeColours::quote);
        EXPECT_EQ(state->chart_shown.load(), c.chart);
        // --chart shows the pane without changing the saved choice.
        EXPECT_FALSE(DisplayOptions::parse(read(file_)).options.chart);
    }
}

// The display commands, headless, with the store writing into the private HOME.
class DisplayCommandsTest : public DisplayFileTest {
protected:
    // Parses the answer, so comparisons do not depend on member order. A rejected call records a
    // failure and returns a null value.
    json call_ok(const std::string& name, const std::string& args = "{}") {
        auto r = test::call_command(pool_, dispatcher_, handle_, state_, name, args);
        EXPECT_TRUE(r) << name << " " << args << ": " << (r ? std::string() : r.error());
        return r ? json::parse(r.value()) : json();
    }
    std::string call_error(const std::string& name, const std::string& args) {
        auto r = test::call_command(pool_, dispatcher_, handle_, state_, name, args);
        EXPECT_FALSE(r) << name << " " << args << " resolved";
        return r ? std::string() : r.error();
    }
    // Reads the file again on each use. The damaged flag is dropped and a missing file reads as
    // the defaults, so it takes a value other than the default to show that something was written.
    DisplayOptions on_disk() const { return DisplayOptions::parse(read(file_)).options; }

    // Must precede the handle, which is built on its executor.
    boost::asio::thread_pool pool_{2};
    test::TimedHandle handle_{pool_.get_executor()};
    Dispatcher dispatcher_{page_commands()};
    // The base fixture is constructed first, so this store opens inside the private HOME and finds
    // no file.
    std::shared_ptr<AppState> state_ = make_app_state(AppSettings::merge({}, config::Args::defaults()),
                                                      config::Args::defaults(), DisplayStore::open());
};

TEST_F(DisplayCommandsTest, SaveDisplaySavesAppliesAndAnswersTheOptions) {
    EXPECT_EQ(call_ok("get_display"),
              json::parse(R"({"tape_min":0,"large_print":10000,"tape_colours":"tick","tape_rows":200,"flow":false,)"
                          R"("last_symbol":null,"chart":false,"totals":false,"high_contrast":false})"));
    const auto saved =
        call_ok("save_display", R"({"tape_min":100,"large_print":0,"tape_colours":"quote","tape_rows":5000,"high_contrast":true})");
    // The answer holds the other display options too, not only the five that were sent, so the
    // page can take it as the new whole.
    EXPECT_EQ(saved, json::parse(R"({"tape_min":100,"large_print":0,"tape_colours":"quote","tape_rows":5000,)"
                                 R"("flow":false,"last_symbol":null,"chart":false,"totals":false,"high_contrast":true})"));
    EXPECT_EQ(call_ok("get_display"), saved);
    // The new colouring reaches the running state at once, without a restart.
    EXPECT_EQ(state_->tape_colours.load(), TapeColours::quote);
    EXPECT_EQ(on_disk().tape_min, 100);
    EXPECT_EQ(on_disk().tape_colours, TapeColours::quote);
    EXPECT_EQ(on_disk().tape_rows, 5000);
    EXPECT_TRUE(on_disk().high_contrast);
    // Saving display options must not bring the settings file into being.
    EXPECT_FALSE(fs::exists(settings_));
}

TEST_F(DisplayCommandsTest, SaveDisplayRefusesABadFieldAndSavesNothing) {
    struct Case {
        std::string args;
        std::string field;
    };
    // Each case has one bad or missing field among good ones. 300.0 is refused although it is
    // whole, because the number must be written as an integer. 18446744073709551615 and the lowest
    // signed 64-bit value test that huge numbers are refused and not wrapped into range.
    const std::vector<Case> cases = {
        {R"({"tape_min":-1,"large_print":0,"tape_colours":"tick","tape_rows":200,"high_contrast":false})", "tape_min"},
        {R"({"tape_min":1.5,"large_print":0,"tape_colours":"tick","tape_rows":200,"high_contrast":false})", "tape_min"},
        {R"({"tape_min":"5","large_print":0,"tape_colours":"tick","tape_rows":200,"high_contrast":false})", "tape_min"},
        {R"({"tape_min":null,"large_print":0,"tape_colours":"tick","tape_rows":200,"high_contrast":false})", "tape_min"},
        {R"({"tape_min":0,"large_print":1000000000001,"tape_colours":"tick","tape_rows":200,"high_contrast":false})", "large_print"},
        {R"({"tape_min":0,"large_print":-9223372036854775808,"tape_colours":"tick","tape_rows":200,"high_contrast":false})", "large_print"},
        {R"({"tape_min":0,"large_print":0,"tape_colours":"Quote","tape_rows":200,"high_contrast":false})", "tape_colours"},
        {R"({"tape_min":0,"large_print":0,"tape_colours":true,"tape_rows":200,"high_contrast":false})", "tape_colours"},
        {R"({"tape_min":0,"large_print":0,"tape_rows":200,"high_contrast":false})", "tape_colours"},
        {R"({"tape_min":0,"large_print":0,"tape_colours":"tick","tape_rows":49,"high_contrast":false})", "tape_rows"},
        {R"({"tape_min":0,"large_print":0,"tape_colours":"tick","tape_rows":10001,"high_contrast":false})", "tape_rows"},
        {R"({"tape_min":0,"large_print":0,"tape_colours":"tick","tape_rows":18446744073709551615,"high_contrast":false})", "tape_rows"},
        {R"({"tape_min":0,"large_print":0,"tape_colours":"tick","tape_rows":300.0,"high_contrast":false})", "tape_rows"},
        {R"({"tape_min":0,"large_print":0,"tape_colours":"tick","high_contrast":false})", "tape_rows"},
        {R"({"tape_min":0,"large_print":0,"tape_colours":"tick","tape_rows":200,"high_contrast":1})", "high_contrast"},
        {R"({"tape_min":0,"large_print":0,"tape_colours":"tick","tape_rows":200,"high_contrast":null})", "high_contrast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string why = call_error("save_display", c.args);
        // Only the field's name is looked for, so the check holds whether the dispatcher refuses
        // the argument or the command does.
        EXPECT_NE(why.find(c.field), std::string::npos) << why;
    }
    // The good fields next to a bad one are not saved either; the file is never created.
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(state_->tape_colours.load(), TapeColours::tick);
    // The options in memory are untouched as well, not just the file.
    EXPECT_EQ(call_ok("get_display")["tape_min"], 0);
}

TEST_F(DisplayCommandsTest, CheckboxesDepthFlowAndConnectSaveTheirValue) {
    call_ok("set_flow", R"({"on":true})");
    EXPECT_TRUE(on_disk().flow);
    EXPECT_TRUE(call_ok("get_display")["flow"]);
    call_ok("set_stats_visible", R"({"visible":false})");
    EXPECT_FALSE(on_disk().stats);
    call_ok("set_luld_enabled", R"({"enabled":true})");
    EXPECT_TRUE(on_disk().luld);
    call_ok("set_depth", R"({"depth":30})");
    EXPECT_EQ(on_disk().depth, 30u);
    call_ok("set_depth", R"({"depth":500})");  // kept in the page's range on disk
    EXPECT_EQ(on_disk().depth, 50u);
    // The symbol is stored trimmed and in capitals: " abat " becomes "ABAT", both on disk and in
    // the answer to the page.
    call_ok("connect", R"({"symbol":" abat ","depth":15})");
    EXPECT_EQ(on_disk().last_symbol, "ABAT");
    EXPECT_EQ(call_ok("get_display")["last_symbol"], "ABAT");
    // Ends the session that connect started before the remaining switches are tried.
    call_ok("disconnect");
    call_ok("set_flow", R"({"on":false})");
    EXPECT_FALSE(on_disk().flow);
    call_ok("set_chart", R"({"on":true})");
    EXPECT_TRUE(on_disk().chart);
    // set_chart has three places to update: the file, this flag in the running state, and the
    // answer of get_display.
    EXPECT_TRUE(state_->chart_shown.load());
    EXPECT_TRUE(call_ok("get_display")["chart"]);
    call_ok("set_chart", R"({"on":false})");
    EXPECT_FALSE(on_disk().chart);
    EXPECT_FALSE(call_ok("get_display")["chart"]);
    call_ok("set_totals", R"({"on":true})");
    EXPECT_TRUE(on_disk().totals);
    EXPECT_TRUE(call_ok("get_display")["totals"]);
    call_ok("set_totals", R"({"on":false})");
    EXPECT_FALSE(on_disk().totals);
    EXPECT_FALSE(call_ok("get_display")["totals"]);
    EXPECT_FALSE(fs::exists(settings_));
    // After this whole series of saves, the file is still readable and writable by its owner only.
    EXPECT_EQ(test::file_mode(file_), 0600u);
}

}  // namespace
}  // namespace quandrel::app
