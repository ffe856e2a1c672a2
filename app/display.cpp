/*
 * Turns the display options into JSON text and back, and guards the single in-memory copy that is
 * written to disk. Loading goes from the file's bytes through a UTF-8 check and a member-by-member
 * parse, so one bad value costs only that value. Saving goes the other way: a change is applied
 * under the store's mutex and the whole file text is built again and written before the mutex is
 * released. The zoom and window placement helpers are pure functions that share no state with the
 * store.
 */
#include "display.hpp"

#include "gui_log.hpp"
#include "json_writer.hpp"
#include "log.hpp"
#include "settings.hpp"
#include "utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <limits>

namespace quandrel::app {
namespace {

// Not `json`: that would hide quandrel::json from the sources batched after this one.
using Json = nlohmann::json;

// A whole number from `low` to `high`; 5.0 and "5" are not.
std::optional<std::int64_t> integer_in(const Json& v, std::int64_t low, std::int64_t high) {
    if (!v.is_number_integer()) return std::nullopt;
    // The parser stores non-negative integers as unsigned. Without this check a value above the
    // signed maximum would wrap in the conversion below: 18446744073709551615 would become -1 and
    // pass as a window's x.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    }
    const auto n = v.get<std::int64_t>();
    if (n < low || n > high) return std::nullopt;
    return n;
}

// All or nothing: one member that is missing, of the wrong type or out of range rejects the whole
// placement, since a position without its size is of no use. Unknown keys are ignored. The
// position may be negative, but width and height start at 1.
std::optional<WindowPlacement> placement_from(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    constexpr std::int64_t far = 1'000'000;  // beyond any screen; keeps the ints in range
    WindowPlacement p;
    for (const auto& [key, member, low] :
         {std::tuple{"x", &p.x, -far}, std::tuple{"y", &p.y, -far},
          std::tuple{"width", &p.width, std::int64_t{1}}, std::tuple{"height", &p.height, std::int64_t{1}}}) {
        const auto it = v.find(key);
        if (it == v.end()) return std::nullopt;
        const auto n = integer_in(*it, low, far);
        if (!n) return std::nullopt;
        *member = static_cast<int>(*n);
    }
    return p;
}

}  // namespace

// The words must stay the ones tape_colours_from accepts, or a saved file would read back as
// damaged.
std::string_view to_text(TapeColours c) { return c == TapeColours::quote ? "quote" : "tick"; }

std::optional<TapeColours> tape_colours_from(std::string_view text) {
    if (text == "tick") return TapeColours::tick;
    if (text == "quote") return TapeColours::quote;
    return std::nullopt;
}

// The percentage is clamped first, so 20 counts as 50 before any step is taken. With zero steps
// the clamped value comes back even when it is not one of the levels, so 105 stays 105.
int zoom_step(int percent, int steps) {
    static constexpr int levels[] = {50, 67, 80, 90, 100, 110, 125, 150, 175, 200, 250, 300};
    int z = std::clamp(percent, min_zoom, max_zoom);
    for (; steps > 0; --steps) {
        // The first level strictly above z, so a z that is itself a level still moves: 110 goes to
        // 125, and 105 goes to 110.
        const auto* next = std::upper_bound(std::begin(levels), std::end(levels), z);
        z = next == std::end(levels) ? max_zoom : *next;
    }
    for (; steps < 0; ++steps) {
        // The first level not below z; the one before it is strictly smaller. For 105 that finds
        // 110 and gives 100; for 100 it finds 100 itself and gives 90.
        const auto* at = std::lower_bound(std::begin(levels), std::end(levels), z);
        z = at == std::begin(levels) ? min_zoom : *(at - 1);
    }
    return z;
}

std::optional<WindowPlacement> usable_placement(const std::optional<WindowPlacement>& saved,
                                                const std::vector<WindowPlacement>& monitors,
                                                int min_width, int min_height) {
    // A window that straddles two monitors is refused, as is any placement when the monitor list
    // is empty.
    if (!saved || saved->width < min_width || saved->height < min_height) return std::nullopt;
    const auto& w = *saved;
    for (const auto& m : monitors) {
        // In 64 bits: a saved place far off screen must not overflow the sums.
        const auto right = std::int64_t{w.x} + w.width;
        const auto bottom = std::int64_t{w.y} + w.height;
        // Touching edges count as inside: on a monitor at x 0 and 1920 wide, a window at x 1000
        // fits with width 920 but not with 921.
        if (w.x >= m.x && w.y >= m.y && right <= std::int64_t{m.x} + m.width &&
            bottom <= std::int64_t{m.y} + m.height) {
            return saved;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> DisplayOptions::file_path() {
    auto settings = SavedSettings::config_path();
    if (!settings) return std::nullopt;
    return settings->parent_path() / "quandrel-gui-display.json";
}

DisplayOptions::Parsed DisplayOptions::parse(std::string_view text) {
    Parsed out;
    // With exceptions off, a syntax error yields a discarded value, which is tested below.
    // Comments in the text count as syntax errors.
    const Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                                 /*ignore_comments=*/false);
    if (doc.is_discarded() || !doc.is_object()) {
        out.damaged = true;
        return out;
    }
    auto& o = out.options;
    // Each present member is taken when it is valid and otherwise left at its default.
    const auto take = [&](const char* key, auto&& read) {
        const auto it = doc.find(key);
        // A missing key is not damage, so a file without some of the members loads without a
        // warning.
        if (it == doc.end()) return;
        if (!read(*it)) out.damaged = true;
    };
    take("tape_min", [&](const Json& v) {
        const auto n = integer_in(v, 0, max_tape_size);
        if (n) o.tape_min = *n;
        return n.has_value();
    });
    take("large_print", [&](const Json& v) {
        const auto n = integer_in(v, 0, max_tape_size);
        if (n) o.large_print = *n;
        return n.has_value();
    });
    take("tape_colours", [&](const Json& v) {
        const auto c = v.is_string() ? tape_colours_from(v.get_ref<const std::string&>()) : std::nullopt;
        if (c) o.tape_colours = *c;
        return c.has_value();
    });
    take("tape_rows", [&](const Json& v) {
        const auto n = integer_in(v, min_tape_rows, max_tape_rows);
        if (n) o.tape_rows = *n;
        return n.has_value();
    });
    for (const auto& [key, member] : {std::pair{"flow", &o.flow}, std::pair{"stats", &o.stats},
                                      std::pair{"luld", &o.luld}, std::pair{"chart", &o.chart},
                                      std::pair{"totals", &o.totals}, std::pair{"high_contrast", &o.high_contrast}}) {
        // take runs the lambda before it returns, so capturing the loop's member by reference is
        // sound.
        take(key, [&](const Json& v) {
            if (v.is_boolean()) *member = v.get<bool>();
            return v.is_boolean();
        });
    }
    take("depth", [&](const Json& v) {
        const auto n = integer_in(v, min_saved_depth, max_saved_depth);
        if (n) o.depth = static_cast<std::size_t>(*n);
        return n.has_value();
    });
    take("zoom", [&](const Json& v) {
        const auto n = integer_in(v, min_zoom, max_zoom);
        if (n) o.zoom = static_cast<int>(*n);
        return n.has_value();
    });
    take("last_symbol", [&](const Json& v) {
        // null is what to_file_text writes for an absent symbol, so it must not count as damage.
        if (v.is_null()) return true;
        const bool ok = v.is_string();
        if (ok) o.last_symbol = v.get<std::string>();
        return ok;
    });
    take("window", [&](const Json& v) {
        if (v.is_null()) return true;
        o.window = placement_from(v);
        return o.window.has_value();
    });
    return out;
}

DisplayOptions DisplayOptions::load_from(const std::filesystem::path& path) {
    const auto text = read_whole_file(path);
    if (!text) return {};
    const std::string& s = *text;
    // Invalid UTF-8 anywhere gives up the whole file, not just the member that holds it.
    Parsed parsed = is_valid_utf8(s) ? parse(s) : Parsed{DisplayOptions{}, true};
    if (parsed.damaged) {
        logger()->warn("The display options file {} is damaged; what cannot be read is back at its default",
                       path.string());
    }
    // A member of a local is not moved implicitly; without std::move the options would be copied.
    return std::move(parsed.options);
}

std::string DisplayOptions::to_file_text() const {
    std::string out = "{\n";
    // The value is appended as it stands, so it must already be JSON text; strings go through
    // append_string first. Exactly the final call passes last, because a trailing comma would make
    // the file unreadable to parse.
    const auto line = [&out](std::string_view key, std::string_view value, bool last = false) {
        out += "  ";
        ::quandrel::json::append_string(out, key);
        out += ": ";
        out += value;
        out += last ? "\n" : ",\n";
    };
    const auto boolean = [](bool b) { return b ? "true" : "false"; };
    line("tape_min", std::to_string(tape_min));
    line("large_print", std::to_string(large_print));
    std::string colours;
    ::quandrel::json::append_string(colours, to_text(tape_colours));
    line("tape_colours", colours);
    line("tape_rows", std::to_string(tape_rows));
    line("flow", boolean(flow));
    line("stats", boolean(stats));
    line("luld", boolean(luld));
    line("chart", boolean(chart));
    line("totals", boolean(totals));
    line("depth", std::to_string(depth));
    line("zoom", std::to_string(zoom));
    line("high_contrast", boolean(high_contrast));
    std::string symbol = "null";
    if (last_symbol) {
        // append_string adds to what is there, so the "null" placeholder has to go first.
        symbol.clear();
        ::quandrel::json::append_string(symbol, *last_symbol);
    }
    line("last_symbol", symbol);
    std::string placement = "null";
    if (window) {
        placement = "{\"x\": " + std::to_string(window->x) + ", \"y\": " + std::to_string(window->y) +
                    ", \"width\": " + std::to_string(window->width) +
                    ", \"height\": " + std::to_string(window->height) + "}";
    }
    line("window", placement, /*last=*/true);
    out += '}';
    return out;
}

DisplayStore::DisplayStore(std::optional<std::filesystem::path> file, DisplayOptions initial)
    : file_(std::move(file)), options_(std::move(initial)) {}

std::shared_ptr<DisplayStore> DisplayStore::open() {
    auto path = DisplayOptions::file_path();
    // The path is read here, before the next line moves it into the store.
    DisplayOptions options = path ? DisplayOptions::load_from(*path) : DisplayOptions{};
    return std::make_shared<DisplayStore>(std::move(path), std::move(options));
}

DisplayOptions DisplayStore::get() const {
    std::lock_guard l(mutex_);
    return options_;
}

// The caller must hold mutex_, as update does. Locking it again here would deadlock, because
// std::mutex is not recursive.
Status DisplayStore::write_locked() const {
    if (!file_) return {};
    return write_private_file(*file_, options_.to_file_text());
}

// Runs after update has released the mutex; it reads only file_, which is const, so it needs no
// lock.
void DisplayStore::warn_not_saved(const std::string& why) const {
    logger()->warn("Could not save the display options to {}: {}", file_ ? file_->string() : std::string(),
                   why);
}

}  // namespace quandrel::app
