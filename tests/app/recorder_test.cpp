/*
 * Runs the recording commands through the page's dispatcher against a relay simulator, then judges
 * the result from three sides: the command replies and state, the status events, and the recording
 * file read back record by record. A test calls use_settings first, since call and the destructor
 * pass on the state it makes. It then connects, waits for the book's update count to grow as proof
 * that data flows, and reads a file back only after its recording has ended.
 */
#include "recorder.hpp"

#include "commands.hpp"
#include "session.hpp"
#include "session_support.hpp"
#include "startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quandrel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::wait_until;
namespace fs = std::filesystem;

// Handed to the session as its key, then searched for in the bytes of each record read back.
constexpr const char* api_key = "rec-KEY-0042";

// The window's recording driven through the page's dispatcher against the simulator, with a
// home directory of its own.
class RecorderTest : public ::testing::Test {
protected:
    // This body runs before the members are destroyed, so the session ends while the pool, the
    // simulator and the handle still exist. The result is dropped because a test may have
    // disconnected already.
    ~RecorderTest() override { (void)call("disconnect"); }

    void use_settings(bool record) {
        auto args = config::Args::defaults();
        args.remote = sim_.l2_url();
        args.api_key = api_key;
        args.luld_ws_url = "ws://127.0.0.1:9/api/ws/luld";
        args.record = record;
        // Merging with empty saved settings lets the values in `args` decide, so nothing depends
        // on a settings file.
        state_ = make_app_state(AppSettings::merge({}, args), args);
    }
    CommandResult call(const std::string& name, const std::string& args = "{}") {
        return test::call_command(pool_, dispatcher_, handle_, state_, name, args);
    }
    // A refused command is a non-fatal failure here and yields a null json; a test that expects a
    // refusal uses call() and inspects the error itself.
    json ok(const std::string& name, const std::string& args = "{}") {
        auto r = call(name, args);
        EXPECT_TRUE(r.ok()) << name << " " << args << ": " << r.error();
        return r ? json::parse(r.value()) : json();
    }
    std::uint64_t book_count() { return test::book_update_count(pool_, state_); }
    bool book_grows_by(std::uint64_t n) {
        // Growth counts from this moment, not from the connect: with 20 updates already seen and n
        // = 200, the wait ends at 220 or gives up after 20 seconds.
        const auto start = book_count();
        return wait_until([&] { return book_count() >= start + n; }, 20s);
    }
    fs::path recordings() const { return home_.dir() / ".local/share/velmora/recordings"; }
    std::vector<json> recording_events() const {
        std::vector<json> out;
        for (const auto& e : handle_.named(events::recording_status)) out.push_back(json::parse(e.payload_json));
        return out;
    }

    // Every record of `path`; checks the header and that the key is nowhere in the file.
    std::vector<recording::Record> read_back(const std::string& path) {
        auto r = recording::Reader::open(path);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        // EXPECT_TRUE does not leave the function, and ASSERT_TRUE cannot be used in one that
        // returns a value, so this return keeps a failed open from being dereferenced.
        if (!r.ok()) return {};
        EXPECT_EQ(r->header().symbol, "ABAT");
        EXPECT_EQ(r->header().transport, Transport::websocket);
        std::vector<recording::Record> out;
        while (auto rec = r->next()) {
            const std::string bytes(rec->bytes.begin(), rec->bytes.end());
            EXPECT_EQ(bytes.find(api_key), std::string::npos);
            out.push_back(std::move(*rec));
        }
        // Running out of records does not by itself show a whole file, so the reader must also
        // report no damage.
        EXPECT_EQ(r->damage(), "");
        return out;
    }

    // Members are destroyed in reverse order: the state goes first, the handle goes before the
    // pool whose executor it holds, and the home directory goes last.
    test::TempHome home_;
    test::LogCapture logs_;
    test::RelaySim sim_{{"--rate", "500"}};
    boost::asio::thread_pool pool_{2};
    test::TimedHandle handle_{pool_.get_executor()};
    Dispatcher dispatcher_{page_commands()};
    std::shared_ptr<AppState> state_;
};

TEST_F(RecorderTest, RecOnAndOffRecordsTheSessionIntoAPrivateFile) {
    use_settings(false);
    EXPECT_EQ(ok("get_state")["recording"], false);
    // Sent in lower case, while the file name and the recorded header are expected to carry ABAT.
    ok("connect", R"({"symbol":"abat","depth":15})");
    ASSERT_TRUE(book_grows_by(20));

    const json on = ok("set_recording", R"({"on":true})");
    ASSERT_EQ(on["recording"], true);
    const std::string file = on["file"];
    EXPECT_EQ(fs::path(file).parent_path(), recordings());
    EXPECT_TRUE(fs::path(file).filename().string().starts_with("ABAT-"));
    EXPECT_EQ(fs::path(file).extension(), ".qrec");
    const json state = ok("get_state");
    EXPECT_EQ(state["recording"], true);
    EXPECT_EQ(state["recording_file"], file);
    EXPECT_EQ(state["recording_error"], nullptr);

    ASSERT_TRUE(book_grows_by(200));
    const json off = ok("set_recording", R"({"on":false})");
    EXPECT_EQ(off, json::parse(R"({"recording":false,"file":null,"error":null})"));
    EXPECT_EQ(ok("get_state")["recording"], false);

    const auto records = read_back(file);
    std::size_t envelopes = 0;
    for (const auto& r : records) {
        if (recording::is_envelope(r.kind)) {
            ++envelopes;
            EXPECT_TRUE(decode_envelope(r.bytes).ok());
        }
    }
    // At least 200 book updates passed between on and off, so 100 envelopes is a loose lower
    // bound.
    EXPECT_GE(envelopes, 100u);

    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file-type bits: a regular file's 0100600 becomes 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(recordings().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto events = recording_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], on);
    EXPECT_EQ(events[1], off);
}

