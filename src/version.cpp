/*
 * Builds the version text, leaving out the parentheses as well when the source revision is empty.
 */
#include "version.hpp"

namespace quandrel {

std::string version_line() {
    std::string line = "quandrel ";
    line += version();
    if (const auto revision = source_revision(); !revision.empty()) {
        line += " (";
        line += revision;
        line += ')';
    }
    return line;
}

}  // namespace quandrel
