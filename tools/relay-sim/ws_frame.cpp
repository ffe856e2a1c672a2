/*
 * Builds outgoing WebSocket frames straight into a shared output buffer and turns incoming client
 * bytes back into messages. On the way out, a frame is opened with a two-byte gap, its payload is
 * appended, and closing it fills the gap in, so begin_frame and end_frame must be paired with only
 * payload written between them. On the way in, fed bytes collect in one string and next() parses
 * from a read position, returning control frames at once and joining data fragments until the
 * final one. Callers repeat next() until it asks for more bytes or reports an error.
 */
#include "ws_frame.hpp"

#include <cstring>

namespace quandrel::sim::ws {

void append_frame(Buffer& out, Opcode opcode, std::string_view payload) {
    const std::size_t at = begin_frame(out);
    out.append(payload);
    end_frame(out, at, opcode);
}

void append_close(Buffer& out, std::uint16_t code, std::string_view reason) {
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xff);
    // A control frame carries at most 125 payload bytes and the code takes two, which leaves 123
    // for the reason.
    payload += reason.substr(0, 123);
    append_frame(out, Opcode::close, payload);
}

std::size_t begin_frame(Buffer& out) {
    const std::size_t at = out.size();
    out.resize(at + 2);
    return at;
}

void end_frame(Buffer& out, std::size_t at, Opcode opcode) {
    const std::size_t len = out.size() - at - 2;
    if (len >= 126) {
        const std::size_t extra = len < 65536 ? 2 : 8;
        out.resize(out.size() + extra);
        // Taken after the resize, which may move the storage. The ranges overlap, hence memmove.
        // For a 300-byte payload, extra is 2, the length bytes become 1 and 44, and h[1] is 126.
        std::uint8_t* payload = out.data() + at + 2;
        std::memmove(payload + extra, payload, len);
        if (extra == 2) {
            payload[0] = static_cast<std::uint8_t>(len >> 8);
            payload[1] = static_cast<std::uint8_t>(len);
        } else {
            for (int i = 0; i < 8; ++i) payload[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(len) >> (56 - 8 * i));
        }
    }
    std::uint8_t* h = out.data() + at;
    h[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
    h[1] = static_cast<std::uint8_t>(len < 126 ? len : (len < 65536 ? 126 : 127));
}

MessageReader::Next MessageReader::fail(std::uint16_t code, std::string text) {
    error_code_ = code;
    error_text_ = std::move(text);
    return Next::error;
}

MessageReader::Next MessageReader::next(Message& out) {
    for (;;) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(in_.data()) + pos_;
        const std::size_t avail = in_.size() - pos_;
        if (avail < 2) break;
        const bool fin = (p[0] & 0x80) != 0;
        const auto opcode = static_cast<Opcode>(p[0] & 0x0f);
        if ((p[0] & 0x70) != 0) return fail(close_code::protocol_error, "reserved bits set");
        if ((p[1] & 0x80) == 0) return fail(close_code::protocol_error, "unmasked client frame");
        std::uint64_t len = p[1] & 0x7f;
        std::size_t header = 2;
        if (len == 126) {
            if (avail < 4) break;
            len = (std::uint64_t{p[2]} << 8) | p[3];
            header = 4;
        } else if (len == 127) {
            if (avail < 10) break;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
            header = 10;
        }
        const bool control = (static_cast<std::uint8_t>(opcode) & 0x08) != 0;
        switch (opcode) {
            case Opcode::continuation:
            case Opcode::text:
            case Opcode::binary:
            case Opcode::close:
            case Opcode::ping:
            case Opcode::pong:
                break;
            default:
                return fail(close_code::protocol_error, "unknown opcode");
        }
        if (control && (!fin || len > 125)) return fail(close_code::protocol_error, "bad control frame");
        if (!control && len + partial_.size() > max_message_) return fail(close_code::too_big, "message too big");
        // Nothing has been consumed yet, so an incomplete frame is parsed again from its first
        // byte on a later call.
        if (avail < header + 4 + len) break;
        const std::uint8_t* mask = p + header;
        const std::uint8_t* data = mask + 4;
        std::string payload(static_cast<std::size_t>(len), '\0');
        for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(data[i] ^ mask[i % 4]);
        pos_ += header + 4 + static_cast<std::size_t>(len);

        // Control frames may arrive between the fragments of a message, so they return here
        // without touching partial_ or in_fragmented_.
        if (control) {
            out.opcode = opcode;
            out.payload = std::move(payload);
            return Next::message;
        }
        if (opcode == Opcode::continuation) {
            if (!in_fragmented_) return fail(close_code::protocol_error, "continuation without a message");
            partial_ += payload;
        } else {
            if (in_fragmented_) return fail(close_code::protocol_error, "new message inside a fragmented one");
            partial_opcode_ = opcode;
            partial_ = std::move(payload);
            in_fragmented_ = true;
        }
        if (fin) {
            in_fragmented_ = false;
            out.opcode = partial_opcode_;
            out.payload = std::move(partial_);
            // A moved-from string has unspecified contents, and the size of partial_ counts
            // towards the limit of the next message.
            partial_.clear();
            return Next::message;
        }
    }
    // Drop what has been consumed so the buffer does not grow over a long connection.
    if (pos_ > 0) {
        // Erasing only once no whole message is left shifts the remaining bytes once per drain,
        // not once per message.
        in_.erase(0, pos_);
        pos_ = 0;
    }
    return Next::need_more;
}

}  // namespace quandrel::sim::ws
