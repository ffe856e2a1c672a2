// Bounds on what a relay can make the program hold, show or log: rows per side of the book,
// venues shown per ladder level, the length of each text, and the size and nesting of a JSON
// text message. What lies beyond a bound is dropped (rows, venues, messages) or cut (texts);
// each bound counts its hits for the session and logs one warning per connection when first hit.
#pragma once

#include "utf8.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quandrel {

namespace bounds {
// Rows per side of the book; a real book has a few hundred at most.
inline constexpr std::size_t max_book_rows = 10000;
// Venues shown per ladder level; the rest are summed into one "+N more" entry.
inline constexpr std::size_t max_level_venues = 50;
// Bytes of one text from the relay (company names, venues, times, symbols, status texts).
inline constexpr std::size_t max_text_bytes = 256;
// Bytes of one JSON text message, and its deepest nesting of arrays and objects.
inline constexpr std::size_t max_json_bytes = std::size_t{1} << 20;
inline constexpr std::size_t max_json_depth = 32;
}  // namespace bounds

enum class Bound : std::uint8_t {
    book_rows,
    venues,
    text,
    json_size,
    json_depth
};
inline constexpr std::size_t bound_kinds = 5;

// "book_rows", "venues", "text", "json_size", "json_depth": the names in the tap's stats.
[[nodiscard]] std::string_view bound_name(Bound b) noexcept;

// Cuts `text` to at most bounds::max_text_bytes at a character boundary (utf8.hpp); true when
// it cut.
bool clip_text(std::string& text) noexcept;

// The hits of every bound on one feed: counted for the session, and one warning on the logger
// `target` per connection when a bound is first hit. `hit` is called by the feed's one task,
// `count` from any thread.
class BoundHits {
public:
    explicit BoundHits(const char* target) noexcept : target_(target) {}
    BoundHits(const BoundHits&) = delete;
    BoundHits& operator=(const BoundHits&) = delete;

    // A new connection: every bound warns again when first hit.
    void new_connection() noexcept { warned_.store(0, std::memory_order_relaxed); }
    // `b` was hit (`times` hits at once, e.g. every row a message brought beyond the bound).
    void hit(Bound b, std::string_view symbol, std::uint64_t times = 1);
    [[nodiscard]] std::uint64_t count(Bound b) const noexcept {
        return counts_[static_cast<std::size_t>(b)].load(std::memory_order_relaxed);
    }

private:
    const char* target_;
    std::array<std::atomic<std::uint64_t>, bound_kinds> counts_{};
    std::atomic<std::uint32_t> warned_{0};
};

// Parses one JSON text message of the relay within the size and depth bounds. Not JSON, or
// beyond a bound: nullopt, and `*exceeded` names the bound when one was the reason.
[[nodiscard]] std::optional<nlohmann::json> parse_json_text(std::string_view text,
                                                            std::optional<Bound>* exceeded = nullptr);

}  // namespace quandrel
