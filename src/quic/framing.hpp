// The byte-level rules of the relay's QUIC protocol, without any transport: the reply line on
// the control stream and the length-prefixed frame of a one-message stream.
//
// Reply line: read byte by byte; a line feed ends it and is not kept (a carriage return before
// it is kept); more than 4096 bytes before the line feed is an error; the bytes must be UTF-8;
// authentication succeeded when the line contains the four characters "ok" with their quotes.
//
// Stream frame: a 4-byte unsigned big-endian length N, then N bytes. N is compared with the
// 1,000,000-byte limit before any buffer is allocated; a frame of exactly the limit is accepted.
// Bytes after the frame are never taken.
//
// Header-only and free of I/O, so that it can be fuzzed and tested on its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quandrel::quic {

inline constexpr std::size_t reply_line_limit = 4096;
inline constexpr std::uint32_t frame_payload_limit = 1'000'000;
inline constexpr std::size_t frame_prefix_bytes = 4;

// Empty when `s` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF),
// otherwise the reason.
[[nodiscard]] inline std::string utf8_error(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        }
        std::size_t good = 1;
        for (std::size_t k = 1; k < len; ++k) {
            if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            const unsigned char b = p[i + k];
            const unsigned char min = (k == 1) ? lo : 0x80;
            const unsigned char max = (k == 1) ? hi : 0xBF;
            if (b < min || b > max) {
                return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " + std::to_string(i);
            }
            ++good;
        }
        i += len;
    }
    return {};
}

// True when the reply line accepts the authentication: it holds "ok" in quotation marks
// anywhere (case-sensitive). Nothing else in the line is looked at.
[[nodiscard]] inline bool reply_accepts(std::string_view line) noexcept {
    return line.find("\"ok\"") != std::string_view::npos;
}

// Collects the reply line one byte at a time.
class ReplyLineReader {
public:
    enum class State {
        more,
        done,
        too_large
    };

    // Takes one byte. After `done` or `too_large` further bytes are not taken.
    State push(std::uint8_t byte) {
        if (state_ != State::more) return state_;
        if (byte == '\n') {
            state_ = State::done;
        } else if (line_.size() == reply_line_limit) {
            state_ = State::too_large;
        } else {
            line_.push_back(static_cast<char>(byte));
        }
        return state_;
    }

    [[nodiscard]] State state() const noexcept { return state_; }
    // The bytes collected so far, without the line feed.
    [[nodiscard]] const std::string& line() const noexcept { return line_; }
    [[nodiscard]] std::string take_line() { return std::move(line_); }

private:
    std::string line_;
    State state_ = State::more;
};

// Reads one frame of a one-message stream. The owner asks where the next bytes go
// (`next_buffer`), writes up to that many there and reports how many (`commit`); the reader
// moves from the prefix to the payload, allocating the payload only once its announced length
// has passed the limit.
class FrameReader {
public:
    enum class State {
        prefix,
        payload,
        done,
        too_large
    };

    // Where the next bytes belong: the rest of the prefix, or the rest of the payload; empty
    // once the frame is complete or refused.
    [[nodiscard]] std::span<std::uint8_t> next_buffer() noexcept {
        switch (state_) {
            case State::prefix:
                return std::span<std::uint8_t>(prefix_).subspan(prefix_filled_);
            case State::payload:
                return std::span<std::uint8_t>(payload_.get() + payload_filled_, announced_ - payload_filled_);
            default:
                return {};
        }
    }

    // `n` bytes (at most next_buffer().size()) were written to next_buffer().
    State commit(std::size_t n) {
        switch (state_) {
            case State::prefix:
                prefix_filled_ += std::min(n, frame_prefix_bytes - prefix_filled_);
                if (prefix_filled_ == frame_prefix_bytes) {
                    announced_ = (std::uint32_t{prefix_[0]} << 24) | (std::uint32_t{prefix_[1]} << 16) |
                                 (std::uint32_t{prefix_[2]} << 8) | std::uint32_t{prefix_[3]};
                    if (announced_ > frame_payload_limit) {
                        state_ = State::too_large;
                    } else {
                        // Not zeroed: every byte is written before the payload is complete.
                        if (announced_ > 0) payload_ = std::make_unique_for_overwrite<std::uint8_t[]>(announced_);
                        state_ = announced_ == 0 ? State::done : State::payload;
                    }
                }
                break;
            case State::payload:
                payload_filled_ += std::min<std::size_t>(n, announced_ - payload_filled_);
                if (payload_filled_ == announced_) state_ = State::done;
                break;
            default:
                break;
        }
        return state_;
    }

    // Copies as much of `bytes` as the frame still needs; returns how many were taken.
    std::size_t feed(std::span<const std::uint8_t> bytes) {
        std::size_t taken = 0;
        while (taken < bytes.size()) {
            const auto dst = next_buffer();
            if (dst.empty()) break;
            const std::size_t n = std::min(dst.size(), bytes.size() - taken);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(taken), n, dst.begin());
            taken += n;
            commit(n);
        }
        return taken;
    }

    [[nodiscard]] State state() const noexcept { return state_; }
    // The length from the prefix (valid once the prefix is complete).
    [[nodiscard]] std::uint32_t announced() const noexcept { return announced_; }
    // The payload: the bytes received so far, all of them once the state is `done`.
    [[nodiscard]] std::span<const std::uint8_t> payload() const noexcept {
        return {payload_.get(), payload_ ? payload_filled_ : 0};
    }

private:
    std::uint8_t prefix_[frame_prefix_bytes] = {};
    std::size_t prefix_filled_ = 0;
    std::uint32_t announced_ = 0;
    std::unique_ptr<std::uint8_t[]> payload_;  // announced_ bytes, allocated once the length passed
    std::size_t payload_filled_ = 0;
    State state_ = State::prefix;
};

}  // namespace quandrel::quic
