// Files carried inside the program (the page, the bridge script, the icons), embedded at build
// time by shell/embed_files.cmake.
#pragma once

#include <span>
#include <string_view>

namespace quandrel::app::shell {

struct Asset {
    std::string_view path;  // relative, e.g. "index.html", "icons/64x64.png"
    std::string_view mime;  // Content-Type
    std::span<const unsigned char> bytes;
};

using Assets = std::span<const Asset>;

// The file at `path`, or nullptr.
[[nodiscard]] inline const Asset* find_asset(Assets assets, std::string_view path) {
    for (const auto& a : assets) {
        if (a.path == path) return &a;
    }
    return nullptr;
}

[[nodiscard]] inline std::string_view as_text(const Asset& a) {
    return {reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()};
}

// The page: every file under ui/ when the program was built.
[[nodiscard]] Assets page_assets();
// The shell's own files: bridge.js and the window icons (icons/...).
[[nodiscard]] Assets shell_assets();

}  // namespace quandrel::app::shell
