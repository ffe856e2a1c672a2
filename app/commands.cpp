/*
 * Checks and runs the page's commands, and implements those that read or change the basic window
 * and display state. A call goes through Dispatcher::dispatch, which finds the table entry, parses
 * the argument text, has check_args compare it with the schema and only then starts the command's
 * coroutine. The command locks the state members it needs one by one and resolves with JSON text
 * or an error text. The setters release the state lock before they go on to saved options or the
 * window.
 */
#include "commands.hpp"

#include "alert_commands.hpp"
#include "display_commands.hpp"
#include "recorder.hpp"
#include "session_commands.hpp"

#include <algorithm>
#include <limits>

namespace quandrel::app {
namespace {

using boost::asio::awaitable;

// The words complete the "must be ..., got ..." text of check_args. The switch has no default
// label, so a compiler that checks enum switches can point out a kind left out here.
const char* type_text(ArgType t) {
    switch (t) {
        case ArgType::string: return "a string";
        case ArgType::boolean: return "a boolean";
        case ArgType::unsigned_integer: return "an unsigned integer";
        case ArgType::any: return "a JSON value";
    }
    return "a value";
}

// For text parsed by nlohmann::json, is_number_unsigned holds for 0 and 25 but not for -1 or 25.0,
// so a whole number written with a fraction is rejected too.
bool fits(ArgType t, const nlohmann::json& v) {
    switch (t) {
        case ArgType::string: return v.is_string();
        case ArgType::boolean: return v.is_boolean();
        case ArgType::unsigned_integer: return v.is_number_unsigned();
        case ArgType::any: return true;
    }
    return false;
}

CommandResult null_result() { return std::string(null_json); }

awaitable<CommandResult> get_state(CommandContext ctx) {
    auto& s = *ctx.state;
    // The ten members in this fixed order, all held until the payload is built. Nobody holds
    // `luld_enabled`, `recording` or `feed_health` while waiting for another member, so taking
    // them last cannot deadlock.
    auto symbol = co_await s.symbol.lock();
    auto connected = co_await s.connected.lock();
    auto depth = co_await s.depth.lock();
    auto ibkr_rows = co_await s.ibkr_rows.lock();
    auto company_info = co_await s.company_info.lock();
    auto stats_visible = co_await s.stats_visible.lock();
    auto always_on_top = co_await s.always_on_top.lock();
    auto luld_enabled = co_await s.luld_enabled.lock();
    auto recording = co_await s.recording.lock();
    auto feed_health = co_await s.feed_health.lock();
    // The first eight members are filled by position, so this list must follow the order in which
    // StatePayload declares them. Swapping two flags could still compile.
    StatePayload p{*symbol, *connected, *depth, *ibkr_rows,
                   *company_info, *stats_visible, *always_on_top, *luld_enabled};
    const RecordingStatusPayload r = recording_status(*recording);
    p.recording = r.recording;
    p.recording_file = r.file;
    p.recording_error = r.error;
    p.feed_health = *feed_health;
    // Unlocked by hand, in reverse order, so that building the JSON text does not hold up others
    // waiting for these members.
    feed_health.unlock();
    recording.unlock();
    luld_enabled.unlock();
    always_on_top.unlock();
    stats_visible.unlock();
    company_info.unlock();
    ibkr_rows.unlock();
    depth.unlock();
    connected.unlock();
    symbol.unlock();
    co_return to_json(p);
}

awaitable<CommandResult> get_settings(CommandContext ctx) {
    SettingsPayload p;
    {
        auto settings = co_await ctx.state->settings.lock();
        p.remote = settings->remote;
        // An unset key goes out as an empty text, so the page sees no difference between unset and
        // empty.
        p.api_key = settings->api_key.value_or(std::string());
        p.luld_ws_url = settings->luld_ws_url;
    }
    co_return to_json(p);
}

awaitable<CommandResult> set_depth(CommandContext ctx) {
    const auto requested = ctx.args.unsigned_integer("depth");
    // Small requests are raised, not rejected: 0 or 3 is stored as 10, while 25 stays 25. The page
    // gets null either way, not the stored value.
    const auto stored = static_cast<std::size_t>(std::max<std::uint64_t>(requested, min_display_depth));
    {
        auto depth = co_await ctx.state->depth.lock();
        *depth = stored;
    }
    // Raised only after the new depth is in place and its lock released, so a task that sees the
    // flag and then reads the depth finds the new value.
    ctx.state->refresh_requested.store(true);
    ctx.state->display->update_or_warn([stored](DisplayOptions& o) { o.depth = saved_depth(stored); });
    co_return null_result();
}

awaitable<CommandResult> set_stats_visible(CommandContext ctx) {
    const bool visible = ctx.args.boolean("visible");
    {
        auto flag = co_await ctx.state->stats_visible.lock();
        *flag = visible;
    }
    ctx.state->display->update_or_warn([visible](DisplayOptions& o) { o.stats = visible; });
    co_return null_result();
}

awaitable<CommandResult> set_always_on_top(CommandContext ctx) {
    const bool enabled = ctx.args.boolean("enabled");
    {
        auto flag = co_await ctx.state->always_on_top.lock();
        *flag = enabled;
    }
    // The awaitable gets a name before it is awaited, for the reason given in dispatch. Folding
    // the two lines into one would put a temporary into the co_await operand.
    auto apply = ctx.app.set_always_on_top(ctx.window_label, enabled);
    const auto applied = co_await std::move(apply);
    if (!applied) co_return CommandResult::failure(applied.error());
    co_return null_result();
}

awaitable<CommandResult> close_window(CommandContext ctx) {
    auto close = ctx.app.close_window(ctx.window_label);
    const auto closed = co_await std::move(close);
    if (!closed) co_return CommandResult::failure(closed.error());
    co_return null_result();
}

}  // namespace

// at() throws for a missing name and get() for a wrong JSON type. dispatch has run check_args by
// then, so this cannot happen for names in the schema, but a misspelt name here would throw.
std::string CommandArgs::string(std::string_view name) const {
    return object_.at(std::string(name)).get<std::string>();
}

bool CommandArgs::boolean(std::string_view name) const {
    return object_.at(std::string(name)).get<bool>();
}

std::uint64_t CommandArgs::unsigned_integer(std::string_view name) const {
    return object_.at(std::string(name)).get<std::uint64_t>();
}

// The reference points into object_, so it must not outlive this CommandArgs.
const nlohmann::json& CommandArgs::json(std::string_view name) const {
    return object_.at(std::string(name));
}

// Reports the first problem in schema order and stops there. With set_depth and {"depth": -1} the
// text ends in "key depth must be an unsigned integer, got -1".
std::optional<std::string> check_args(std::string_view command, const std::vector<ArgSpec>& schema,
                                      const nlohmann::json& args) {
    if (!args.is_object()) {
        return "invalid arguments for command " + std::string(command) +
               ": expected a JSON object";
    }
    for (const auto& arg : schema) {
        const auto it = args.find(arg.name);
        if (it == args.end()) {
            return "invalid arguments for command " + std::string(command) +
                   ": missing required key " + arg.name;
        }
        if (!fits(arg.type, *it)) {
            // The offending value is echoed only in part: a huge argument must not become a
            // huge error text.
            std::string got = it->dump();
            if (got.size() > 64) got = got.substr(0, 64) + "...";
            return "invalid arguments for command " + std::string(command) + ": key " +
                   arg.name + " must be " + type_text(arg.type) + ", got " + got;
        }
    }
    return std::nullopt;
}

Dispatcher::Dispatcher(std::vector<Command> table) {
    for (auto& c : table) {
        // Copied, because c itself is moved into the same call. On a repeated name the later entry
        // replaces the earlier one, so the order of joining in page_commands matters.
        auto name = c.name;
        table_.insert_or_assign(std::move(name), std::move(c));
    }
}

bool Dispatcher::has(std::string_view name) const { return table_.find(name) != table_.end(); }

// The texts and the state pointer are taken by value because the coroutine may run on after the
// caller's own are gone. The app and this Dispatcher are only referred to and must outlive it.
awaitable<CommandResult> Dispatcher::dispatch(AppHandle& app, std::shared_ptr<AppState> state,
                                              std::string window_label, std::string name,
                                              std::string args_json) const {
    const auto it = table_.find(name);
    if (it == table_.end()) co_return CommandResult::failure("unknown command: " + name);
    const Command& command = it->second;

    nlohmann::json args = nlohmann::json::object();
    if (!args_json.empty()) {
        // With exceptions off, bad text gives a discarded value instead of a throw. The text null
        // does parse, and is then turned down by check_args as not an object.
        args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
        if (args.is_discarded()) {
            co_return CommandResult::failure("invalid arguments for command " + name +
                                             ": not JSON");
        }
    }
    if (auto problem = check_args(name, command.args, args)) {
        co_return CommandResult::failure(std::move(*problem));
    }
    // Tested once here, so that commands can use ctx.state without a check. It comes after the
    // argument checks, so a malformed call gets its own error even during startup.
    if (!state) co_return CommandResult::failure("the application is still starting");
    // Temporaries stay out of co_await operands: g++ 12 may destroy them twice.
    auto run = command.run(CommandContext{app, std::move(state), std::move(window_label),
                                          CommandArgs(std::move(args))});
    co_return co_await std::move(run);
}

std::vector<Command> page_commands() {
    std::vector<Command> table = {
        {"get_state", {}, get_state},
        {"get_settings", {}, get_settings},
        {"set_depth", {{"depth", ArgType::unsigned_integer}}, set_depth},
        {"set_stats_visible", {{"visible", ArgType::boolean}}, set_stats_visible},
        {"set_always_on_top", {{"enabled", ArgType::boolean}}, set_always_on_top},
        {"close_window", {}, close_window},
    };
    for (auto& c : session_commands()) table.push_back(std::move(c));
    for (auto& c : recording_commands()) table.push_back(std::move(c));
    for (auto& c : display_commands()) table.push_back(std::move(c));
    for (auto& c : alert_commands()) table.push_back(std::move(c));
    return table;
}

}  // namespace quandrel::app
