// The page's commands: one table of name → argument schema → coroutine, and the dispatcher the
// page's bridge (and headless drivers such as tests) call.
//
// The dispatcher checks the arguments against the command's schema before the command runs: a
// missing argument or one of the wrong JSON type is rejected with the dispatcher's own text.
// Arguments the schema does not name are ignored. Each command resolves with its result as
// JSON text (null when it has none) or rejects with one error text.
#pragma once

#include "app_handle.hpp"
#include "result.hpp"
#include "state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel::app {

// The JSON text of a command's result, or its error text.
using CommandResult = Result<std::string>;

enum class ArgType {
    string,
    boolean,
    unsigned_integer,  // a JSON integer from 0 to 2^64 - 1
    any,               // any JSON value; the command checks it
};

struct ArgSpec {
    std::string name;
    ArgType type;
};

// A command's arguments, already checked against its schema: the accessors of the declared
// names cannot fail.
class CommandArgs {
public:
    explicit CommandArgs(nlohmann::json object) : object_(std::move(object)) {}
    [[nodiscard]] std::string string(std::string_view name) const;
    [[nodiscard]] bool boolean(std::string_view name) const;
    [[nodiscard]] std::uint64_t unsigned_integer(std::string_view name) const;
    [[nodiscard]] const nlohmann::json& json(std::string_view name) const;

private:
    nlohmann::json object_;
};

struct CommandContext {
    AppHandle& app;
    std::shared_ptr<AppState> state;
    std::string window_label;  // the calling window
    CommandArgs args;
};

using CommandFn = std::function<boost::asio::awaitable<CommandResult>(CommandContext)>;

struct Command {
    std::string name;
    std::vector<ArgSpec> args;
    CommandFn run;
};

class Dispatcher {
public:
    explicit Dispatcher(std::vector<Command> table);

    // Runs command `name` with `args_json` (a JSON object; empty text counts as {}). Rejects an
    // unknown name and arguments that do not fit the schema without running anything.
    [[nodiscard]] boost::asio::awaitable<CommandResult> dispatch(
        AppHandle& app, std::shared_ptr<AppState> state, std::string window_label,
        std::string name, std::string args_json) const;

    [[nodiscard]] bool has(std::string_view name) const;

private:
    std::map<std::string, Command, std::less<>> table_;
};

// Checks `args` against `schema`; nullopt when they fit, else the rejection text.
[[nodiscard]] std::optional<std::string> check_args(std::string_view command,
                                                    const std::vector<ArgSpec>& schema,
                                                    const nlohmann::json& args);

// The page's commands. get_state, get_settings, set_depth, set_stats_visible,
// set_always_on_top and close_window are here; the session's, the recorder's and the display
// options' commands join this table.
[[nodiscard]] std::vector<Command> page_commands();

// The smallest display depth a command stores.
inline constexpr std::size_t min_display_depth = 10;

}  // namespace quandrel::app
