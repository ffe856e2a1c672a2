/*
 * Lets the page read and replace the alert list through two coroutine commands that hand the work
 * to the book in ctx.state. save_alerts parses its whole argument before it touches the book.
 */
#include "alert_commands.hpp"

#include "symbol.hpp"

namespace quandrel::app {
namespace {

using boost::asio::awaitable;

awaitable<CommandResult> get_alerts(CommandContext ctx) {
    const auto& book = *ctx.state->alerts;
    auto j = to_json(book.alerts());
    const auto problem = book.problem();
    // The text is wrapped in a JSON value because the two branches of the conditional need a
    // common type.
    j["problem"] = problem ? nlohmann::ordered_json(*problem) : nullptr;
    co_return j.dump();
}

awaitable<CommandResult> save_alerts(CommandContext ctx) {
    auto alerts = alerts_from_json(ctx.args.json("alerts"), normalise_symbol);
    if (!alerts) co_return CommandResult::failure(alerts.error());
    const Status saved = ctx.state->alerts->replace(std::move(alerts).value());
    if (!saved) co_return CommandResult::failure(saved.error());
    co_return std::string(null_json);
}

}  // namespace

std::vector<Command> alert_commands() {
    return {
        {"get_alerts", {}, get_alerts},
        {"save_alerts", {{"alerts", ArgType::any}}, save_alerts},
    };
}

}  // namespace quandrel::app
