/*
 * Runs recordings through a full round trip: records go into a Writer, directly or by way of a
 * Hook or a Batch, and a Reader brings them back from the file for comparison. The tests work on
 * real files in a temporary directory, because much of what they check lives there: cut-off
 * streams, permissions, a removed file, a size limit. A complete file needs stop() before it is
 * opened; without it the records can still be read, but the reader reports damage. damage() is
 * asked after read_all has drained the reader. Failures while recording arrive through a callback,
 * which the tests turn into a future, and stop() reports them as well.
 */
#include "recording.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quandrel::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Declared first in the tests that use it, so it is destroyed last: writers and readers made later
// in the same test are gone before their directory is removed.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "qrec-test-XXXXXX").string();
        // mkdtemp replaces the six X characters inside the buffer it is given, so the pattern has
        // to be a writable string of its own, not a temporary or a literal.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error_code reports failure without throwing a filesystem error,
        // which must not escape a destructor. A leftover directory does not fail the test.
        fs::remove_all(path_, ec);
    }
    [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Stream buffer iterators take the bytes as they are, without skipping whitespace as formatted
// input would. A file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Replaces earlier content, so one path can serve several rounds. The stream closes on return, so
// a reader opened afterwards sees everything, including zero bytes inside the content.
void write_file(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

Header make_header(std::string symbol = "ABAT", Transport t = Transport::websocket) {
    Header h;
    h.symbol = std::move(symbol);
    h.transport = t;
    // The digits go down to single nanoseconds on purpose: a detour through microseconds or a
    // double would change the last ones, and the header comparison would notice.
    h.start_unix_ns = 1'765'700'000'123'456'789;
    return h;
}

// A varied sequence: every kind, an empty envelope, and envelope sizes from tiny to 70 kB.
std::vector<Record> sample_records(std::size_t envelopes) {
    std::vector<Record> out;
    // The offset of 0 here is a filler. The writer sets the time itself when the records are
    // appended, and expect_prefix_of does not compare it.
    out.push_back({RecordKind::connection_opened, 0, {}});
    for (std::size_t i = 0; i < envelopes; ++i) {
        // Multiples of 97 get the extreme sizes: 0 and 194 are even and give empty envelopes, 97
        // and 291 are odd and give 70,000 bytes. The others range from 60 to 109 bytes, for
        // example 63 for i = 53.
        const std::size_t size = i % 97 == 0 ? (i % 2 ? 70'000 : 0) : 60 + i % 50;
        std::vector<std::uint8_t> b(size);
        // The content depends on both the record and the position, so neighbouring records differ
        // even at equal places: record 1 starts with 31, 38, 45, record 2 with 62, 69, 76. A
        // swapped or shifted record shows up in the comparison.
        for (std::size_t j = 0; j < size; ++j) b[j] = static_cast<std::uint8_t>((i * 31 + j * 7) & 0xFF);
        const auto kind = i % 3 == 0   ? RecordKind::websocket_envelope
                          : i % 3 == 1 ? RecordKind::datagram_envelope
                                       : RecordKind::stream_envelope;
        out.push_back({kind, 0, std::move(b)});
        // One reconnect in the middle, so a positive count of envelopes yields four more records
        // than asked for: 600 envelopes make 604 records.
        if (i == envelopes / 2) {
            out.push_back({RecordKind::connection_lost, 0, {}});
            out.push_back({RecordKind::connection_opened, 0, {}});
        }
    }
    out.push_back({RecordKind::connection_lost, 0, {}});
    return out;
}

// Stops at the first empty result, which means either the proper end or damage. Only damage()
// tells the two apart, so callers that care ask for it afterwards.
std::vector<Record> read_all(Reader& r) {
    std::vector<Record> out;
    while (auto rec = r.next()) out.push_back(std::move(*rec));
    return out;
}

// Kinds and bytes equal, times in order.
void expect_prefix_of(const std::vector<Record>& got, const std::vector<Record>& written) {
    // Keeps the index into written within bounds below. A failed ASSERT leaves only this helper,
    // not the calling test. A shorter result passes, so callers that need every record compare the
    // counts themselves.
    ASSERT_LE(got.size(), written.size());
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, written[i].kind) << "record " << i;
        EXPECT_EQ(got[i].bytes, written[i].bytes) << "record " << i;
        EXPECT_GE(got[i].offset_ns, last) << "record " << i;
        last = got[i].offset_ns;
    }
}

std::string write_sample(const std::string& path, const std::vector<Record>& records, Header header = make_header()) {
    auto w = Writer::create(path, std::move(header));
    // EXPECT instead of ASSERT, because ASSERT returns without a value and this function returns
    // the file's content.
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error());
    for (const auto& r : records) w.value()->append(r.kind, r.bytes);
    // stop() comes before the file is read: only then does it carry the stream's end, and the
    // returned bytes are a complete recording that callers may cut or alter.
    EXPECT_TRUE(w.value()->stop().ok());
    return read_file(path);
}

