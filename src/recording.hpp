// Recordings of a feed session: every envelope the relay sent, byte for byte, with its receive
// time, plus the moments connections opened and were lost. The format is described in
// docs/recording.md.
//
// `Writer` compresses and writes on a thread of its own; the feed path only copies a record into
// a bounded buffer. `Hook` is what a feed client holds: a flag check when nothing records.
// `Reader` reads a file back, every whole record up to a cut-off or damaged end.
//
// Log lines use the target `quandrel::recording`.
#pragma once

#include "dispatch.hpp"
#include "result.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel::recording {

inline constexpr const char* log_target = "quandrel::recording";

// The first bytes of every recording, outside the compressed stream.
inline constexpr std::string_view magic = "QREC";
// The newest format version this program writes and reads.
inline constexpr std::uint16_t format_version = 1;
// Longest symbol a header holds, and the largest envelope a record holds (the WebSocket
// client's own message limit).
inline constexpr std::size_t max_symbol_bytes = 256;
inline constexpr std::size_t max_record_bytes = std::size_t{16} * 1024 * 1024;
inline constexpr std::string_view file_extension = ".qrec";

enum class RecordKind : std::uint8_t {
    websocket_envelope = 1,  // one binary WebSocket message
    datagram_envelope = 2,   // one QUIC datagram
    stream_envelope = 3,     // the payload of one QUIC one-message stream (length prefix not kept)
    connection_opened = 4,   // subscribed; envelopes follow
    connection_lost = 5,     // the connection ended (lost, or closed by this side)
};

[[nodiscard]] std::string_view kind_name(RecordKind k) noexcept;
[[nodiscard]] bool is_envelope(RecordKind k) noexcept;

struct Header {
    std::uint16_t version = format_version;
    std::string symbol;
    Transport transport = Transport::websocket;
    std::int64_t start_unix_ns = 0;  // wall-clock time of the start, nanoseconds since 1970
};

struct Record {
    RecordKind kind = RecordKind::websocket_envelope;
    std::uint64_t offset_ns = 0;      // receive time, nanoseconds since the recording's start
    std::vector<std::uint8_t> bytes;  // the envelope exactly as received; empty for the others
};

struct WriterOptions {
    // The most the buffer between the feed and the writing thread may hold. When a slow disk
    // lets it fill, the recording stops (as on a write error); the feed never waits.
    std::size_t buffer_limit = std::size_t{32} * 1024 * 1024;
    // Everything received is compressed, flushed and written at least this often.
    std::chrono::milliseconds flush_interval{1000};
    // zstd's level 1: a firehose's envelopes compress about 6.5 to 1 at under half the CPU of
    // level 3 (about 7 to 1), so the writing thread keeps up with the feed on a small machine
    // (bench/recording.cpp).
    int compression_level = 1;
};

// Writes one recording. Thread-safe: records may come from any thread; the compression and the
// writes happen on the writer's own thread.
class Writer {
public:
    // Called once, on the writer's thread, when a write fails (disk full, file removed, buffer
    // overflow) and the recording has stopped. The WARN line is already logged.
    using FailureHandler = std::function<void(const std::string& error)>;

    // Creates `path` (mode 0600, never an existing file) and writes the header at once.
    [[nodiscard]] static Result<std::shared_ptr<Writer>> create(const std::string& path, Header header,
                                                                WriterOptions options = {},
                                                                FailureHandler on_failure = {});
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    using Clock = std::chrono::steady_clock;

    // Appends one record stamped with its receive time `at` (the feed clients pass the time
    // they already read for the socket read that brought it), or with the time now. Never
    // waits for the disk; does nothing once the recording has stopped or failed.
    void append(RecordKind kind, std::span<const std::uint8_t> bytes, Clock::time_point at);
    void append(RecordKind kind, std::span<const std::uint8_t> bytes = {}) { append(kind, bytes, Clock::now()); }
    // Appends the records a `Batch` gathered, in one piece.
    void append_batch(std::span<const std::uint8_t> gathered);

    // Writes what is buffered, ends the compressed stream and closes the file. Idempotent. The
    // failure of an earlier write, or of these last ones, is returned.
    Status stop();

    [[nodiscard]] const std::string& path() const noexcept;
    [[nodiscard]] const Header& header() const noexcept;
    // False after stop() or a failure.
    [[nodiscard]] bool active() const noexcept;

