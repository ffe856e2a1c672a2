/*
 * Checks that alerts survive on disk, fire on trades and quotes, and can be read and saved through
 * the page's commands. The file tests put text or a list on disk, open a book on that path and
 * compare what it loaded, logged and left in the directory. The firing tests feed a book prices
 * and read the emitted events back from a recording handle. The write after a firing runs on a
 * thread pool, so the pool is joined before the file is read again. The command tests compare
 * exact reply text.
 */
#include "alert_book.hpp"

#include "commands.hpp"
#include "environment.hpp"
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
#include <sys/stat.h>
#include <thread>

namespace quandrel::app {
namespace {

namespace fs = std::filesystem;

// Spells out every field, nulls included, in the order the book writes them: the command test
// compares get_alerts replies with this text character by character, so a reordered key would fail
// there.
const char* const level_alert =
    R"({"id":"a1","symbol":"ABAT","when":"last","op":">=","price":5.2,"size":null,"percent":null,"repeat":false,"enabled":true})";
const char* const print_alert =
    R"({"id":"p","symbol":"ABAT","when":"print","op":null,"price":null,"size":10000,"percent":null,"repeat":true,"enabled":true})";

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Collects the paths before the caller touches them, so a caller may delete the files it gets
// back. The directory must exist, because directory_iterator throws otherwise.
std::vector<fs::path> set_aside_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().find(".damaged-") != std::string::npos) out.push_back(e.path());
    }
    return out;
}

// A list that does not parse marks the test failed and yields no alerts, so value() is not called
// on an error.
std::vector<Alert> alerts_of(const std::string& list) {
    auto a = alerts_from_json(nlohmann::json::parse(list));
    EXPECT_TRUE(a.ok()) << a.error();
    return a ? a.value() : std::vector<Alert>{};
}

// Keeps the ids in the order of the signals; ids() hands out a copy made under the lock.
class RecordingOutlet final : public AlertOutlet {
public:
    void signal(const FiredAlert& f) override {
        std::lock_guard l(m_);
        ids_.push_back(f.alert.id);
    }
    std::vector<std::string> ids() {
        std::lock_guard l(m_);
        return ids_;
    }

private:
    std::mutex m_;
    std::vector<std::string> ids_;
};

class AlertFileTest : public ::testing::Test {
protected:
    test::TempHome home_;
    fs::path file_ = home_.dir() / ".config" / "velmora" / "quandrel-gui-alerts.json";
};

TEST_F(AlertFileTest, LivesBesideTheSettingsFile) { EXPECT_EQ(AlertBook::file_path(), file_); }

TEST_F(AlertFileTest, RoundTripsInTheDocumentedShapeOwnerOnly) {
    auto book = AlertBook::open(file_, nullptr);
    EXPECT_TRUE(book->alerts().empty());
    EXPECT_FALSE(book->problem());
    const auto alerts = alerts_of(std::string("[") + level_alert + "," + print_alert + "]");
    ASSERT_TRUE(book->replace(alerts).ok());
    EXPECT_EQ(test::file_mode(file_), 0600u);
    // Comparing parsed JSON ignores key order and spacing; the next check pins the layout, its 16
    // characters ending just after the line break that follows the opening bracket.
    EXPECT_EQ(nlohmann::json::parse(read_file(file_)),
              nlohmann::json::parse(std::string(R"({"alerts":[)") + level_alert + "," + print_alert + "]}"));
    EXPECT_EQ(read_file(file_).substr(0, 16), "{\n  \"alerts\": [\n");

    auto again = AlertBook::open(file_, nullptr);
    EXPECT_EQ(again->alerts(), alerts);
    EXPECT_FALSE(again->problem());

    // A file made readable by others is tightened at the next save.
    ::chmod(file_.c_str(), 0644);
    ASSERT_TRUE(again->replace({}).ok());
    EXPECT_EQ(test::file_mode(file_), 0600u);
}

TEST_F(AlertFileTest, ADamagedFileIsSetAsideNotOverwritten) {
    // In turn: cut off mid-list, a root that is not an object, alerts that is not a list, alerts
    // absent, bytes that are not UTF-8, and blanks one byte over the size bound. An empty object
    // therefore counts as damaged, not as an empty list.
    const std::vector<std::string> damaged = {
        "{\"alerts\": [", "[]", "{\"alerts\": {}}", "{}", "\xff\xfe", std::string(max_alerts_file_bytes + 1, ' '),
    };
    for (const auto& text : damaged) {
        SCOPED_TRACE(text.substr(0, 20));
        write_file(file_, text);
        // Clears what the previous round set aside, or the count of one below would fail from the
        // second round on. It follows write_file because that creates the directory on the first
        // round.
        for (const auto& p : set_aside_files(file_.parent_path())) fs::remove(p);
        test::LogCapture log;
        auto book = AlertBook::open(file_, nullptr);
        EXPECT_TRUE(book->alerts().empty());
        ASSERT_TRUE(book->problem());
        EXPECT_NE(book->problem()->find("damaged"), std::string::npos) << *book->problem();
        EXPECT_TRUE(log.contains("WARN quandrel_gui: The alerts file"));
        EXPECT_FALSE(fs::exists(file_));
        const auto aside = set_aside_files(file_.parent_path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]), text);
        // Saving now writes a new file and leaves the damaged one where it was put.
        ASSERT_TRUE(book->replace(alerts_of(std::string("[") + level_alert + "]")).ok());
        EXPECT_EQ(read_file(aside[0]), text);
        EXPECT_EQ(AlertBook::open(file_, nullptr)->alerts().size(), 1u);
    }
}

