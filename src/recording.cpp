#include "recording.hpp"

#include "log.hpp"

#include <zstd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace quandrel::recording {
namespace {

using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get(log_target);
    return l;
}

// magic, version (u16 little-endian), two reserved zero bytes
constexpr std::size_t prefix_bytes = 8;
// kind (u8), offset (u64 LE), length (u32 LE)
constexpr std::size_t record_head_bytes = 13;
// The largest compression window a reader accepts: 8 MiB. The writer's level uses 512 KiB.
constexpr int max_window_log = 23;

// The numbers of the format are written byte by byte, lowest first, so a file reads the same on
// any host: 0x0102 becomes 02 01.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Starts at the highest byte and shifts the others in below it: the four bytes 05 01 00 00 give 1,
// then 1 * 256 + 5 = 261.
std::uint64_t get_le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::string errno_text(int e) { return std::strerror(e); }

// Writes all of `bytes`; the error text on failure.
Status write_all(int fd, const std::uint8_t* p, std::size_t n) {
    // write() may take fewer bytes than it was given. If 60 of 100 are taken, `p` moves on by 60
    // and the loop runs again for the remaining 40.
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            // A signal that arrives before anything was written is not an error of the file, so
            // the same bytes are tried again.
            if (errno == EINTR) continue;
            return Status::failure(errno_text(errno));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

// A file that grows past RLIMIT_FSIZE raises SIGXFSZ, whose default ends the process. A failed
// recording must not end the viewing: the write then fails with EFBIG instead.
void ignore_file_size_signal() {
    // The signal's disposition belongs to the whole process, so setting it once covers every later
    // recording. It also replaces whatever handler was set for SIGXFSZ before.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGXFSZ, SIG_IGN); });
}

// Must cover every RecordKind that is written: Reader::next takes a kind outside this range for
// damage and stops there.
bool known_kind(std::uint8_t k) { return k >= 1 && k <= 5; }

}  // namespace

std::string_view kind_name(RecordKind k) noexcept {
    // There is no default case, so a compiler that warns about switches can point out a new kind
    // without a name. A value outside the enumeration drops through to "unknown".
    switch (k) {
        case RecordKind::websocket_envelope:
            return "websocket";
        case RecordKind::datagram_envelope:
            return "datagram";
        case RecordKind::stream_envelope:
            return "stream";
        case RecordKind::connection_opened:
            return "connection_opened";
        case RecordKind::connection_lost:
            return "connection_lost";
    }
    return "unknown";
}

// The kinds that may carry bytes. The two connection kinds are bare marks in time, and
// Reader::next refuses one whose length is not zero.
bool is_envelope(RecordKind k) noexcept {
    return k == RecordKind::websocket_envelope || k == RecordKind::datagram_envelope ||
           k == RecordKind::stream_envelope;
}


// ---------------------------------------------------------------------------------------------
// Writer

struct Writer::Impl {
    // `path`, `header`, `options`, `on_failure`, `start` and `wake_bytes` are set before the
    // thread starts and not changed afterwards, so both sides read them without the mutex.
    std::string path;
    Header header;
    WriterOptions options;
    FailureHandler on_failure;
    int fd = -1;
    ZSTD_CCtx* cctx = nullptr;
    // Zero point of every record's offset. It is a steady clock, so setting the system time does
    // not disturb the offsets; the wall-clock start is in the header.
    Clock::time_point start;
    std::size_t wake_bytes = 0;  // buffered bytes that wake the writer before its next flush

    // Shared with the feed: guarded by `mutex`.
    std::mutex mutex;
    // Signalled for a stop, an overflow, or a buffer that has reached `wake_bytes`; otherwise the
    // writer wakes by itself when a flush is due.
    std::condition_variable wake;
    std::vector<std::uint8_t> pending;
    bool stop_requested = false;
    // Once set it stays set, and nothing more is accepted. The file therefore ends at the first
    // record that did not fit instead of going on with a gap.
    bool overflow = false;
    // Atomic, so that append can turn records away without taking the mutex once the recording has
    // failed or stopped.
    std::atomic<bool> active{true};

    // The writer thread's own.
    std::vector<std::uint8_t> out;  // compressed bytes waiting for write()
    // Set on the writer thread and read by stop() only after the join, which is why it needs no
    // lock.
    std::string failure;
    // Works on this Impl through a raw pointer, so it must be joined before the Impl is destroyed;
    // ~Writer sees to that by calling stop().
    std::thread thread;
    std::once_flag stopped_once;
    Status final_status;

