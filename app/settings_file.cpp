// Loading and saving the settings file with what is logged about it; kept apart from the
// file's text format (settings.cpp), which the fuzzer drives on its own.
#include "settings.hpp"

#include "log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace quandrel::app {

SavedSettings SavedSettings::load_from(const std::filesystem::path& path) {
    auto inspected = inspect_settings_file(path);
    if (inspected.problem.empty()) return std::move(inspected.settings);
    log::get(log::gui_target)
        ->warn("Settings file {} rejected ({}); starting without it. It is kept as {} when "
               "settings are next saved",
               path.string(), inspected.problem, rejected_path(path).string());
    return {};
}

Status SavedSettings::save_to(const std::filesystem::path& path) const {
    const std::string text = to_file_text();
    // A file the next start would reject is not written.
    if (text.size() > max_settings_file_bytes) {
        return Status::failure("the settings are larger than " + std::to_string(max_settings_file_bytes) +
                               " bytes");
    }
    // A file that was rejected is moved aside, not overwritten: it may hold the only copy of a
    // key. Its name moves, whatever it is (a FIFO or a link to a device included).
    // A directory in the file's place is left alone, and the write reports it.
    std::error_code ec;
    const auto inspected = std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))
                               ? SettingsInspection{}
                               : inspect_settings_file(path);
    if (!inspected.problem.empty()) {
        const auto aside = rejected_path(path);
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            return Status::failure("cannot keep the rejected settings file: " + os_error_text(errno));
        }
        log::get(log::gui_target)->info("Rejected settings file kept as {}", aside.string());
    }
    return write_private_file(path, text);
}

SavedSettings SavedSettings::load() {
    const auto path = config_path();
    if (!path) return {};
    return load_from(*path);
}

Status SavedSettings::save() const {
    const auto path = config_path();
    if (!path) return {};
    return save_to(*path);
}

}  // namespace quandrel::app