TEST(RecordingTest, RecordsReadBackAsWrittenWithHeader) {
    TempDir dir;
    const auto records = sample_records(600);
    const auto path = dir.file("a.qrec");
    write_sample(path, records, make_header("BRK.B", Transport::quic));

    auto r = Reader::open(path);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->header().version, format_version);
    EXPECT_EQ(r->header().symbol, "BRK.B");
    EXPECT_EQ(r->header().transport, Transport::quic);
    EXPECT_EQ(r->header().start_unix_ns, 1'765'700'000'123'456'789);
    const auto got = read_all(r.value());
    EXPECT_EQ(got.size(), records.size());
    expect_prefix_of(got, records);
    EXPECT_EQ(r->damage(), "");
}

// Two appends without a given time are stamped by the writer. The sleep lasts at least 50 ms, so
// the gap has a firm lower bound, while the 5 s limit on the first offset is wide enough for a
// loaded machine and still rules out an absolute clock value.
TEST(RecordingTest, ReceiveTimesAreOffsetsFromTheStart) {
    TempDir dir;
    const auto path = dir.file("t.qrec");
    auto w = Writer::create(path, make_header());
    ASSERT_TRUE(w.ok());
    const auto one = bytes_of("x");
    w.value()->append(RecordKind::websocket_envelope, one);
    std::this_thread::sleep_for(50ms);
    w.value()->append(RecordKind::websocket_envelope, one);
    ASSERT_TRUE(w.value()->stop().ok());
    auto r = Reader::open(path);
    ASSERT_TRUE(r.ok());
    const auto got = read_all(r.value());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_GE(got[1].offset_ns - got[0].offset_ns, 50'000'000u);
    EXPECT_LT(got[0].offset_ns, 5'000'000'000u);
}

TEST(RecordingTest, AGivenReceiveTimeIsKeptAndNeverFallsBeforeTheStart) {
    TempDir dir;
    const auto path = dir.file("t.qrec");
    // The writer takes its start somewhere inside create(), so the two clock readings bracket it.
    // If they are 3 ms apart and the start falls 1 ms after the first, a frame at after + 250ms
    // gets the offset 252 ms, within the checked range of 250 to 253 ms.
    const auto before = Writer::Clock::now();
    auto w = Writer::create(path, make_header());
    ASSERT_TRUE(w.ok());
    const auto after = Writer::Clock::now();
    const auto one = bytes_of("x");
    // A frame read before the recording started, then two read together at one later time.
    w.value()->append(RecordKind::websocket_envelope, one, before - 1s);
    w.value()->append(RecordKind::websocket_envelope, one, after + 250ms);
    w.value()->append(RecordKind::websocket_envelope, one, after + 250ms);
    ASSERT_TRUE(w.value()->stop().ok());
    auto r = Reader::open(path);
    ASSERT_TRUE(r.ok());
    const auto got = read_all(r.value());
    ASSERT_EQ(got.size(), 3u);
    // A time before the start is raised to zero. The offset is unsigned, so a plain subtraction
    // would wrap to a huge value.
    EXPECT_EQ(got[0].offset_ns, 0u);
    const auto span = static_cast<std::uint64_t>(std::chrono::nanoseconds(after - before).count());
    EXPECT_GE(got[1].offset_ns, 250'000'000u);
    EXPECT_LE(got[1].offset_ns, 250'000'000u + span);
    EXPECT_EQ(got[2].offset_ns, got[1].offset_ns);
}

TEST(RecordingTest, FilesThatAreNoUsableRecordingAreRefused) {
    TempDir dir;
    const auto good = write_sample(dir.file("good.qrec"), sample_records(5));
    std::string newer = good;
    // The version follows the four magic bytes, low byte first: raising byte 4 makes it 2, and
    // clearing bytes 4 and 5 makes it 0. The fixed prefix ends after 8 bytes, which is why the
    // last two cases cut there.
    newer[4] = static_cast<char>(format_version + 1);
    std::string version_zero = good;
    version_zero[4] = 0;
    version_zero[5] = 0;
    struct Case {
        const char* name;
        std::string content;
        const char* error_part;
    };
    const std::vector<Case> cases = {
        {"empty", "", "is empty: not a recording"},
        {"text", "seq,type,price\n1,depth,5.0\n", "is not a recording"},
        {"three bytes", "QRE", "is not a recording"},
        {"magic only", "QREC", "cut off before its header"},
        {"newer version", newer, "format version 2; this program reads up to version 1"},
        {"version zero", version_zero, "is not a recording"},
        {"no compressed header", good.substr(0, 8), "cut off before its header"},
        {"garbage after the prefix", good.substr(0, 8) + std::string(64, '\x55'), "cut off before its header"},
    };
    for (const auto& c : cases) {
        const auto path = dir.file(std::string(c.name) + ".qrec");
        write_file(path, c.content);
        auto r = Reader::open(path);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
        // The message has to name the file as well as the reason.
        EXPECT_NE(r.error().find(path), std::string::npos) << c.name << ": " << r.error();
    }
    auto missing = Reader::open(dir.file("missing.qrec"));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("cannot open"), std::string::npos);
}

