// The page commands of the display options: get_display, save_display, set_flow, set_chart,
// set_totals and get_chart_history. They join the dispatcher's table (page_commands()).
#pragma once

#include "commands.hpp"

#include <vector>

namespace quandrel::app {

[[nodiscard]] std::vector<Command> display_commands();

// The display depth as the options file keeps it: within the page's range.
[[nodiscard]] std::size_t saved_depth(std::size_t depth);

}  // namespace quandrel::app
