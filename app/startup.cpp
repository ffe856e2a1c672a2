/*
 * Start-up runs straight down in `run`: logging, the command line, the settings merged from file
 * and arguments, the display and alert stores, then a shell whose hooks are installed before its
 * event loop starts. The setup hook builds the shared state on the GUI thread and registers it
 * with the shell. Page commands arrive later on the shell's runtime and fetch that state from the
 * registry, so neither side passes it to the other. The display store is shared by the state and
 * the window hooks, which keeps one owner for the saved options.
 */
#include "startup.hpp"

#include "process_guard.hpp"

#include "commands.hpp"
#include "desktop_alerts.hpp"
#include "log.hpp"
#include "session.hpp"
#include "symbol.hpp"
#include "version.hpp"

#include <cstdio>

namespace quandrel::app {
namespace {

// The handler is installed before the state exists, so the state is looked up on each call instead
// of being captured. The strings are taken by value: they then live in the coroutine's frame and
// outlast the caller's temporaries.
boost::asio::awaitable<Result<std::string>> handle_command(shell::Shell* shell,
                                                           const Dispatcher* dispatcher,
                                                           std::string label, std::string name,
                                                           std::string args) {
    auto state = shell->state<AppState>();
    // Temporaries stay out of co_await operands: g++ 12 may destroy them twice.
    auto run = dispatcher->dispatch(*shell, std::move(state), std::move(label), std::move(name),
                                    std::move(args));
    co_return co_await std::move(run);
}

}  // namespace

// Leaves `placement` and `zoom` at their defaults; `run` fills them from the saved display
// options.
shell::AppConfig app_config() {
    shell::AppConfig c;
    c.identifier = "com.velmora.quandrel";
    c.product_name = "quandrel-gui";
    c.version = std::string(version());
    c.window.label = std::string(main_window);
    c.window.title = std::string(default_title);
    c.window.width = 760;
    c.window.height = 450;
    c.window.min_width = 500;
    c.window.min_height = 300;
    c.window.resizable = true;
    c.window.always_on_top = false;
    c.window.icons = {"icons/32x32.png", "icons/64x64.png", "icons/128x128.png",
                      "icons/256x256.png"};
    c.entry_page = "index.html";
    c.content_security_policy = std::string(content_security_policy);
    return c;
}

std::shared_ptr<AppState> make_app_state(const AppSettings& settings, const config::Args& args,
                                         std::shared_ptr<DisplayStore> display) {
    // Without a store, nothing was saved: the command line's values (its defaults included).
    const bool from_saved = display != nullptr;
    // The replacement store makes `display` non-null, so `from_saved` has to be worked out before
    // it.
    if (!display) display = std::make_shared<DisplayStore>(std::nullopt, DisplayOptions{});
    const DisplayOptions saved = display->get();
    // With 20 saved, no `--depth` gives 20 and `--depth 10` gives 10. Without a store `args.depth`
    // is used even when not given.
    const std::size_t depth = args.depth_given || !from_saved ? args.depth : saved.depth;
    // An "or": the command line can switch this on, but cannot switch off what was saved.
    // `chart_shown` below follows the same rule.
    const bool luld = args.luld_enabled || saved.luld;
    auto state = std::make_shared<AppState>(settings, depth, args.ibkr_rows, luld, std::move(display));
    // A fresh state: nobody else holds its locks.
    if (args.record) {
        // This is no coroutine and cannot await the lock, hence `try_lock`. The first `*` opens
        // the attempt's result, the second step reaches the guarded value.
        auto recording = state->recording.try_lock();
        if (recording) (*recording)->wanted = true;
    }
    if (auto stats = state->stats_visible.try_lock()) **stats = saved.stats;
    state->flow.store(saved.flow);
    state->chart_shown.store(args.chart || saved.chart);
    state->tape_colours.store(saved.tape_colours);
    return state;
}


void start_auto_connect(AppHandle& app, std::shared_ptr<AppState> state, std::string symbol) {
    // Not awaited: the window opens while the session starts.
    (void)async::spawn(app.executor(), auto_connect(app, std::move(state), std::move(symbol)));
}

int run(int argc, char** argv, std::function<void(AppState&)> prepare) {
    log::install(log::Stream::standard_output, spdlog::level::info);
    shell::route_glib_logs();
    const auto logger = log::get(log::gui_target);
    // The window holds the API key (settings, environment or command line): no core file, no
    // other process of the user reading its memory.
    if (!mark_non_dumpable()) logger->warn("Could not mark the process non-dumpable");

    auto parsed = config::parse(argc, argv);
    if (parsed.kind == config::ParseOutcome::Kind::help ||
        parsed.kind == config::ParseOutcome::Kind::version) {
        std::fputs(parsed.text.c_str(), stdout);
        return 0;
    }
    if (parsed.kind == config::ParseOutcome::Kind::malformed) {
        // Starting anyway is deliberate; doing it silently would hide the user's mistake.
        logger->warn("Ignoring the command line ({}); starting with the defaults", parsed.text);
    }
    // Comes before the move because the merge below reads `args`, which is const from then on.
    config::take_environment_key(parsed.args);
    const config::Args args = std::move(parsed.args);
    const AppSettings settings = AppSettings::merge(SavedSettings::load(), args);
    const auto display = DisplayStore::open();
    const auto alerts = AlertBook::open(AlertBook::file_path(), std::make_shared<DesktopAlerts>());

    logger->info("Starting quandrel-gui {}", version());

    shell::AppConfig config = app_config();
    // Both must be set before the configuration is moved into the shell.
    config.window.placement = display->get().window;
    config.window.zoom = display->get().zoom;
    shell::Shell shell(std::move(config), shell::page_assets());
    // The window's last place, saved through the same owner as the page's options.
    shell.on_window_closed([display](const WindowPlacement& place) {
        display->update_or_warn([&place](DisplayOptions& o) { o.window = place; });
    });
    shell.on_zoom_changed([display](int zoom) {
        display->update_or_warn([zoom](DisplayOptions& o) { o.zoom = zoom; });
    });
    const Dispatcher dispatcher(page_commands());
    shell.on_command([&shell, &dispatcher](std::string label, std::string name, std::string a) {
        return handle_command(&shell, &dispatcher, std::move(label), std::move(name), std::move(a));
    });
    // The references stay valid because the hook runs inside `shell.run()`, while these locals are
    // still alive.
    shell.on_setup([&settings, &args, display, alerts, &prepare](shell::Shell& s) -> Status {
        auto state = make_app_state(settings, args, display);
        state->alerts = alerts;  // before anyone else holds the state
        if (prepare) prepare(*state);
        // A refused registration still reports success but skips the auto-connect, so no session
        // starts on a state the commands cannot find.
        if (!s.manage(state)) return {};  // registered once; never replaced
        if (args.symbol) {
            // A symbol of blanks normalises to the empty text and starts nothing.
            if (auto symbol = normalise_symbol(*args.symbol); !symbol.empty()) {
                start_auto_connect(s, state, std::move(symbol));
            }
        }
        return {};
    });
    return shell.run();
}

}  // namespace quandrel::app
