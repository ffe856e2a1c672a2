#include "display_commands.hpp"

#include "chart.hpp"

#include <algorithm>

namespace quandrel::app {
namespace {

using boost::asio::awaitable;

// `chart` is the one in use: --chart shows the pane without changing the saved choice.
DisplayPayload display_payload(const DisplayOptions& o, const AppState& state) {
    return DisplayPayload{o.tape_min, o.large_print, std::string(to_text(o.tape_colours)),
                          o.tape_rows, o.flow, o.last_symbol,
                          state.chart_shown.load(), o.totals, o.high_contrast};
}

awaitable<CommandResult> get_display(CommandContext ctx) {
    co_return to_json(display_payload(ctx.state->display->get(), *ctx.state));
}

// A whole number from `low` to `high` (both at least 0).
std::optional<std::int64_t> whole_in(const nlohmann::json& v, std::int64_t low, std::int64_t high) {
    if (!v.is_number_integer()) return std::nullopt;
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u < static_cast<std::uint64_t>(low) || u > static_cast<std::uint64_t>(high)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    const auto n = v.get<std::int64_t>();
    if (n < low || n > high) return std::nullopt;
    return n;
}

awaitable<CommandResult> save_display(CommandContext ctx) {
    const std::string range = " must be a whole number from 0 to " + std::to_string(max_tape_size);
    const auto tape_min = whole_in(ctx.args.json("tape_min"), 0, max_tape_size);
    if (!tape_min) co_return CommandResult::failure("tape_min" + range);
    const auto large_print = whole_in(ctx.args.json("large_print"), 0, max_tape_size);
    if (!large_print) co_return CommandResult::failure("large_print" + range);
    const auto tape_rows = whole_in(ctx.args.json("tape_rows"), min_tape_rows, max_tape_rows);
    if (!tape_rows) {
        co_return CommandResult::failure("tape_rows must be a whole number from " + std::to_string(min_tape_rows) +
                                         " to " + std::to_string(max_tape_rows));
    }
    const auto& colours_arg = ctx.args.json("tape_colours");
    const auto colours = colours_arg.is_string()
                             ? tape_colours_from(colours_arg.get_ref<const std::string&>())
                             : std::nullopt;
    if (!colours) co_return CommandResult::failure(R"(tape_colours must be "tick" or "quote")");
    const auto& contrast = ctx.args.json("high_contrast");
    if (!contrast.is_boolean()) co_return CommandResult::failure("high_contrast must be true or false");

    // Applied at once, saved or not: the trades from now on follow the page's choice.
    ctx.state->tape_colours.store(*colours);
    DisplayOptions now;
    const Status saved = ctx.state->display->update([&](DisplayOptions& o) {
        o.tape_min = *tape_min;
        o.large_print = *large_print;
        o.tape_colours = *colours;
        o.tape_rows = *tape_rows;
        o.high_contrast = contrast.get<bool>();
        now = o;
    });
    if (!saved) co_return CommandResult::failure(saved.error());
    co_return to_json(display_payload(now, *ctx.state));
}

awaitable<CommandResult> set_flow(CommandContext ctx) {
    const bool on = ctx.args.boolean("on");
    ctx.state->flow.store(on);
    // The next tick emits with (or without) the flow members even when the book is still.
    ctx.state->refresh_requested.store(true);
    ctx.state->display->update_or_warn([on](DisplayOptions& o) { o.flow = on; });
    co_return std::string(null_json);
}

// Shows or hides the chart pane: while shown, every tick's column is sent as "chart-column".
// The history is kept either way.
awaitable<CommandResult> set_chart(CommandContext ctx) {
    const bool on = ctx.args.boolean("on");
    ctx.state->chart_shown.store(on);
    ctx.state->display->update_or_warn([on](DisplayOptions& o) { o.chart = on; });
    co_return std::string(null_json);
}

// The ladder's total column: the page draws it from the levels' totals; only the choice is kept.
awaitable<CommandResult> set_totals(CommandContext ctx) {
    const bool on = ctx.args.boolean("on");
    ctx.state->display->update_or_warn([on](DisplayOptions& o) { o.totals = on; });
    co_return std::string(null_json);
}

// The whole history, oldest column first (chart_json).
awaitable<CommandResult> get_chart_history(CommandContext ctx) {
    const ChartSnapshot history = ctx.state->chart.snapshot();
    co_return chart_json(history);
}

}  // namespace

// Clamps instead of refusing: 3 becomes 10, 20 stays and 80 becomes 50. DisplayOptions::parse
// treats a depth outside this range as damage, so a saved one has to lie within it.
std::size_t saved_depth(std::size_t depth) {
    return std::clamp(depth, min_saved_depth, max_saved_depth);
}

std::vector<Command> display_commands() {
    return {
        {"get_display", {}, get_display},
        {"save_display",
         {{"tape_min", ArgType::any},
          {"large_print", ArgType::any},
          {"tape_colours", ArgType::any},
          {"tape_rows", ArgType::any},
          {"high_contrast", ArgType::any}},
         save_display},
        {"set_flow", {{"on", ArgType::boolean}}, set_flow},
        {"set_chart", {{"on", ArgType::boolean}}, set_chart},
        {"set_totals", {{"on", ArgType::boolean}}, set_totals},
        {"get_chart_history", {}, get_chart_history},
    };
}

}  // namespace quandrel::app
