// WebSocket framing (RFC 6455) for the server side, written by hand so that thousands of frames
// can be laid into one buffer and sent with one write. Server frames are unmasked; client
// frames must be masked. No extension is ever negotiated, so the reserved bits must be clear.
#pragma once

#include "buffer.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quandrel::sim::ws {

enum class Opcode : std::uint8_t {
    continuation = 0,
    text = 1,
    binary = 2,
    close = 8,
    ping = 9,
    pong = 10
};

namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t going_away = 1001;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t too_big = 1009;
inline constexpr std::uint16_t internal_error = 1011;
}  // namespace close_code

// Appends one complete frame.
void append_frame(Buffer& out, Opcode opcode, std::string_view payload);
void append_close(Buffer& out, std::uint16_t code, std::string_view reason);

// In-place framing: begin_frame reserves a 2-byte header and returns its offset; write the
// payload after it, then end_frame fills the header (moving the payload when it is 126 bytes
// or longer and needs a longer header).
[[nodiscard]] std::size_t begin_frame(Buffer& out);
void end_frame(Buffer& out, std::size_t at, Opcode opcode);

// One complete message from a client: a text or binary message (fragments joined) or a
// control frame.
struct Message {
    Opcode opcode = Opcode::text;
    std::string payload;
};

// Reassembles client messages from the bytes read off the connection.
class MessageReader {
public:
    explicit MessageReader(std::size_t max_message = 64 * 1024) : max_message_(max_message) {}

    void feed(const void* data, std::size_t n) { in_.append(static_cast<const char*>(data), n); }

    enum class Next {
        message,
        need_more,
        error
    };
    // `message` fills `out`; `error` fills error_code() / error_text() (the connection must be
    // closed with that code).
    Next next(Message& out);

    [[nodiscard]] std::uint16_t error_code() const noexcept { return error_code_; }
    [[nodiscard]] const std::string& error_text() const noexcept { return error_text_; }

private:
    Next fail(std::uint16_t code, std::string text);

    std::size_t max_message_;
    std::string in_;
    std::size_t pos_ = 0;
    std::string partial_;
    Opcode partial_opcode_ = Opcode::text;
    bool in_fragmented_ = false;
    std::uint16_t error_code_ = 0;
    std::string error_text_;
};

}  // namespace quandrel::sim::ws
