// A recording served as if it were the relay (--replay): the original envelopes, byte for byte,
// paced by their recorded receive times divided by the speed.
//
// The recording's connection records split it into connections. Each new subscription, on
// either endpoint, is served the next one; a connection that was lost in the recording is
// dropped where it was lost, so the client reconnects and is served the one that followed.
// After the last connection the cursor starts over, and with --loop the same connection goes on
// with the first one instead of closing.
//
// Used from the simulator's one thread only: nothing is locked.
#pragma once

#include "recording.hpp"
#include "result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quandrel::sim {

struct ReplayEnvelope {
    std::uint64_t offset_ns = 0;
    recording::RecordKind kind = recording::RecordKind::websocket_envelope;
    std::vector<std::uint8_t> bytes;
};

struct ReplayConnection {
    std::vector<ReplayEnvelope> envelopes;
    bool lost = false;  // another connection follows: drop this one after its last envelope
};

class Replay {
public:
    // Reads the whole recording. A cut-off file keeps every whole record (the reader logs the
    // WARN); a file that is no usable recording is an error.
    [[nodiscard]] static Result<std::shared_ptr<Replay>> load(const std::string& path, double speed, bool loop);

    [[nodiscard]] const recording::Header& header() const noexcept { return header_; }
    [[nodiscard]] std::size_t connections() const noexcept { return connections_.size(); }
    [[nodiscard]] std::uint64_t envelopes() const noexcept { return envelopes_; }
    [[nodiscard]] bool loop() const noexcept { return loop_; }
    // 0: as fast as the connection takes.
    [[nodiscard]] double speed() const noexcept { return speed_; }

    // The connection the next subscription is served; moves the cursor on.
    [[nodiscard]] const ReplayConnection& take();

    // When `e` is due on a connection whose first envelope (`first`) went out at `start`.
    [[nodiscard]] std::chrono::steady_clock::time_point due(const ReplayConnection& c, const ReplayEnvelope& e,
                                                            std::chrono::steady_clock::time_point start) const;

private:
    recording::Header header_;
    std::vector<ReplayConnection> connections_;
    std::uint64_t envelopes_ = 0;
    std::size_t next_ = 0;
    double speed_ = 1.0;
    bool loop_ = false;
};

// "max" → 0; a positive number → itself; anything else → an error text.
[[nodiscard]] Result<double> parse_speed(const std::string& text);

}  // namespace quandrel::sim