// A crash leaves a stream without its end, often cut inside a compressed block: every record
// before the cut comes back, then the reader reports the damage.
TEST(RecordingTest, CutOffFileKeepsEveryWholeRecordBeforeTheCut) {
    TempDir dir;
    const auto records = sample_records(3000);
    const auto full = write_sample(dir.file("full.qrec"), records);
    std::size_t last_count = 0;
    // The cuts move towards the end of the same 3,004 records, so a later cut may never yield
    // fewer of them than an earlier one. Even the last leaves off about a thousandth of the file,
    // so the final record cannot come back whole.
    for (const double at : {0.3, 0.6, 0.9, 0.999}) {
        const auto path = dir.file("cut.qrec");
        write_file(path, full.substr(0, static_cast<std::size_t>(static_cast<double>(full.size()) * at)));
        auto r = Reader::open(path);
        ASSERT_TRUE(r.ok()) << r.error();
        const auto got = read_all(r.value());
        expect_prefix_of(got, records);
        EXPECT_LT(got.size(), records.size()) << at;
        EXPECT_GE(got.size(), last_count) << at;
        EXPECT_NE(r->damage(), "") << at;
        // Asking again after the damage stays empty: the reader does not resume behind the cut.
        EXPECT_FALSE(r->next().has_value());
        last_count = got.size();
    }
    EXPECT_GT(last_count, records.size() / 2);
}

// What a crash leaves after a flush: the stream has no end, but everything flushed is whole.
TEST(RecordingTest, FlushedRecordsAreReadableWhileTheWriterRuns) {
    TempDir dir;
    const auto path = dir.file("live.qrec");
    WriterOptions o;
    // Short enough that the data reaches the file well within the 20 s deadline, with no stop() to
    // push it out.
    o.flush_interval = 200ms;
    auto w = Writer::create(path, make_header(), o);
    ASSERT_TRUE(w.ok());
    const auto records = sample_records(200);
    for (const auto& r : records) w.value()->append(r.kind, r.bytes);

    std::vector<Record> got;
    std::string damage;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.size() < records.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        const auto copy = dir.file("crash-copy.qrec");
        // Reads from a snapshot, so the file cannot grow under the reader. The snapshot may still
        // lack a complete header, and then the loop just tries again. Each round starts over and
        // replaces the earlier result.
        write_file(copy, read_file(path));
        auto r = Reader::open(copy);
        if (!r.ok()) continue;
        got = read_all(r.value());
        damage = r->damage();
    }
    EXPECT_TRUE(w.value()->active());
    ASSERT_EQ(got.size(), records.size());
    expect_prefix_of(got, records);
    EXPECT_NE(damage, "");  // the stream's end was not written yet
    EXPECT_TRUE(w.value()->stop().ok());
}

