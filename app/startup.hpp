// The program's entry: logging, command line, saved settings, the window and its page, the
// shared state, and the event loop.
#pragma once

#include "app_handle.hpp"
#include "config.hpp"
#include "settings.hpp"
#include "shell/shell.hpp"
#include "state.hpp"

#include <functional>
#include <memory>
#include <string>

namespace quandrel::app {

// The window and page configuration: window "main" titled "velmoraL2", 760×450, at least
// 500×300, resizable, not on top; index.html under the content security policy below.
[[nodiscard]] shell::AppConfig app_config();

inline constexpr std::string_view content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline';";

// The state the setup hook registers: the merged settings, the saved display options and the
// command line's start values. The display depth, the LULD switch, Stats, Flow and the tape
// colours start from `display`'s options; the command line wins where it speaks (`--depth`,
// `--luld-enabled`). Without a store, the options are the defaults, kept in memory only, and
// the display depth is the command line's.
[[nodiscard]] std::shared_ptr<AppState> make_app_state(const AppSettings& settings,
                                                       const config::Args& args,
                                                       std::shared_ptr<DisplayStore> display = nullptr);


// Hook point for the start-up auto-connect: runs once the state exists when the command line
// named a symbol that is not blank after normalising. It must not wait for the connection.
void start_auto_connect(AppHandle& app, std::shared_ptr<AppState> state, std::string symbol);

// Runs the program; returns the process's exit status. `prepare`, when given, is called with
// the new state before anything else holds it (benchmarks build a program that starts with a
// prepared state from it; quandrel-gui passes none).
int run(int argc, char** argv, std::function<void(AppState&)> prepare = {});

}  // namespace quandrel::app