TEST_F(RecorderTest, RecordFlagRecordsEverySessionFromItsStartIntoItsOwnFile) {
    use_settings(true);
    ok("connect", R"({"symbol":"ABAT","depth":15})");
    const json first = ok("get_state");
    ASSERT_EQ(first["recording"], true);
    ASSERT_TRUE(first["recording_file"].is_string());
    ASSERT_TRUE(book_grows_by(50));
    // Connecting again without a disconnect replaces the session, and the new one must begin a
    // file of its own.
    ok("connect", R"({"symbol":"ABAT","depth":15})");
    const json second = ok("get_state");
    ASSERT_TRUE(second["recording_file"].is_string());
    EXPECT_NE(second["recording_file"], first["recording_file"]);
    ASSERT_TRUE(book_grows_by(50));
    ok("disconnect");
    const json after = ok("get_state");
    EXPECT_EQ(after["recording"], true);  // the next session is recorded too
    EXPECT_EQ(after["recording_file"], nullptr);

    for (const json& s : {first, second}) {
        const auto records = read_back(s["recording_file"]);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.front().kind, recording::RecordKind::connection_opened);
        // Its own connection's closing record ends it, and nothing of another connection is in it.
        EXPECT_EQ(records.back().kind, recording::RecordKind::connection_lost);
        EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                [](const auto& r) { return r.kind == recording::RecordKind::connection_opened; }),
                  1);
        // The session's first envelope is the contract information: recorded from the start.
        ASSERT_GE(records.size(), 2u);
        // Record 0 is the opening record, so the first envelope sits at index 1, which the size
        // check above makes valid.
        auto env = decode_envelope(records[1].bytes);
        ASSERT_TRUE(env.ok());
        EXPECT_EQ(std::string(message_tag(env->msg)), "contract_info");
    }
}

TEST_F(RecorderTest, WithoutHomeTheButtonIsRefusedWithTheReason) {
    ::unsetenv("HOME");
    use_settings(false);
    ok("connect", R"({"symbol":"ABAT","depth":15})");
    // Connected and updating: a session ended while its client is still connecting leaves the
    // client's frames to the pool's end.
    ASSERT_TRUE(book_grows_by(1));
    auto r = call("set_recording", R"({"on":true})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "HOME is not set: there is no place for recordings");
    const json state = ok("get_state");
    EXPECT_EQ(state["recording"], false);
    EXPECT_EQ(state["recording_file"], nullptr);
    EXPECT_EQ(state["recording_error"], r.error());
    // Even a refusal is announced: one event, with the same error that the command returned and
    // get_state keeps.
    const auto events = recording_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["error"], r.error());
}

// A failing disk (here: the file removed under the recorder) stops the recording with one WARN
// line and an event; the session goes on updating the book.
TEST_F(RecorderTest, WriteFailureStopsTheRecordingAndViewingGoesOn) {
    use_settings(false);
    ok("connect", R"({"symbol":"ABAT","depth":15})");
    const json on = ok("set_recording", R"({"on":true})");
    const std::string file = on["file"];
    ASSERT_TRUE(book_grows_by(20));
    fs::remove(file);
    // The first event belongs to the switch-on; the second comes from the recording stopping by
    // itself, as no command is sent in between.
    ASSERT_TRUE(wait_until([&] { return recording_events().size() >= 2; }, 20s));
    const json stopped = recording_events().back();
    EXPECT_EQ(stopped["recording"], false);
    EXPECT_EQ(stopped["file"], nullptr);
    EXPECT_EQ(stopped["error"], "Recording stopped: the file was removed");
    std::size_t warns = 0;
    for (const auto& l : logs_.lines()) {
        // The log line names the file, while the event and the state carry a shorter text without
        // the path.
        if (l.find("Recording into " + file + " stopped: the file was removed") != std::string::npos) ++warns;
    }
    EXPECT_EQ(warns, 1u);
    EXPECT_EQ(ok("get_state")["recording_error"], "Recording stopped: the file was removed");
    EXPECT_TRUE(book_grows_by(100));
    EXPECT_EQ(ok("get_state")["connected"], true);
}

}  // namespace
}  // namespace quandrel::app