TEST(RecordingTest, RemovedFileStopsTheRecordingWithTheReason) {
    TempDir dir;
    const auto path = dir.file("gone.qrec");
    WriterOptions o;
    o.flush_interval = 50ms;
    // Declared before the writer and so destroyed after it: the callback holds a reference to the
    // promise. A promise takes one value only, and a second set_value would throw, so the test
    // also relies on the failure being reported once.
    std::promise<std::string> failed;
    auto w = Writer::create(path, make_header(), o, [&](const std::string& e) { failed.set_value(e); });
    ASSERT_TRUE(w.ok());
    fs::remove(path);
    // The removal is noticed by the writer while it runs, not by this call: append returns
    // nothing, and the reason arrives through the callback.
    w.value()->append(RecordKind::websocket_envelope, bytes_of("after the removal"));
    auto f = failed.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.get(), "the file was removed");
    EXPECT_FALSE(w.value()->active());
    // Appending after the failure is allowed and has no effect; stop() still returns the first
    // reason.
    w.value()->append(RecordKind::websocket_envelope, bytes_of("ignored"));
    const auto st = w.value()->stop();
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "the file was removed");
}

// A file system that fills up, as RLIMIT_FSIZE makes it (in a child, so the limit stays there):
// the recording stops with the reason and the process goes on.
TEST(RecordingTest, FullDiskStopsTheRecordingAndTheProcessGoesOn) {
    TempDir dir;
    const auto path = dir.file("full.qrec");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Soft and hard limit are both 64 KiB. A write beyond it raises SIGXFSZ, which by default
        // ends the process, and fails with "File too large" only where that signal is ignored,
        // blocked or handled. The parent's WIFEXITED check tells the two outcomes apart.
        rlimit lim{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        WriterOptions o;
        o.flush_interval = 20ms;
        std::promise<std::string> failed;
        auto w = Writer::create(path, make_header(), o, [&](const std::string& e) { failed.set_value(e); });
        // _exit skips destructors, so the child's copy of TempDir does not delete the directory
        // the parent still reads. The codes 10 to 13 name the step that failed.
        if (!w.ok()) ::_exit(10);
        auto f = failed.get_future();
        std::vector<std::uint8_t> noise(4096);
        unsigned x = 12345;
        for (int i = 0; i < 10'000 && f.wait_for(0s) != std::future_status::ready; ++i) {
            // Pseudo-random bytes barely compress, so the file really grows to the limit; constant
            // bytes might never reach it. The unsigned arithmetic wraps by definition. At 4 KiB a
            // record, 10,000 rounds offer about 40 MB against 64 KiB.
            for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
            w.value()->append(RecordKind::websocket_envelope, noise);
            // A pause for each 16 records, 64 KiB of noise, gives the writer time to drain its
            // buffer, so the recording ends at the file size limit and not because the buffer is
            // full.
            if (i % 16 == 0) std::this_thread::sleep_for(1ms);
        }
        if (f.wait_for(30s) != std::future_status::ready) ::_exit(11);
        const std::string e = f.get();
        if (e.find("too large") == std::string::npos) ::_exit(12);
        if (w.value()->active()) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // What was written before the disk filled is a readable, cut-off recording.
    auto r = Reader::open(path);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto got = read_all(r.value());
    EXPECT_NE(r->damage(), "");
    (void)got;
}

// A record of 2,000 bytes can never fit into a buffer of 1,000, so waiting for room would block
// the caller forever. The recording is given up instead.
TEST(RecordingTest, RecordLargerThanTheBufferStopsTheRecordingInsteadOfWaiting) {
    TempDir dir;
    WriterOptions o;
    o.buffer_limit = 1000;
    std::promise<std::string> failed;
    auto w = Writer::create(dir.file("slow.qrec"), make_header(), o, [&](const std::string& e) { failed.set_value(e); });
    ASSERT_TRUE(w.ok());
    w.value()->append(RecordKind::websocket_envelope, std::vector<std::uint8_t>(2000, 1));
    auto f = failed.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_NE(f.get().find("does not keep up"), std::string::npos);
    EXPECT_FALSE(w.value()->active());
}

TEST(RecordingTest, NewFileIsPrivateAndNeverReplacesAnExistingOne) {
    TempDir dir;
    const auto path = dir.file("a.qrec");
    write_file(path, "precious");
    auto w = Writer::create(path, make_header());
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(read_file(path), "precious");

    const auto fresh = dir.file("b.qrec");
    // With the umask at zero nothing masks the mode, so 0600 must come from the writer itself. The
    // umask belongs to the whole process and is put back before the first ASSERT that could leave
    // the test.
    const mode_t old = ::umask(0);
    auto w2 = Writer::create(fresh, make_header());
    ::umask(old);
    ASSERT_TRUE(w2.ok());
    struct stat st{};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RecordingTest, FileNameKeepsTheSymbolInsideTheDirectory) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 14;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 7;
    // Lets mktime decide on daylight saving. The fields are local time, so the expected names hold
    // in every time zone as long as file_name formats local time too.
    tm.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    struct Case {
        std::string symbol;
        std::string name;
    };
    // Separators and bytes outside ASCII each become an underscore, so the two-byte letter gives
    // two. Of the dots only a leading one is replaced: "../../etc/passwd" turns into
    // "_._.._etc_passwd", which is neither hidden nor a path. An empty symbol still gets a name.
    const std::vector<Case> cases = {
        {"ABAT", "ABAT-20261214-090507.qrec"},
        {"BRK.B", "BRK.B-20261214-090507.qrec"},
        {"../../etc/passwd", "_._.._etc_passwd-20261214-090507.qrec"},
        {"..", "_.-20261214-090507.qrec"},
        {".hidden", "_hidden-20261214-090507.qrec"},
        {"A/B\\C", "A_B_C-20261214-090507.qrec"},
        {"\xc3\x84X", "__X-20261214-090507.qrec"},
        {"", "_-20261214-090507.qrec"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_name(c.symbol, when), c.name) << c.symbol;
}

TEST(RecordingTest, StartInCreatesPrivateDirectoriesAndDistinctFiles) {
    TempDir dir;
    const std::string target = (dir.path() / "home/.local/share/velmora/recordings").string();
    const mode_t old = ::umask(0);
    // Both calls normally fall into the same second and use the same symbol, so the time in the
    // name cannot keep the files apart; start_in has to find a free name.
    auto a = start_in(target, "../X", Transport::websocket);
    auto b = start_in(target, "../X", Transport::websocket);
    ::umask(old);
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_NE(a.value()->path(), b.value()->path());
    for (const auto& w : {a.value(), b.value()}) {
        EXPECT_EQ(fs::path(w->path()).parent_path().string(), target);
        // Only the file name is altered for the symbol's sake; the header keeps the symbol as
        // given.
        EXPECT_EQ(w->header().symbol, "../X");
    }
    for (const char* sub : {"home", "home/.local", "home/.local/share/velmora", "home/.local/share/velmora/recordings"}) {
        struct stat st{};
        ASSERT_EQ(::stat((dir.path() / sub).c_str(), &st), 0) << sub;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
    }
}

TEST(RecordingTest, DefaultDirectoryNeedsHome) {
    const char* saved = std::getenv("HOME");
    // Copied because the setenv calls below may invalidate the pointer from getenv. Afterwards the
    // pointer serves only to tell whether HOME was set.
    const std::string keep = saved ? saved : "";
    ::setenv("HOME", "/home/trader/", 1);
    auto d = default_directory();
    ASSERT_TRUE(d.ok());
    // The trailing slash in HOME does not lead to a double one in the result.
    EXPECT_EQ(d.value(), "/home/trader/.local/share/velmora/recordings");
    ::unsetenv("HOME");
    EXPECT_FALSE(default_directory().ok());
    ::setenv("HOME", "", 1);
    auto empty = default_directory();
    ASSERT_FALSE(empty.ok());
    EXPECT_NE(empty.error().find("HOME is not set"), std::string::npos);
    if (saved) ::setenv("HOME", keep.c_str(), 1);
}

TEST(RecordingTest, HookRecordsOnlyWhileAWriterIsAttached) {
    TempDir dir;
    const auto path = dir.file("hook.qrec");
    Hook hook;
    hook.record(RecordKind::websocket_envelope, bytes_of("before"));
    auto w = Writer::create(path, make_header());
    ASSERT_TRUE(w.ok());
    hook.attach(w.value());
    hook.record(RecordKind::websocket_envelope, bytes_of("during"));
    // detach() hands back the writer that was attached. It does not stop it, so the test does that
    // itself before reading.
    EXPECT_EQ(hook.detach(), w.value());
    hook.record(RecordKind::websocket_envelope, bytes_of("after"));
    ASSERT_TRUE(w.value()->stop().ok());
    auto r = Reader::open(path);
    ASSERT_TRUE(r.ok());
    const auto got = read_all(r.value());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, bytes_of("during"));
}

