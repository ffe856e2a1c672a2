// The display options the window keeps across restarts: the tape's size filter and large-print
// threshold, how the tape colours trades, how many rows it keeps, Flow, the Stats, LULD, Chart
// and Totals checkboxes, the zoom, high contrast, the display depth, the last symbol and the window's place on
// screen. They live in their own file, quandrel-gui-display.json, beside the connection settings
// file.
#pragma once

#include "result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel::app {

// How the tape colours a trade: against the previous trade's price (tick) or against the book's
// best prices when the trade arrives (quote).
enum class TapeColours {
    tick,
    quote
};

[[nodiscard]] std::string_view to_text(TapeColours c);
// "tick" or "quote"; nullopt for anything else.
[[nodiscard]] std::optional<TapeColours> tape_colours_from(std::string_view text);

// The window's outer position and inner size in logical pixels.
struct WindowPlacement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

// The window's saved place, when it lies wholly on one of `monitors` (x, y, width, height each)
// and is at least the window's smallest size; nullopt otherwise.
[[nodiscard]] std::optional<WindowPlacement> usable_placement(
    const std::optional<WindowPlacement>& saved, const std::vector<WindowPlacement>& monitors,
    int min_width, int min_height);

// The display depth's range (the page's depth slider) and default.
inline constexpr std::size_t min_saved_depth = 10;
inline constexpr std::size_t max_saved_depth = 50;
inline constexpr std::size_t default_depth = 15;
// The largest tape minimum and large-print threshold accepted.
inline constexpr std::int64_t max_tape_size = 1'000'000'000'000;
// How many trades the tape keeps: its range (the dialog's) and default.
inline constexpr std::int64_t min_tape_rows = 50;
inline constexpr std::int64_t max_tape_rows = 10'000;
inline constexpr std::int64_t default_tape_rows = 200;

// The page's zoom in per cent: its range, default and the steps Ctrl+= and Ctrl+- go through.
inline constexpr int min_zoom = 50;
inline constexpr int max_zoom = 300;
inline constexpr int default_zoom = 100;

// The zoom one step in (`steps` > 0) or out (< 0) from `percent`: the next of 50, 67, 80, 90,
// 100, 110, 125, 150, 175, 200, 250 and 300 in that direction, kept within the range. A
// `percent` between two steps moves to the next one in that direction.
[[nodiscard]] int zoom_step(int percent, int steps);

struct DisplayOptions {
    std::int64_t tape_min = 0;          // trades below this size stay off the tape
    std::int64_t large_print = 10'000;  // trades of at least this size stand out; 0 = off
    TapeColours tape_colours = TapeColours::tick;
    std::int64_t tape_rows = default_tape_rows;  // the newest trades the tape keeps
    bool flow = false;
    bool stats = true;
    bool luld = false;
    bool chart = false;
    bool totals = false;         // each level's total size beside its first venue's size
    int zoom = default_zoom;     // the page's zoom, per cent
    bool high_contrast = false;  // texts on the ladder's bands and the tape's tints at 4.5:1 or more
    std::size_t depth = default_depth;
    std::optional<std::string> last_symbol;
    std::optional<WindowPlacement> window;

    // `quandrel-gui-display.json` in the connection settings file's directory; absent when
    // that file has no location (HOME unset, empty or not UTF-8). Touches no file.
    [[nodiscard]] static std::optional<std::filesystem::path> file_path();

    struct Parsed;
    // Reads the file's text tolerantly: unknown keys are ignored, a missing member keeps its
    // default, and so does a member of the wrong type or out of range (each member on its own).
    // Text that is not one JSON object gives every default. `damaged` tells whether anything
    // had to be replaced by its default.
    [[nodiscard]] static Parsed parse(std::string_view text);

    // The file's options: the defaults when it is missing or unreadable (silently) or damaged
    // (with one WARN line naming the file). Never fails.
    [[nodiscard]] static DisplayOptions load_from(const std::filesystem::path& path);

    // The file's text: an object indented by two spaces, every member in declaration order,
    // absent values as null, no newline after the closing brace.
    [[nodiscard]] std::string to_file_text() const;

    friend bool operator==(const DisplayOptions&, const DisplayOptions&) = default;
};

struct DisplayOptions::Parsed {
    DisplayOptions options;
    bool damaged = false;
};

// The one owner of the display options file: the program's runtime (the page's commands) and
// the window's GUI thread (its place on screen) both change options through it, and it writes
// the file for each change, one write at a time. Thread-safe; a write blocks the caller for
// the time the file takes to reach the disk.
class DisplayStore {
public:
    // Keeps `initial` and writes changes to `file`; without a file, changes stay in memory.
    DisplayStore(std::optional<std::filesystem::path> file, DisplayOptions initial);

    // The options in the program's file (DisplayOptions::file_path), read once now.
    [[nodiscard]] static std::shared_ptr<DisplayStore> open();

    [[nodiscard]] DisplayOptions get() const;

    // Applies `change` to the options and writes the file. The change stays in memory even when
    // the write fails; the failure is returned (the operating system's description).
    template <typename F>
    [[nodiscard]] Status update(F&& change) {
        std::lock_guard l(mutex_);
        std::forward<F>(change)(options_);
        return write_locked();
    }

    // As update, but a failed write is logged at WARN level instead of returned: for the
    // options that ride along with another action (a checkbox, the depth, a connect).
    template <typename F>
    void update_or_warn(F&& change) {
        const Status saved = update(std::forward<F>(change));
        if (!saved) warn_not_saved(saved.error());
    }

    [[nodiscard]] const std::optional<std::filesystem::path>& file() const { return file_; }

private:
    [[nodiscard]] Status write_locked() const;
    void warn_not_saved(const std::string& why) const;

    const std::optional<std::filesystem::path> file_;
    mutable std::mutex mutex_;  // held during the write, so writes never interleave
    DisplayOptions options_;
};

}  // namespace quandrel::app