    // Closes the file when create() gives up halfway. After stop() `fd` is -1, so it is not closed
    // twice.
    ~Impl() {
        if (cctx != nullptr) ZSTD_freeCCtx(cctx);
        if (fd >= 0) ::close(fd);
    }

    // Compresses `in` with the given directive and writes the output.
    Status compress(const std::uint8_t* data, std::size_t n, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{data, n, 0};
        for (;;) {
            const std::size_t chunk = ZSTD_CStreamOutSize();
            out.resize(chunk);
            ZSTD_outBuffer o{out.data(), out.size(), 0};
            const std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
            if (ZSTD_isError(left)) return Status::failure(ZSTD_getErrorName(left));
            if (o.pos > 0) {
                if (auto st = write_all(fd, out.data(), o.pos); !st) return st;
            }
            // When continuing, the call is done once all input is taken, though zstd may still
            // hold part of it back. For a flush or an end, the return value is what is left to
            // write out, and only 0 means that everything has reached the file.
            const bool done = mode == ZSTD_e_continue ? in.pos == in.size : left == 0;
            if (done) return {};
        }
    }

    // A file that was removed keeps taking writes that no one will ever read.
    Status check_still_linked() const {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return Status::failure(errno_text(errno));
        if (st.st_nlink == 0) return Status::failure("the file was removed");
        return {};
    }

    // Runs on the writer thread as its last act. `active` goes false first, so new records are
    // already refused when the handler runs. The handler must not call stop(), which would wait
    // for the very thread it runs on.
    void fail(const std::string& error) {
        active.store(false, std::memory_order_release);
        failure = error;
        logger()->warn("Recording into {} stopped: {}", path, error);
        if (on_failure) on_failure(error);
    }