// A feed client's batch: records reach the file when it is flushed (or has gathered enough, or
// ends), in order, with the receive times they were given; nothing is gathered while nothing
// records.
TEST(RecordingTest, BatchHandsOnItsRecordsInOrderWhenFlushedFullOrDone) {
    TempDir dir;
    const auto path = dir.file("batch.qrec");
    auto hook = std::make_shared<Hook>();
    auto w = Writer::create(path, make_header());
    ASSERT_TRUE(w.ok());
    const auto start = Writer::Clock::now();
    const std::vector<std::uint8_t> big(Batch::flush_bytes / 4, 7);
    {
        Batch batch(hook);
        // Nothing is attached yet, so this record is dropped at once and not kept for the writer
        // that comes next.
        batch.add(RecordKind::websocket_envelope, bytes_of("before"), start);
        hook->attach(w.value());
        batch.add(RecordKind::connection_opened);
        batch.add(RecordKind::websocket_envelope, bytes_of("one"), start + 10ms);
        batch.add(RecordKind::websocket_envelope, bytes_of("two"), start + 10ms);
        batch.flush();
        batch.add(RecordKind::websocket_envelope, bytes_of("three"), start + 20ms);
        // The batch's end hands on what it holds.
    }
    {
        Batch batch(hook);
        // Four quarters fill it: they go on without a flush, the fifth stays behind.
        for (int i = 0; i < 5; ++i) batch.add(RecordKind::stream_envelope, big, start + 30ms);
        // Detached while the fifth record is still held: when the batch ends there is no writer to
        // take it. That leaves 1 + 3 + 4 = 8 records in the file.
        EXPECT_EQ(hook->detach(), w.value());
    }
    ASSERT_TRUE(w.value()->stop().ok());
    auto r = Reader::open(path);
    ASSERT_TRUE(r.ok());
    const auto got = read_all(r.value());
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0].kind, RecordKind::connection_opened);
    const std::vector<std::vector<std::uint8_t>> texts{bytes_of("one"), bytes_of("two"), bytes_of("three")};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i + 1].kind, RecordKind::websocket_envelope);
        EXPECT_EQ(got[i + 1].bytes, texts[i]);
    }
    // The given times were start + 10, 10, 20 and 30 ms. The exact start inside the writer is
    // unknown, so only differences are compared: 0, then 10,000,000 ns twice.
    EXPECT_EQ(got[1].offset_ns, got[2].offset_ns);
    EXPECT_EQ(got[3].offset_ns - got[2].offset_ns, 10'000'000u);
    for (std::size_t i = 4; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].kind, RecordKind::stream_envelope);
        EXPECT_EQ(got[i].bytes, big);
        EXPECT_EQ(got[i].offset_ns - got[3].offset_ns, 10'000'000u);
    }
}

TEST(RecordingTest, ABatchedRecordBeyondTheLimitStopsTheRecording) {
    TempDir dir;
    const auto path = dir.file("huge.qrec");
    auto hook = std::make_shared<Hook>();
    auto w = Writer::create(path, make_header());
    ASSERT_TRUE(w.ok());
    hook->attach(w.value());
    {
        Batch batch(hook);
        batch.add(RecordKind::websocket_envelope, bytes_of("kept"), Writer::Clock::now());
        // One byte over the limit ends the recording, but what was added before it is still
        // written. The record after it is refused, although it would fit by itself.
        batch.add(RecordKind::websocket_envelope, std::vector<std::uint8_t>(max_record_bytes + 1, 1),
                  Writer::Clock::now());
        batch.add(RecordKind::websocket_envelope, bytes_of("refused"), Writer::Clock::now());
    }
    const auto status = w.value()->stop();
    EXPECT_FALSE(status.ok());
    auto r = Reader::open(path);
    ASSERT_TRUE(r.ok());
    const auto got = read_all(r.value());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, bytes_of("kept"));
}

}  // namespace
}  // namespace quandrel::recording
