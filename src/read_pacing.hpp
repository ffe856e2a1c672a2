// When a feed's reader takes its socket's next bytes. A relay that sends thousands of small
// messages a second, each in its own TCP segment, would otherwise wake the reader once per
// message: a wake-up and a socket read cost more than decoding the message they bring.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace quandrel {

// Once the feed is busy, socket reads are spaced `window` apart, so that each takes in one piece
// everything that arrived meanwhile. Busy means that the last read brought more than one
// message, or came less than `window` after the read before it. A read of `full` bytes or more
// means the reader is behind the relay: the next read goes at once. A quiet feed (one message
// per read, reads further apart than `window`) is read as soon as its data arrives, so a message
// waits at most `window` longer than it would without pacing.
class ReadPacing {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration window = std::chrono::milliseconds(2);
    static constexpr std::size_t full = std::size_t{16} * 1024;

    // A socket read finished at `at` with `bytes`.
    void read(Clock::time_point at, std::size_t bytes) noexcept {
        previous_ = read_ ? last_ : at - window;
        read_ = true;
        last_ = at;
        bytes_ = bytes;
        messages_ = 0;
    }

    // A message of the last read was taken.
    void message() noexcept { ++messages_; }

    // When the next socket read should be made, if later than `now`; nothing for at once.
    [[nodiscard]] std::optional<Clock::time_point> next_read(Clock::time_point now) const noexcept {
        if (!read_ || bytes_ >= full) return std::nullopt;
        if (messages_ <= 1 && last_ - previous_ >= window) return std::nullopt;
        const auto at = last_ + window;
        if (at <= now) return std::nullopt;
        return at;
    }

private:
    bool read_ = false;
    Clock::time_point previous_{};
    Clock::time_point last_{};
    std::size_t bytes_ = 0;
    int messages_ = 0;
};

}  // namespace quandrel
