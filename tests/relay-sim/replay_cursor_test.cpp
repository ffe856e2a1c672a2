// The replay's connections read back from the file: where connections split, which are dropped
// as lost, starting over, and a file that changed under the replay.
#include "replay.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quandrel::sim {
namespace {

using recording::RecordKind;
namespace fs = std::filesystem;

// Each test gets a fresh directory, so path_ starts out absent and write() can later be called
// again to put another recording at the same path. TearDown removes the whole directory with
// whatever the test left in it.
class ReplayCursorTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/replay-cursor-XXXXXX";
        // mkdtemp fills in the X's in place, so the template must be a writable array, and dir_ is
        // copied from it only afterwards.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/r.qrec";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes the records: a byte string per envelope, "+" a connection opened, "-" one lost.
    void write(const std::vector<std::string>& records) {
        recording::Header h;
        h.symbol = "QCUR";
        auto w = recording::Writer::create(path_, h);
        ASSERT_TRUE(w) << w.error();
        for (const auto& r : records) {
            // Markers are matched as whole strings, so an envelope whose only byte is + or -
            // cannot be written through this helper.
            if (r == "+") {
                w.value()->append(RecordKind::connection_opened);
            } else if (r == "-") {
                w.value()->append(RecordKind::connection_lost);
            } else {
                w.value()->append(RecordKind::websocket_envelope,
                                  {reinterpret_cast<const std::uint8_t*>(r.data()), r.size()});
            }
        }
        // A failed ASSERT here leaves only write(), not the calling test, which then goes on to
        // its Replay::load.
        ASSERT_TRUE(w.value()->stop());
    }

    // Every envelope of one taken connection, and whether it was lost.
    static std::pair<std::vector<std::string>, bool> serve(Replay& r) {
        auto c = r.take();
        std::vector<std::string> got;
        // A null current() means either the end of the connection or a failed read, so broken() is
        // checked after the loop to tell the two apart.
        while (const ReplayEnvelope* e = c->current()) {
            got.emplace_back(e->bytes.begin(), e->bytes.end());
            c->advance();
        }
        EXPECT_EQ(c->broken(), "");
        return {got, c->lost()};
    }

    std::string dir_;
    std::string path_;
};

TEST_F(ReplayCursorTest, ConnectionsAreServedInTurnAndStartOverAfterTheLast) {
    using V = std::vector<std::string>;
    // Begun mid-connection; a loss followed by envelopes without a new connection record; an
    // empty connection; the last one not lost.
    write({"a1", "a2", "-", "b1", "+", "-", "+", "c1", "c2", "c3"});
    auto r = Replay::load(path_, 0.0, true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value()->connections(), 4u);
    EXPECT_EQ(r.value()->envelopes(), 6u);
    // b1 counts as lost although no "-" follows it: the next "+" ends it. The envelopes add up to
    // 2 + 1 + 0 + 3 = 6, and the fifth take() is the first connection again.
    const std::vector<std::pair<V, bool>> want = {
        {{"a1", "a2"}, true}, {{"b1"}, true}, {{}, true}, {{"c1", "c2", "c3"}, false}, {{"a1", "a2"}, true}};
    for (const auto& w : want) EXPECT_EQ(serve(*r.value()), w);
}

TEST_F(ReplayCursorTest, TwoConnectionsServedAtOnceReadTheFileEachOnItsOwn) {
    write({"+", "a1", "a2", "-", "+", "b1", "b2"});
    auto r = Replay::load(path_, 1.0, false);
    ASSERT_TRUE(r) << r.error();
    auto first = r.value()->take();
    auto second = r.value()->take();
    std::vector<std::string> got;
    // One envelope is taken from each connection per round, so a read position shared by the two
    // would break the order a1, b1, a2, b2.
    for (int i = 0; i < 2; ++i) {
        for (auto* c : {first.get(), second.get()}) {
            const ReplayEnvelope* e = c->current();
            ASSERT_NE(e, nullptr);
            got.emplace_back(e->bytes.begin(), e->bytes.end());
            c->advance();
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
    EXPECT_EQ(first->current(), nullptr);
    EXPECT_EQ(second->current(), nullptr);
    EXPECT_TRUE(first->lost());
    EXPECT_FALSE(second->lost());
}

TEST_F(ReplayCursorTest, AFileRemovedOrReplacedAfterStartUpBreaksTheNextConnection) {
    write({"a1", "a2"});
    auto r = Replay::load(path_, 0.0, true);
    ASSERT_TRUE(r) << r.error();
    // The load has already succeeded, so the failure must show up in the connection taken next, as
    // no envelope and a reason in broken().
    fs::remove(path_);
    auto gone = r.value()->take();
    EXPECT_EQ(gone->current(), nullptr);
    EXPECT_NE(gone->broken().find("cannot open"), std::string::npos) << gone->broken();

    write({"x1"});
    // The recording holds a single connection, so this second take() depends on starting over
    // being enabled in load.
    auto replaced = r.value()->take();
    EXPECT_EQ(replaced->current(), nullptr);
    EXPECT_NE(replaced->broken().find("changed"), std::string::npos) << replaced->broken();
}

TEST_F(ReplayCursorTest, PacingFollowsTheFirstEnvelopeAndNeverWaitsForAnEarlierStamp) {
    write({"a1"});
    auto r = Replay::load(path_, 2.0, false);
    ASSERT_TRUE(r) << r.error();
    auto c = r.value()->take();
    const ReplayEnvelope* first = c->current();
    ASSERT_NE(first, nullptr);
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The writer stamps the envelope, so its offset is unknown here and the expected delays are
    // measured from it.
    const std::uint64_t base = first->offset_ns;
    const auto at = [&](std::uint64_t offset) {
        return r.value()->due(*c, ReplayEnvelope{offset, RecordKind::websocket_envelope, {}}, start) - start;
    };
    EXPECT_EQ(at(base), std::chrono::nanoseconds(0));
    // 4,000,000 ns is 4 ms of recorded time, which double speed halves to 2 ms.
    EXPECT_EQ(at(base + 4'000'000), std::chrono::milliseconds(2));  // speed 2
    // When base is 0 no earlier stamp exists, and base - 1 would wrap round to the largest offset.
    EXPECT_EQ(at(base > 0 ? base - 1 : 0), std::chrono::nanoseconds(0));
    // A crafted time near the end of the range is capped instead of overflowing the clock.
    EXPECT_GT(at(~std::uint64_t{0}), std::chrono::hours(24 * 365));
    // The largest offset is about 584 years in nanoseconds. Halved by the speed it is still about
    // 292 years, the limit of a signed 64-bit nanosecond count, so adding it to start could
    // overflow. The two bounds accept any cap between one year and about twenty.
    EXPECT_LT(at(~std::uint64_t{0}), std::chrono::hours(24 * 366 * 20));
}

}  // namespace
}  // namespace quandrel::sim