    void run() {
        std::vector<std::uint8_t> batch;
        // Same capacity as `pending` gets in create(). The two buffers trade places on each round,
        // so neither normally has to grow again.
        batch.reserve(2 * wake_bytes);
        auto last_flush = Clock::now();
        for (;;) {
            bool stopping = false;
            bool overflowed = false;
            {
                std::unique_lock l(mutex);
                // The deadline counts from the last flush, not from now, so wake-ups for a full
                // buffer do not push the next flush back.
                wake.wait_until(l, last_flush + options.flush_interval,
                                [&] { return stop_requested || overflow || pending.size() >= wake_bytes; });
                // Only the swap happens under the mutex; compressing and writing come after it is
                // released, so a slow disk does not block the feed. The stop flag is read under
                // the same lock, so records accepted before the stop are in this batch or an
                // earlier one.
                batch.swap(pending);
                pending.clear();
                stopping = stop_requested;
                overflowed = overflow;
            }
            Status st;
            if (!batch.empty()) st = compress(batch.data(), batch.size(), ZSTD_e_continue);
            batch.clear();
            const auto now = Clock::now();
            // Ending the zstd frame is what lets the reader tell a finished file from one cut off.
            // An overflow ends it too, after the records that did fit, so these read back to a
            // clean end.
            if (st && (stopping || overflowed)) {
                st = compress(nullptr, 0, ZSTD_e_end);
            } else if (st && now - last_flush >= options.flush_interval) {
                // Brings everything so far into the file, which limits what a crash of the process
                // can lose to about one flush interval. This also happens when no record came in,
                // so a removed file is noticed on a quiet feed.
                st = compress(nullptr, 0, ZSTD_e_flush);
                if (st) st = check_still_linked();
                last_flush = now;
            }
            if (st && overflowed) {
                st = Status::failure(fmt::format("the disk does not keep up with the feed ({} bytes waiting)",
                                                 options.buffer_limit));
            }
            if (!st) {
                fail(st.error());
                return;
            }
            if (stopping) return;
        }
    }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The result is dropped here, so a caller who needs to know of an error at the end calls stop()
// first.
Writer::~Writer() { (void)stop(); }

Result<std::shared_ptr<Writer>> Writer::create(const std::string& path, Header header, WriterOptions options,
                                               FailureHandler on_failure) {
    using R = Result<std::shared_ptr<Writer>>;
    // The length is stored in two bytes, and Reader::open refuses a longer symbol as damage.
    if (header.symbol.size() > max_symbol_bytes) return R::failure("symbol too long for a recording");
    ignore_file_size_signal();
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->header = std::move(header);
    impl->header.version = format_version;
    impl->options = options;
    impl->on_failure = std::move(on_failure);
    // O_EXCL makes this fail when the name exists, so an earlier recording is never overwritten,
    // and the unlink after a failed write concerns a file created here. Mode 0600 keeps it to its
    // owner.
    impl->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (impl->fd < 0) return R::failure(fmt::format("cannot create {}: {}", path, errno_text(errno)));
    impl->cctx = ZSTD_createCCtx();
    if (impl->cctx == nullptr) return R::failure("cannot start the compressor");
    (void)ZSTD_CCtx_setParameter(impl->cctx, ZSTD_c_compressionLevel, options.compression_level);
    (void)ZSTD_CCtx_setParameter(impl->cctx, ZSTD_c_checksumFlag, 0);

    // The prefix stays uncompressed, so the reader can judge the kind of file and its version
    // before it starts a decompressor.
    std::vector<std::uint8_t> prefix(magic.begin(), magic.end());
    put_u16(prefix, format_version);
    put_u16(prefix, 0);
    // The header opens the compressed stream: symbol length (2 bytes), symbol, transport (1 byte),
    // start time (8 bytes). A symbol of 3 characters takes 14 bytes.
    std::vector<std::uint8_t> head;
    put_u16(head, static_cast<std::uint16_t>(impl->header.symbol.size()));
    head.insert(head.end(), impl->header.symbol.begin(), impl->header.symbol.end());
    head.push_back(impl->header.transport == Transport::quic ? 1 : 0);
    head.resize(head.size() + 8);
    put_u64(head.data() + head.size() - 8, static_cast<std::uint64_t>(impl->header.start_unix_ns));

    Status st = write_all(impl->fd, prefix.data(), prefix.size());
    // Flushed at once, so a full disk shows up as an error of create(), and the file has a
    // readable header before the first record arrives.
    if (st) st = impl->compress(head.data(), head.size(), ZSTD_e_flush);
    if (!st) {
        ::unlink(path.c_str());
        return R::failure(fmt::format("cannot write {}: {}", path, st.error()));
    }
    // A quarter of the limit, at most 1 MiB: a limit of 2 MiB wakes the writer at 512 KiB, and any
    // limit from 4 MiB up at 1 MiB. The rest is room for records that arrive while it works.
    impl->wake_bytes = std::min<std::size_t>(options.buffer_limit / 4, std::size_t{1} << 20);
    impl->pending.reserve(2 * impl->wake_bytes);
    impl->start = Clock::now();
    // The pointer is taken before the Impl moves into the Writer and stays valid, because only its
    // ownership moves. The thread starts last, when all it reads is in place.
    auto* raw = impl.get();
    std::shared_ptr<Writer> w(new Writer(std::move(impl)));
    raw->thread = std::thread([raw] { raw->run(); });
    return w;
}

namespace {

// Batch stores these absolute ticks until append_batch turns them into offsets, so both must use
// the same clock and unit.
std::int64_t clock_ticks(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The buffer's rules, with its mutex held. A record that would pass the buffer's bound stops
// the recording (the writer ends it).
bool fits(const Writer::Impl& d, std::size_t end, std::size_t length) {
    // `end` is the size the buffer would have with the record in it. With a limit of 1000 and 900
    // bytes waiting, a record of 87 bytes still fits (900 + 13 + 87 = 1000), one of 88 does not.
    return end <= d.options.buffer_limit && length <= max_record_bytes;
}

// A record read before the recording started (gathered with the one that started it) is
// stamped at the start, never before it.
std::uint64_t offset_from_start(const Writer::Impl& d, std::int64_t at_ticks) {
    // With a start at tick 1000, a record at 1500 gets offset 500, and one at 900 gets 0 instead
    // of a negative number that would wrap to a huge one.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, at_ticks - clock_ticks(d.start)));
}

// The writer sleeps until its next flush unless much has come in: one wake-up when the buffer
// passes that mark, not one per record.
bool passes_wake_mark(const Writer::Impl& d, std::size_t size_before) {
    // True only for the record that crosses the mark. Later ones find `size_before` already above
    // it, until the writer has emptied the buffer.
    return size_before < d.wake_bytes && d.pending.size() >= d.wake_bytes;
}

// Adds one record to `pending` with the buffer's mutex held. True when the writer should wake.
bool push_locked(Writer::Impl& d, std::uint8_t kind, std::int64_t at_ticks, std::span<const std::uint8_t> bytes) {
    const std::size_t at = d.pending.size();
    if (!fits(d, at + record_head_bytes + bytes.size(), bytes.size())) {
        // Nothing of the record is added. The writer is woken at once to save what is waiting and
        // end the recording.
        d.overflow = true;
        return true;
    }
    std::uint8_t head[record_head_bytes];
    head[0] = kind;
    put_u64(head + 1, offset_from_start(d, at_ticks));
    put_u32(head + 9, static_cast<std::uint32_t>(bytes.size()));
    // Appended without zero-filling first; the capacity reserved at the start covers the usual
    // backlog, so the feed rarely pays for the buffer's growth.
    d.pending.insert(d.pending.end(), head, head + record_head_bytes);
    d.pending.insert(d.pending.end(), bytes.begin(), bytes.end());
    return passes_wake_mark(d, at);
}

}  // namespace

void Writer::append(RecordKind kind, std::span<const std::uint8_t> bytes, Clock::time_point at) {
    auto& d = *impl_;
    // A cheap early exit only; the flags tested under the mutex below decide.
    if (!d.active.load(std::memory_order_acquire)) return;
    bool notify = false;
    {
        std::lock_guard l(d.mutex);
        if (d.stop_requested || d.overflow) return;
        notify = push_locked(d, static_cast<std::uint8_t>(kind), clock_ticks(at), bytes);
    }
    // Notified after the mutex is released, so the woken writer does not run straight into a lock
    // that is still held.
    if (notify) d.wake.notify_one();
}

// The gathered records are copied into the buffer in one piece and their clock times turned
// into offsets from the start in place. The buffer keeps the whole records before the first one
// that would pass its bound (which stops the recording, as for a single record).
void Writer::append_batch(std::span<const std::uint8_t> gathered) {
    auto& d = *impl_;
    if (!d.active.load(std::memory_order_acquire)) return;
    bool notify = false;
    {
        std::lock_guard l(d.mutex);
        if (d.stop_requested || d.overflow) return;
        const std::size_t at = d.pending.size();
        // Copied whole before any check, so the buffer may pass its limit for a moment; the resize
        // below cuts it back before the mutex is released.
        d.pending.insert(d.pending.end(), gathered.begin(), gathered.end());
        std::size_t pos = at;
        // Walks the new records by their own lengths. With a limit of 1000, 900 bytes waiting and
        // three records of 50 bytes each, the ends are 950, 1000 and 1050: two stay, and the third
        // sets `overflow`.
        while (pos + record_head_bytes <= d.pending.size()) {
            std::uint8_t* head = d.pending.data() + pos;
            const auto length = static_cast<std::size_t>(get_le(head + 9, 4));
            if (d.pending.size() - pos - record_head_bytes < length) break;  // not a Batch's own
            const std::size_t end = pos + record_head_bytes + length;
            if (!fits(d, end, length)) {
                d.overflow = true;
                break;
            }
            put_u64(head + 1, offset_from_start(d, static_cast<std::int64_t>(get_le(head + 1, 8))));
            pos = end;
        }
        // `pos` is the end of the last record accepted, so a refused record, all that follows it
        // and any incomplete tail are dropped together.
        d.pending.resize(pos);
        notify = d.overflow || passes_wake_mark(d, at);
    }
    if (notify) d.wake.notify_one();
}

Status Writer::stop() {
    auto& d = *impl_;
    // Only the first call does the work. Calls made meanwhile wait for it, and all of them return
    // the same status.
    std::call_once(d.stopped_once, [&] {
        {
            std::lock_guard l(d.mutex);
            // Set under the mutex, so the writer cannot miss it between testing its condition and
            // going to sleep.
            d.stop_requested = true;
        }
        d.wake.notify_one();
        // The writer still has to write the last batch and end the frame, so the file may be
        // closed only after the join.
        if (d.thread.joinable()) d.thread.join();
        d.active.store(false, std::memory_order_release);
        // Some file systems report a failed write only at close. An earlier failure is kept, since
        // it is the one that ended the recording.
        if (d.fd >= 0 && ::close(d.fd) != 0 && d.failure.empty()) d.failure = errno_text(errno);
        d.fd = -1;
        d.final_status = d.failure.empty() ? Status{} : Status::failure(d.failure);
    });
    return d.final_status;
}

const std::string& Writer::path() const noexcept { return impl_->path; }
const Header& Writer::header() const noexcept { return impl_->header; }
bool Writer::active() const noexcept { return impl_->active.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------------------------
// Hook

void Hook::attach(std::shared_ptr<Writer> writer) {
    std::lock_guard l(mutex_);
    writer_ = std::move(writer);
    // Follows `writer_` under the mutex and lets callers see without a lock whether anything is
    // recorded. Attaching null switches it off.
    on_.store(writer_ != nullptr, std::memory_order_release);
}

// Both recording calls hold the same mutex, so once this returns no record reaches the writer
// through the hook any more. The caller gets the writer still running and can stop it without
// holding up the feed on this mutex.
std::shared_ptr<Writer> Hook::detach() {
    std::lock_guard l(mutex_);
    on_.store(false, std::memory_order_release);
    return std::exchange(writer_, nullptr);
}

std::shared_ptr<Writer> Hook::writer() const {
    std::lock_guard l(mutex_);
    return writer_;
}

void Hook::record_slow(RecordKind kind, std::span<const std::uint8_t> bytes, Writer::Clock::time_point at) {
    std::lock_guard l(mutex_);
    // The writer may have been detached after the caller looked at on(), so it is tested again
    // under the mutex.
    if (writer_) writer_->append(kind, bytes, at);
}

void Hook::record_batch(std::span<const std::uint8_t> gathered) {
    std::lock_guard l(mutex_);
    if (writer_) writer_->append_batch(gathered);
}

// ---------------------------------------------------------------------------------------------
// Batch

void Batch::add(RecordKind kind, std::span<const std::uint8_t> bytes, Writer::Clock::time_point at) {
    // With no recording attached nothing is gathered, so the feed pays only for this test.
    if (!hook_ || !hook_->on()) return;
    if (bytes.size() > max_record_bytes) {
        // Not gathered: the writer refuses it as it refuses any record beyond the limit.
        flush();
        // The gathered records were handed over just before, so the order in the file stays that
        // of arrival.
        hook_->record(kind, bytes, at);
        return;
    }
    std::uint8_t head[record_head_bytes];
    head[0] = static_cast<std::uint8_t>(kind);
    // The absolute clock time, not yet an offset: the batch does not know when the recording
    // started. append_batch overwrites these 8 bytes.
    put_u64(head + 1, static_cast<std::uint64_t>(clock_ticks(at)));
    put_u32(head + 9, static_cast<std::uint32_t>(bytes.size()));
    gathered_.insert(gathered_.end(), head, head + record_head_bytes);
    gathered_.insert(gathered_.end(), bytes.begin(), bytes.end());
    if (gathered_.size() >= flush_bytes) flush_slow();
}

void Batch::flush_slow() {
    if (hook_) hook_->record_batch(gathered_);
    // Cleared whether or not a writer took the records, so old ones cannot turn up in a later
    // recording. The capacity is kept for the next round.
    gathered_.clear();
}

// ---------------------------------------------------------------------------------------------
// Reader

struct Reader::Impl {
    std::string path;
    std::ifstream file;
    ZSTD_DCtx* dctx = nullptr;
    Header header;
    std::vector<std::uint8_t> in;  // compressed bytes read, not yet decompressed
    std::size_t in_pos = 0;
    std::vector<std::uint8_t> data;  // decompressed bytes not yet parsed
    std::size_t data_pos = 0;
    bool file_done = false;
    // Tells a proper end of the file from a cut: running out of input is clean only while this is
    // true.
    bool frame_ended = true;  // the decompressor sits between frames
    std::string damage;
    std::uint64_t records = 0;
    // Set by warn_once and final: next() returns nothing from then on, because the format has no
    // mark from which to find the next record after damage.
    bool warned = false;

    ~Impl() {
        if (dctx != nullptr) ZSTD_freeDCtx(dctx);
    }

    // Decompresses more into `data`. False at the end of the file (or on damage, with `damage`).
    bool more() {
        // One pass may yield no output, for instance when zstd has read only part of a block, so
        // the loop goes on until there is some or the input ends.
        for (;;) {
            if (in_pos == in.size() && !file_done) {
                in.resize(ZSTD_DStreamInSize());
                file.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()));
                in.resize(static_cast<std::size_t>(file.gcount()));
                in_pos = 0;
                if (in.empty()) file_done = true;
            }
            if (in_pos == in.size() && file_done) {
                if (!frame_ended) damage = "the compressed stream ends early";
                return false;
            }
            // Parsed bytes are dropped first, so `data` never holds more than one record and one
            // output chunk.
            if (data_pos > 0) {
                data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(data_pos));
                data_pos = 0;
            }
            const std::size_t had = data.size();
            data.resize(had + ZSTD_DStreamOutSize());
            ZSTD_inBuffer i{in.data(), in.size(), in_pos};
            ZSTD_outBuffer o{data.data() + had, data.size() - had, 0};
            const std::size_t r = ZSTD_decompressStream(dctx, &o, &i);
            in_pos = i.pos;
            data.resize(had + o.pos);
            if (ZSTD_isError(r)) {
                damage = fmt::format("damaged compressed data ({})", ZSTD_getErrorName(r));
                return false;
            }
            // Zero means that a frame was completed and fully written out. Any other value means
            // that more input or output is expected.
            frame_ended = r == 0;
            if (o.pos > 0) return true;
        }
    }

