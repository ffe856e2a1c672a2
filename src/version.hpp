// The programs' version: one number for all four, set in the top-level CMakeLists.txt.
#pragma once

#include <string>
#include <string_view>

namespace quandrel {

// "X.Y.Z".
[[nodiscard]] std::string_view version() noexcept;
// `git describe --always --dirty` of the tree the programs were built from; empty when it was
// not a git checkout.
[[nodiscard]] std::string_view source_revision() noexcept;
// What `--version` prints: "quandrel X.Y.Z", then " (REVISION)" when there is one.
[[nodiscard]] std::string version_line();

}  // namespace quandrel
