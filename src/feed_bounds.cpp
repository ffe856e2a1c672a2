/*
 * Enforces the limits on relay data and keeps account of what exceeded them. Texts are cut in
 * place, and JSON is measured before it reaches the parser. Hits are added to per-bound counters,
 * while a bit mask holds the warnings to one per bound until a new connection clears it.
 */
#include "feed_bounds.hpp"

#include "log.hpp"

namespace quandrel {

namespace {

std::size_t limit_of(Bound b) noexcept {
    switch (b) {
        case Bound::book_rows: return bounds::max_book_rows;
        case Bound::venues: return bounds::max_level_venues;
        case Bound::text: return bounds::max_text_bytes;
        case Bound::json_size: return bounds::max_json_bytes;
        case Bound::json_depth: return bounds::max_json_depth;
    }
    return 0;
}

// Depth of the deepest nesting of `text`, counting brackets outside strings; stops early once
// it passes `max`.
std::size_t nesting_depth(std::string_view text, std::size_t max) noexcept {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escape = false;
    for (const char c : text) {
        if (in_string) {
            if (escape) {
                escape = false;
            } else if (c == '\\') {
                escape = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        // Brackets inside strings don't nest: `[{"a":"]"}]` gives 2. Bracket kinds aren't matched
        // here, which is left to the parser, and a surplus closing one is ignored so that the
        // unsigned depth can't wrap.
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            if (deepest > max) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

std::string_view bound_name(Bound b) noexcept {
    switch (b) {
        case Bound::book_rows: return "book_rows";
        case Bound::venues: return "venues";
        case Bound::text: return "text";
        case Bound::json_size: return "json_size";
        case Bound::json_depth: return "json_depth";
    }
    return "unknown";
}

bool clip_text(std::string& text) noexcept {
    if (text.size() <= bounds::max_text_bytes) return false;
    // The result may be shorter than the limit, as a character straddling it is dropped whole. The
    // text only shrinks here.
    text.resize(utf8_prefix_length(text, bounds::max_text_bytes));
    return true;
}

void BoundHits::hit(Bound b, std::string_view symbol, std::uint64_t times) {
    const auto i = static_cast<std::size_t>(b);
    // The enumerator's value is the index, so a new Bound also needs a larger `bound_kinds`.
    counts_[i].fetch_add(times, std::memory_order_relaxed);
    const std::uint32_t bit = 1u << i;
    // fetch_or returns the mask as it was before: for Bound::text the bit is 1 << 2 = 4, and
    // finding it already set means the warning is out.
    if ((warned_.fetch_or(bit, std::memory_order_relaxed) & bit) != 0) return;
    log::get(target_)->warn("Relay data beyond the {} bound ({}) for {}: the excess is dropped; "
                            "further hits on this connection are only counted",
                            bound_name(b), limit_of(b), symbol);
}

std::optional<nlohmann::json> parse_json_text(std::string_view text, std::optional<Bound>* exceeded) {
    std::optional<Bound> bound;
    // Size goes first, so the nesting scan never walks an oversized message.
    if (text.size() > bounds::max_json_bytes) {
        bound = Bound::json_size;
    } else if (nesting_depth(text, bounds::max_json_depth) > bounds::max_json_depth) {
        bound = Bound::json_depth;
    }
    // Written on every call, so a caller's old value is reset when the text is merely not JSON.
    if (exceeded != nullptr) *exceeded = bound;
    if (bound) return std::nullopt;
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

}  // namespace quandrel
