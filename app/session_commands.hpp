// The page commands that drive the session and the LULD feed: connect, disconnect,
// set_luld_enabled and save_settings. They join the dispatcher's table (page_commands()).
#pragma once

#include "commands.hpp"

#include <vector>

namespace quandrel::app {

[[nodiscard]] std::vector<Command> session_commands();

}  // namespace quandrel::app