    // Makes `n` parsed bytes available at data[data_pos]. False when the file ends first.
    bool need(std::size_t n) {
        // Room for the whole record at once (n is bounded by the record limit): a large record
        // is not copied over and over as the buffer grows.
        if (data.capacity() < data_pos + n + ZSTD_DStreamOutSize()) data.reserve(data_pos + n + ZSTD_DStreamOutSize());
        while (data.size() - data_pos < n) {
            if (!more()) return false;
        }
        return true;
    }

    void warn_once() {
        if (warned) return;
        warned = true;
        // Reached with no damage noted when the stream itself ended properly but its last record
        // is incomplete.
        if (damage.empty()) damage = "the file ends inside a record";
        logger()->warn("Recording {} is cut off after {} whole records: {}", path, records, damage);
    }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(const std::string& path) {
    using R = Result<Reader>;
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->file.open(path, std::ios::binary);
    if (!impl->file) return R::failure(fmt::format("cannot open {}: {}", path, errno_text(errno)));
    std::uint8_t prefix[prefix_bytes] = {};
    impl->file.read(reinterpret_cast<char*>(prefix), prefix_bytes);
    const auto got = static_cast<std::size_t>(impl->file.gcount());
    if (got == 0) return R::failure(fmt::format("{} is empty: not a recording", path));
    if (got < magic.size() || std::memcmp(prefix, magic.data(), magic.size()) != 0) {
        return R::failure(fmt::format("{} is not a recording", path));
    }
    if (got < prefix_bytes) return R::failure(fmt::format("{} is cut off before its header", path));
    const auto version = static_cast<std::uint16_t>(get_le(prefix + 4, 2));
    if (version == 0) return R::failure(fmt::format("{} is not a recording (format version 0)", path));
    if (version > format_version) {
        return R::failure(fmt::format("{} is a recording of format version {}; this program reads up to version {}",
                                      path, version, format_version));
    }
    impl->dctx = ZSTD_createDCtx();
    if (impl->dctx == nullptr) return R::failure("cannot start the decompressor");
    // A frame may declare a window of up to 128 MiB (zstd's default limit), which the
    // decompressor would then fill; recordings are written with a far smaller one.
    (void)ZSTD_DCtx_setParameter(impl->dctx, ZSTD_d_windowLogMax, max_window_log);
    impl->frame_ended = false;

    auto& d = *impl;
    const auto cut = [&] {
        return R::failure(fmt::format("{} is cut off before its header{}", path,
                                      d.damage.empty() ? std::string() : ": " + d.damage));
    };
    if (!d.need(2)) return cut();
    const auto symbol_len = static_cast<std::size_t>(get_le(d.data.data() + d.data_pos, 2));
    if (symbol_len > max_symbol_bytes) return R::failure(fmt::format("{} has a damaged header", path));
    if (!d.need(2 + symbol_len + 1 + 8)) return cut();
    const std::uint8_t* p = d.data.data() + d.data_pos + 2;
    d.header.version = version;
    d.header.symbol.assign(reinterpret_cast<const char*>(p), symbol_len);
    p += symbol_len;
    if (*p > 1) return R::failure(fmt::format("{} has a damaged header (transport {})", path, *p));
    d.header.transport = *p == 1 ? Transport::quic : Transport::websocket;
    d.header.start_unix_ns = static_cast<std::int64_t>(get_le(p + 1, 8));
    d.data_pos += 2 + symbol_len + 1 + 8;
    return Reader(std::move(impl));
}

const Header& Reader::header() const noexcept { return impl_->header; }
const std::string& Reader::damage() const noexcept { return impl_->damage; }
std::uint64_t Reader::records_read() const noexcept { return impl_->records; }

std::optional<Record> Reader::next() {
    auto& d = *impl_;
    if (d.warned) return std::nullopt;
    // Being out of bytes exactly between two records is the normal end, and no warning is logged
    // for it.
    if (!d.need(1)) {
        // Nothing left: a clean end when the stream ended, else cut off between records.
        if (!d.damage.empty()) d.warn_once();
        return std::nullopt;
    }
    if (!d.need(record_head_bytes)) {
        d.warn_once();
        return std::nullopt;
    }
    const std::uint8_t* p = d.data.data() + d.data_pos;
    const std::uint8_t kind = p[0];
    const std::uint64_t offset = get_le(p + 1, 8);
    const auto length = static_cast<std::size_t>(get_le(p + 9, 4));
    // Checked before the record's bytes are asked for, so a damaged length cannot make the reader
    // gather gigabytes.
    if (!known_kind(kind) || length > max_record_bytes ||
        (!is_envelope(static_cast<RecordKind>(kind)) && length != 0)) {
        d.damage = fmt::format("a damaged record (kind {}, {} bytes)", kind, length);
        d.warn_once();
        return std::nullopt;
    }
    // `data_pos` still points at the record's head, so head and bytes are asked for together and
    // taken in one step.
    if (!d.need(record_head_bytes + length)) {
        d.warn_once();
        return std::nullopt;
    }
    // Taken again, since need() may have moved the data.
    p = d.data.data() + d.data_pos;
    Record r;
    r.kind = static_cast<RecordKind>(kind);
    r.offset_ns = offset;
    r.bytes.assign(p + record_head_bytes, p + record_head_bytes + length);
    d.data_pos += record_head_bytes + length;
    ++d.records;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Files and directories

std::string file_name(std::string_view symbol, std::chrono::system_clock::time_point when) {
    std::string name;
    for (char c : symbol) {
        // Everything else becomes an underscore, so a symbol cannot add a directory to the path,
        // and a dot is kept only after the first character, so the file is not hidden: "BRK/B"
        // gives "BRK_B" and ".X" gives "_X". Two symbols can end up with the same name, which
        // start_in settles with a number.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || (c == '.' && !name.empty());
        name += plain ? c : '_';
    }
    if (name.empty()) name = "_";
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return fmt::format("{}-{}{}", name, stamp, file_extension);
}

Result<std::string> default_directory() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return Result<std::string>::failure("HOME is not set: there is no place for recordings");
    }
    // Trailing slashes are removed, so "/home/u/" and "/home/u" give the same directory. Nothing
    // is created here; start_in does that.
    std::string dir = home;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/.local/share/velmora/recordings";
}