    struct Impl;

private:
    explicit Writer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The feed client's end: records go to the attached writer, if any. Attach and detach from any
// thread while a client runs.
class Hook {
public:
    void attach(std::shared_ptr<Writer> writer);
    // The writer that was attached (null when none); it is not stopped.
    std::shared_ptr<Writer> detach();
    [[nodiscard]] std::shared_ptr<Writer> writer() const;

    void record(RecordKind kind, std::span<const std::uint8_t> bytes, Writer::Clock::time_point at) {
        if (!on_.load(std::memory_order_acquire)) return;
        record_slow(kind, bytes, at);
    }
    void record(RecordKind kind, std::span<const std::uint8_t> bytes = {}) {
        if (!on_.load(std::memory_order_acquire)) return;
        record_slow(kind, bytes, Writer::Clock::now());
    }

    // Hands on what a `Batch` gathered.
    void record_batch(std::span<const std::uint8_t> gathered);
    [[nodiscard]] bool on() const noexcept { return on_.load(std::memory_order_acquire); }

private:
    void record_slow(RecordKind kind, std::span<const std::uint8_t> bytes, Writer::Clock::time_point at);

    std::atomic<bool> on_{false};
    mutable std::mutex mutex_;
    std::shared_ptr<Writer> writer_;
};

// A feed client's envelopes on their way to the hook: gathered on the client's own task and
// handed on in one piece when the client is about to wait for the relay (`flush`), when much has
// gathered, and at the end, so a busy feed takes the recording's locks once per socket read
// instead of once per envelope. One per client task; not thread-safe. Records gathered while a
// recording starts go to it stamped at its start.
class Batch {
public:
    explicit Batch(std::shared_ptr<Hook> hook) : hook_(std::move(hook)) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { flush(); }

    // Gathers one record received at `at` (nothing when nothing records).
    void add(RecordKind kind, std::span<const std::uint8_t> bytes, Writer::Clock::time_point at);
    void add(RecordKind kind) { add(kind, {}, Writer::Clock::now()); }
    // Hands on what was gathered.
    void flush() {
        if (!gathered_.empty()) flush_slow();
    }

    // Gathered bytes that make the batch go on without waiting for `flush`.
    static constexpr std::size_t flush_bytes = 16 * 1024;

private:
    void flush_slow();

    std::shared_ptr<Hook> hook_;
    std::vector<std::uint8_t> gathered_;  // records as in the file, times in Clock ticks
};

// Reads a recording. Not thread-safe.
class Reader {
public:
    // Refuses, with a text that says why, a file that cannot be opened, an empty file, a file
    // that is not a recording, one of a newer format version, and one cut off before its header.
    [[nodiscard]] static Result<Reader> open(const std::string& path);
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();

    [[nodiscard]] const Header& header() const noexcept;

    // The next whole record, or nothing at the end. A file that ends inside a record (cut off by
    // a crash) or whose compressed data is damaged ends there: one WARN line, then nothing.
    [[nodiscard]] std::optional<Record> next();
    // Why the file ended early; empty when it ended cleanly (or has not ended yet).
    [[nodiscard]] const std::string& damage() const noexcept;
    [[nodiscard]] std::uint64_t records_read() const noexcept;

    struct Impl;

private:
    explicit Reader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The file name of a recording: {SYMBOL}-{YYYYMMDD-HHMMSS}.qrec, the time in local time. Only
// ASCII letters, digits, '-' and '_' of the symbol are kept ('.' too, but not first); any other
// byte becomes '_', so no symbol can name another directory.
[[nodiscard]] std::string file_name(std::string_view symbol, std::chrono::system_clock::time_point when);

// $HOME/.local/share/velmora/recordings; fails when HOME is unset or empty.
[[nodiscard]] Result<std::string> default_directory();

// Creates `dir` and every missing parent with mode 0700.
[[nodiscard]] Status make_directories(const std::string& dir);

// Opens a new recording of `symbol` in `dir` (created as needed), named by file_name(); when
// that name is taken, "-2", "-3", … before the extension.
[[nodiscard]] Result<std::shared_ptr<Writer>> start_in(const std::string& dir, std::string_view symbol,
                                                       Transport transport, WriterOptions options = {},
                                                       Writer::FailureHandler on_failure = {});

}  // namespace quandrel::recording
