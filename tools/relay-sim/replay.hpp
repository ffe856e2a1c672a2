// A recording served as if it were the relay (--replay): the original envelopes, byte for byte,
// paced by their recorded receive times divided by the speed.
//
// The recording's connection records split it into connections. Each new subscription, on
// either endpoint, is served the next one; a connection that was lost in the recording is
// dropped where it was lost, so the client reconnects and is served the one that followed.
// After the last connection the cursor starts over, and with --loop the same connection goes on
// with the first one instead of closing.
//
// Nothing of the recording is kept in memory: start-up reads the file through once to check it
// and count its connections, and every served connection reads its envelopes from the file one
// at a time as they are sent, so what a replay holds is one record (at most 16 MiB) and the
// decompressor's buffers per connection, whatever the file declares. Starting over reopens the
// file.
//
// Used from the simulator's one thread only: nothing is locked.
#pragma once

#include "recording.hpp"
#include "result.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quandrel::sim {

struct ReplayEnvelope {
    std::uint64_t offset_ns = 0;
    recording::RecordKind kind = recording::RecordKind::websocket_envelope;
    std::vector<std::uint8_t> bytes;
};

// Where one recorded connection ends and the next begins, record by record.
class ConnectionSplitter {
public:
    // True when a record of `kind` begins a new connection (the one before it is over).
    bool starts_next(recording::RecordKind kind) noexcept;

private:
    bool opened_ = false;  // the connection began with a connection record
    bool ended_ = false;   // and has seen its end
    bool any_ = false;     // it has envelopes
};

// One recorded connection being served: its envelopes read from the file one at a time.
class ReplayCursor {
public:
    // The envelope to send next (it stays until advance()), or null at the end of the
    // connection.
    [[nodiscard]] const ReplayEnvelope* current();
    void advance() noexcept { current_.reset(); }
    // Another connection follows in the recording: drop this one after its last envelope.
    [[nodiscard]] bool lost() const noexcept { return lost_; }
    // Why the file could not be read again (removed or changed since start-up); empty when
    // it could. A broken connection has no envelopes and must not be started over.
    [[nodiscard]] const std::string& broken() const noexcept { return broken_; }
    // The receive time of the connection's first envelope; 0 before it was read.
    [[nodiscard]] std::uint64_t first_offset_ns() const noexcept { return first_offset_ns_; }

private:
    friend class Replay;

    std::optional<recording::Reader> reader_;
    ConnectionSplitter split_;
    std::size_t index_ = 0;      // the connection the reader is in
    std::size_t target_ = 0;     // the connection served
    std::uint64_t records_ = 0;  // whole records the file had at start-up: reading stops there
    std::optional<ReplayEnvelope> current_;
    std::uint64_t first_offset_ns_ = 0;
    bool started_ = false;
    bool lost_ = false;
    std::string broken_;
};

class Replay {
public:
    // Reads the recording through once, keeping only its header and counts. A cut-off file
    // keeps every whole record (the reader logs the WARN, once); a file that is no usable
    // recording is an error.
    [[nodiscard]] static Result<std::shared_ptr<Replay>> load(const std::string& path, double speed, bool loop);

    [[nodiscard]] const recording::Header& header() const noexcept { return header_; }
    [[nodiscard]] std::size_t connections() const noexcept { return connections_; }
    [[nodiscard]] std::uint64_t envelopes() const noexcept { return envelopes_; }
    [[nodiscard]] bool loop() const noexcept { return loop_; }
    // 0: as fast as the connection takes.
    [[nodiscard]] double speed() const noexcept { return speed_; }

    // The connection the next subscription is served, read from the file from its start; moves
    // the cursor on.
    [[nodiscard]] std::unique_ptr<ReplayCursor> take();

    // When `e` is due on a connection whose first envelope went out at `start`. An envelope
    // stamped before the first is due at once.
    [[nodiscard]] std::chrono::steady_clock::time_point due(const ReplayCursor& c, const ReplayEnvelope& e,
                                                            std::chrono::steady_clock::time_point start) const;

private:
    std::string path_;
    struct stat identity_ {};  // the file read at start-up
    recording::Header header_;
    std::size_t connections_ = 1;
    std::uint64_t envelopes_ = 0;
    std::uint64_t records_ = 0;
    std::size_t next_ = 0;
    double speed_ = 1.0;
    bool loop_ = false;
};

// "max" → 0; a positive number → itself; anything else → an error text.
[[nodiscard]] Result<double> parse_speed(const std::string& text);

}  // namespace quandrel::sim
