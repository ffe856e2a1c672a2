#include "session_commands.hpp"

#include "luld_feed.hpp"
#include "quic_client.hpp"
#include "session.hpp"
#include "symbol.hpp"
#include "ws_connect.hpp"

#include <algorithm>
#include <optional>
#include <utility>

// Arguments of awaited calls are named locals: g++ 12 may relocate a prvalue argument of a
// coroutine bytewise, breaking the strings in it.

namespace quandrel::app {
namespace {

using boost::asio::awaitable;

CommandResult null_result() { return std::string(null_json); }

CommandResult from_status(const Status& s) {
    if (!s) return CommandResult::failure(s.error());
    return null_result();
}

awaitable<CommandResult> connect(CommandContext ctx) {
    std::string symbol = normalise_symbol(ctx.args.string("symbol"));
    if (symbol.empty()) co_return CommandResult::failure("Symbol cannot be empty");
    ctx.state->display->update_or_warn([&symbol](DisplayOptions& o) { o.last_symbol = symbol; });
    const auto requested = ctx.args.unsigned_integer("depth");
    {
        auto depth = co_await ctx.state->depth.lock();
        *depth = static_cast<std::size_t>(std::max<std::uint64_t>(requested, min_display_depth));
    }
    const Status connected = co_await connect_inner(ctx.app, ctx.state, std::move(symbol));
    co_return from_status(connected);
}

awaitable<CommandResult> disconnect(CommandContext ctx) {
    co_await disconnect_inner(ctx.state);
    ConnectionStatusPayload status;
    {
        auto symbol = co_await ctx.state->symbol.lock();
        status.symbol = *symbol;  // kept after a disconnect
    }
    {
        auto rows = co_await ctx.state->ibkr_rows.lock();
        status.ibkr_rows = *rows;
    }
    emit(ctx.app, events::connection_status, status);
    std::string label(main_window);
    std::string title(default_title);
    const Status titled = co_await ctx.app.set_title(std::move(label), std::move(title));
    (void)titled;  // a missing window or a refusal changes nothing here
    co_return null_result();
}

awaitable<CommandResult> set_luld_enabled(CommandContext ctx) {
    const bool enabled = ctx.args.boolean("enabled");
    {
        auto flag = co_await ctx.state->luld_enabled.lock();
        *flag = enabled;
    }
    ctx.state->display->update_or_warn([enabled](DisplayOptions& o) { o.luld = enabled; });
    if (!enabled) {
        co_await stop_luld_task(ctx.state);
        emit(ctx.app, events::luld_connection_status, LuldConnectionStatusPayload{false});
        co_return null_result();
    }
    {
        auto connected = co_await ctx.state->connected.lock();
        if (!*connected) co_return null_result();  // the session starts the feed when it connects
    }
    std::optional<std::string> symbol;
    {
        auto current = co_await ctx.state->symbol.lock();
        symbol = *current;
    }
    if (!symbol) co_return null_result();
    co_await stop_luld_task(ctx.state);
    std::string luld_symbol = std::move(*symbol);
    co_await start_luld_task(ctx.app, ctx.state, std::move(luld_symbol));
    co_return null_result();
}

// A URL the feed clients would refuse on every attempt is refused here instead, before anything
// is stored: the two WebSocket URLs by the WebSocket clients' rule, the QUIC URL (saved with the
// others; set at start) by the QUIC client's when it is set. The text names the URL as the
// settings dialog does, then gives the rule's own message.
Status check_urls(const std::string& remote, const std::string& luld_ws_url,
                  const std::string& quic_url) {
    if (auto r = ws_connect::parse_url(remote); !r) {
        return Status::failure("L2 WebSocket URL: " + r.error());
    }
    if (auto r = ws_connect::parse_url(luld_ws_url); !r) {
        return Status::failure("LULD WebSocket URL: " + r.error());
    }
    if (!quic_url.empty()) {
        if (auto r = quic_client::parse_url(quic_url); !r) {
            return Status::failure("QUIC URL: " + r.error());
        }
    }
    return {};
}

awaitable<CommandResult> save_settings(CommandContext ctx) {
    std::string api_key = ctx.args.string("apiKey");
    {
        auto settings = co_await ctx.state->settings.lock();
        const Status usable =
            check_urls(ctx.args.string("remote"), ctx.args.string("luldWsUrl"), settings->quic_url);
        if (!usable) co_return CommandResult::failure(usable.error());
        settings->remote = ctx.args.string("remote");
        settings->api_key = api_key.empty() ? std::nullopt : std::optional<std::string>(std::move(api_key));
        settings->luld_ws_url = ctx.args.string("luldWsUrl");
    }
    {
        // Held during the write, so two saves never interleave.
        auto settings = co_await ctx.state->settings.lock();
        const Status saved = SavedSettings::from(*settings).save();
        if (!saved) co_return CommandResult::failure(saved.error());
    }
    std::optional<std::string> symbol;
    {
        auto current = co_await ctx.state->symbol.lock();
        symbol = *current;
    }
    if (!symbol) co_return null_result();
    {
        auto connected = co_await ctx.state->connected.lock();
        if (!*connected) co_return null_result();
    }
    std::string reconnect_symbol = std::move(*symbol);
    const Status connected = co_await connect_inner(ctx.app, ctx.state, std::move(reconnect_symbol));
    co_return from_status(connected);
}

}  // namespace

std::vector<Command> session_commands() {
    return {
        {"connect", {{"symbol", ArgType::string}, {"depth", ArgType::unsigned_integer}}, connect},
        {"disconnect", {}, disconnect},
        {"set_luld_enabled", {{"enabled", ArgType::boolean}}, set_luld_enabled},
        {"save_settings",
         {{"remote", ArgType::string}, {"apiKey", ArgType::string}, {"luldWsUrl", ArgType::string}},
         save_settings},
    };
}

}  // namespace quandrel::app
