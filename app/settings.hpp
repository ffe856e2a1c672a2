// The connection settings in use (AppSettings) and their saved form (SavedSettings), kept in
// $HOME/.config/velmora/quandrel-gui.json.
#pragma once

#include "config.hpp"
#include "result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quandrel::app {

struct SavedSettings;

struct AppSettings {
    std::string remote;
    std::optional<std::string> api_key;
    std::string luld_ws_url;
    std::string protocol;
    std::string quic_url;

    // Member by member: the saved value when present (an empty saved key included), otherwise
    // the command line's value (which already holds its default).
    [[nodiscard]] static AppSettings merge(const SavedSettings& saved, const config::Args& args);

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

struct SavedSettings {
    std::optional<std::string> remote;
    std::optional<std::string> api_key;
    std::optional<std::string> luld_ws_url;
    std::optional<std::string> protocol;
    std::optional<std::string> quic_url;

    [[nodiscard]] static SavedSettings from(const AppSettings& s);

    // $HOME/.config/velmora/quandrel-gui.json; absent when HOME is unset, empty or not UTF-8.
    // Touches no file.
    [[nodiscard]] static std::optional<std::filesystem::path> config_path();

    // The file's values, or every member absent when there is no path, the file is missing, or
    // it is rejected: not a regular file, larger than 1 MiB, unreadable, or invalid (see parse).
    // A rejected file logs one warning naming the path and the reason (never a value) and is
    // kept: the next save moves it aside to "<path>.rejected" first. Never fails.
    [[nodiscard]] static SavedSettings load();
    [[nodiscard]] static SavedSettings load_from(const std::filesystem::path& path);


    // Reads the file's text. Tolerant: any subset of the five keys, null for absent, unknown
    // keys ignored. Strict: a duplicated known key, a known key whose value is neither a string
    // nor null, anything but one object, trailing text or any syntax error gives nullopt.
    [[nodiscard]] static std::optional<SavedSettings> parse(std::string_view text);
    // The same, with the reason of a refusal ("damaged: not valid JSON", "`api_key` is not
    // text", …), which never repeats a value of the file; text that is not UTF-8 is refused too.
    [[nodiscard]] static Result<SavedSettings> parse_checked(std::string_view text);

    // The file's text: indented by two spaces, the five members always present in their order,
    // absent as null, no newline after the closing brace.
    [[nodiscard]] std::string to_file_text() const;

    // Writes the file (owner read/write only), after moving a rejected file aside (see load);
    // with no path, does nothing and succeeds. On failure, the operating system's description
    // of it.
    [[nodiscard]] Status save() const;
    // Creates the missing parent directories, writes a temporary file (mode 0600) in the same
    // directory and renames it over `path`, so the old file survives a failed write and the
    // contents are never readable by others. An existing file that cannot be written (a
    // directory, a file without write permission) is left alone and reported.
    [[nodiscard]] Status save_to(const std::filesystem::path& path) const;

    friend bool operator==(const SavedSettings&, const SavedSettings&) = default;
};

// What the settings file at `path` holds, and why it is rejected (empty: accepted, or no file).
struct SettingsInspection {
    SavedSettings settings;
    std::string problem;
};
[[nodiscard]] SettingsInspection inspect_settings_file(const std::filesystem::path& path);

// Replaces the file at `path` with `text` the safe way: creates the missing parent directories,
// writes a temporary file (mode 0600) in the same directory, flushes it to disk and renames it
// over `path`, so the old file survives a failed write and the contents are never readable by
// others. An existing file that cannot be written (a directory, a file without write
// permission) is left alone and reported with the operating system's description.
[[nodiscard]] Status write_private_file(const std::filesystem::path& path, std::string_view text);
// The largest settings or options file read.
inline constexpr std::size_t max_settings_file_bytes = std::size_t{1} << 20;

// The whole text of a regular file of at most `max_bytes`. `problem` says why it was not read
// (not a regular file, too large, an error of the system); both empty: there is no file.
struct FileRead {
    std::optional<std::string> text;
    std::string problem;
};
[[nodiscard]] FileRead read_small_file(const std::filesystem::path& path,
                                       std::size_t max_bytes = max_settings_file_bytes);
// The text of read_small_file; nothing when there is no file or it was not read.
[[nodiscard]] std::optional<std::string> read_whole_file(const std::filesystem::path& path);
// An error of the system as the settings' messages show it: "Permission denied (os error 13)".
[[nodiscard]] std::string os_error_text(int err);
// "<path>.rejected": where a rejected settings file is kept.
[[nodiscard]] std::filesystem::path rejected_path(const std::filesystem::path& path);

}  // namespace quandrel::app
