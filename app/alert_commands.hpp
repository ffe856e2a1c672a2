// The page commands of the alerts: get_alerts and save_alerts. They join the dispatcher's table
// (page_commands()).
//
// get_alerts → {"alerts":[...],"problem":null|text}: the list in the alerts file's form, and what
// went wrong reading the file at start (a damaged file set aside, malformed alerts skipped).
// save_alerts {alerts:[...]} → null: replaces the whole list and writes the file. A malformed
// alert refuses the whole save with "Alert N: <member> ..." and changes nothing; a failed write
// keeps the new list in use and returns the operating system's text.
#pragma once

#include "commands.hpp"

#include <vector>

namespace quandrel::app {

[[nodiscard]] std::vector<Command> alert_commands();

}  // namespace quandrel::app