TEST_F(AlertFileTest, AMalformedAlertIsSkippedTheOthersKept) {
    // Read from a file, a bad entry costs only itself. Of four entries the second has no price and
    // the fourth repeats id a1, so a1 and p remain; the log counts positions from 1. The file
    // stays in place, yet problem() is set.
    const std::string bad = R"({"id":"bad","symbol":"ABAT","when":"last","op":">=","price":null})";
    write_file(file_, std::string(R"({"alerts":[)") + level_alert + "," + bad + "," + print_alert + "," +
                          level_alert + "]}");
    test::LogCapture log;
    auto book = AlertBook::open(file_, nullptr);
    ASSERT_EQ(book->alerts().size(), 2u);
    EXPECT_EQ(book->alerts()[0].id, "a1");
    EXPECT_EQ(book->alerts()[1].id, "p");
    EXPECT_TRUE(log.contains("WARN quandrel_gui: Skipping a malformed alert in " + file_.string() +
                             ": alert 2: price must be a number above 0"));
    EXPECT_TRUE(log.contains("alert 4: id a1 is used by an earlier alert"));
    ASSERT_TRUE(book->problem());
    EXPECT_TRUE(set_aside_files(file_.parent_path()).empty());
}

TEST_F(AlertFileTest, AFileThatCannotBeSetAsideRefusesSaves) {
    write_file(file_, "not json");
    ::chmod(file_.parent_path().c_str(), 0500);
    // A user who can write despite mode 0500 could still move the file, so the case cannot be set
    // up and is skipped.
    if (::access(file_.parent_path().c_str(), W_OK) == 0) {
        ::chmod(file_.parent_path().c_str(), 0700);
        GTEST_SKIP() << "running with rights that ignore directory permissions";
    }
    // Opened while the directory is read-only, since renaming a file needs write permission on its
    // directory. The permission is back before replace, so the refusal comes from what open found,
    // not from a failing write.
    auto book = AlertBook::open(file_, nullptr);
    ::chmod(file_.parent_path().c_str(), 0700);
    EXPECT_FALSE(book->replace({}).ok());
    EXPECT_EQ(read_file(file_), "not json");
}

// The book fed as the forwarders feed it: the log line, the event, the outlet, and a once alert
// written back switched off.
TEST_F(AlertFileTest, FiringLogsEmitsSignalsAndPersistsTheSwitchOff) {
    boost::asio::thread_pool pool(1);
    RecordingHandle app(pool.get_executor());
    auto outlet = std::make_shared<RecordingOutlet>();
    write_file(file_, std::string(R"({"alerts":[)") + level_alert + "," + print_alert + "]}");
    auto book = AlertBook::open(file_, outlet);
    test::LogCapture log;

    // 6.0 would meet the level of 5.2, so the silence here is due to the missing symbol alone.
    book->on_trade(app, 6.0, 100);  // no symbol yet: nothing
    EXPECT_TRUE(app.payloads(alert_event).empty());
    book->set_symbol("ABAT");
    // Fires both alerts: 5.25 is at or above 5.2, and 12000 shares reach the print size of 10000.
    // The next trade fires neither, as a1 is now off and 100 shares are too few, which leaves two
    // events.
    book->on_trade(app, 5.25, 12000);
    book->on_trade(app, 5.3, 100);

    const auto events = app.payloads(alert_event);
    ASSERT_EQ(events.size(), 2u);
    const auto first = nlohmann::json::parse(events[0]);
    EXPECT_EQ(first["id"], "a1");
    EXPECT_EQ(first["symbol"], "ABAT");
    EXPECT_EQ(first["when"], "last");
    EXPECT_EQ(first["what"], "last 5.25 at or above 5.2");
    EXPECT_EQ(first["value"], 5.25);
    // The event already carries the switched-off state, although the file is written later.
    EXPECT_EQ(first["enabled"], false);
    // Tells milliseconds from seconds: a present-day time in seconds is about a thousand times
    // smaller.
    EXPECT_GT(first["time_ms"].get<std::int64_t>(), 1'700'000'000'000);
    EXPECT_EQ(nlohmann::json::parse(events[1])["what"], "print of 12000 shares at 5.25");
    EXPECT_TRUE(log.contains("INFO quandrel_gui: Alert: ABAT last 5.25 at or above 5.2"));
    EXPECT_TRUE(log.contains("INFO quandrel_gui: Alert: ABAT print of 12000 shares at 5.25"));
    EXPECT_EQ(outlet->ids(), (std::vector<std::string>{"a1", "p"}));

    pool.join();  // the write-back ran on the runtime
    const auto saved = AlertBook::open(file_, nullptr)->alerts();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_FALSE(saved[0].enabled);
    EXPECT_TRUE(saved[1].enabled);
}