Status make_directories(const std::string& dir) {
    std::size_t at = 1;
    for (;;) {
        const auto slash = dir.find('/', at);
        const std::string part = dir.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return Status::failure(fmt::format("cannot create {}: {}", part, errno_text(errno)));
        }
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Status::failure(fmt::format("{} is not a directory", dir));
    }
    return {};
}

Result<std::shared_ptr<Writer>> start_in(const std::string& dir, std::string_view symbol, Transport transport,
                                         WriterOptions options, Writer::FailureHandler on_failure) {
    using R = Result<std::shared_ptr<Writer>>;
    if (auto st = make_directories(dir); !st) return R::failure(st.error());
    // One reading of the clock serves both header and file name, so the two agree.
    const auto now = std::chrono::system_clock::now();
    Header header;
    header.symbol = std::string(symbol);
    header.transport = transport;
    header.start_unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::string name = file_name(symbol, now);
    const std::string stem = name.substr(0, name.size() - file_extension.size());
    // A name already taken (two recordings within a second) moves on to the next one; the
    // file is still created exclusively, so a name taken in between fails instead of sharing.
    for (int n = 2; n < 100 && ::access((dir + "/" + name).c_str(), F_OK) == 0; ++n) {
        // The number goes before the extension and runs from 2 to 99. If all of these are taken,
        // create() gets a name that exists and fails.
        name = fmt::format("{}-{}{}", stem, n, file_extension);
    }
    return Writer::create(dir + "/" + name, std::move(header), options, std::move(on_failure));
}

}  // namespace quandrel::recording