TEST(AlertBookTest, QuotesAreSkippedUnlessABidOrAskAlertWatches) {
    boost::asio::thread_pool pool(1);
    RecordingHandle app(pool.get_executor());
    AlertBook book;
    book.set_symbol("ABAT");
    EXPECT_FALSE(book.wants_quotes());
    // No repeat is given, so the alert fires once. A bid of 4.9 stays under 5 and a bid of 5.0
    // meets it, giving one event.
    ASSERT_TRUE(book.replace(alerts_of(
        R"([{"id":"b","symbol":"ABAT","when":"bid","op":">=","price":5}])")).ok());
    EXPECT_TRUE(book.wants_quotes());
    book.on_quote(app, 4.9, 5.1);
    book.on_quote(app, 5.0, 5.1);
    EXPECT_EQ(app.payloads(alert_event).size(), 1u);
    EXPECT_FALSE(book.wants_quotes());  // the once alert is off now
    pool.join();
}

TEST(AlertBookTest, ABusyRepeatingAlertIsAnnouncedAtMostTenTimesASecond) {
    boost::asio::thread_pool pool(1);
    RecordingHandle app(pool.get_executor());
    AlertBook book;
    ASSERT_TRUE(book.replace(alerts_of(
        R"([{"id":"p","symbol":"ABAT","when":"print","size":1,"repeat":true}])")).ok());
    book.set_symbol("ABAT");
    test::LogCapture log;
    // The 50 trades must fall within one second for the bound to apply: 10 are announced and 40
    // are held back.
    for (int i = 0; i < 50; ++i) book.on_trade(app, 5.0, 100);
    EXPECT_EQ(app.payloads(alert_event).size(), static_cast<std::size_t>(max_announced_per_second));
    // Waits just over a second, so the next trade is announced again as the eleventh event and the
    // log has the count of 40.
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    book.on_trade(app, 5.0, 100);
    EXPECT_EQ(app.payloads(alert_event).size(), static_cast<std::size_t>(max_announced_per_second) + 1);
    EXPECT_TRUE(log.contains("WARN quandrel_gui: 40 alerts fired in one second were not announced"));
    pool.join();
}

// The page's two commands through the dispatcher.
class AlertCommandsTest : public ::testing::Test {
protected:
    // Blocks until the command has finished, so successive calls in a test run strictly in order.
    test::CommandOutcome call(const std::string& name, const std::string& args) {
        return test::start_command(pool_, dispatcher_, handle_, state_, name, args).get();
    }

    // Members are built in this order and destroyed in reverse: the temporary home must exist
    // before state_ asks for the alerts path, and the pool must outlive the handle that uses its
    // executor.
    test::TempHome home_;
    boost::asio::thread_pool pool_{2};
    RecordingHandle handle_{pool_.get_executor()};
    Dispatcher dispatcher_{page_commands()};
    std::shared_ptr<AppState> state_ = [] {
        auto s = make_app_state(AppSettings::merge({}, config::Args::defaults()), config::Args::defaults());
        s->alerts = AlertBook::open(AlertBook::file_path(), nullptr);
        return s;
    }();
};

TEST_F(AlertCommandsTest, SaveThenGetAndRefusalsNameTheField) {
    auto got = call("get_alerts", "{}");
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.text, R"({"alerts":[],"problem":null})");

    const auto saved = call("save_alerts", std::string(R"({"alerts":[)") + level_alert + "]}");
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, "null");
    got = call("get_alerts", "{}");
    EXPECT_EQ(got.text, std::string(R"({"alerts":[)") + level_alert + R"(],"problem":null})");
    EXPECT_TRUE(fs::exists(*AlertBook::file_path()));

    // Unlike loading a file, a save is all or nothing: the second alert's percent is a string, so
    // the valid first one is not taken either.
    const auto refused = call(
        "save_alerts",
        std::string(R"({"alerts":[)") + level_alert +
            R"(,{"id":"x","symbol":"ABAT","when":"luld","percent":"one"}]})");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "Alert 2: percent must be a number above 0 and at most 100");
    // Nothing changed.
    EXPECT_EQ(call("get_alerts", "{}").text,
              std::string(R"({"alerts":[)") + level_alert + R"(],"problem":null})");
    // A missing list and an object in its place are both refused, so neither can pass for an empty
    // list and wipe the alerts.
    EXPECT_FALSE(call("save_alerts", "{}").ok);
    EXPECT_FALSE(call("save_alerts", R"({"alerts":{}})").ok);
}

}  // namespace
}  // namespace quandrel::app
