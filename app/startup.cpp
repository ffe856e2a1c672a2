#include "startup.hpp"

#include "commands.hpp"
#include "log.hpp"
#include "session.hpp"
#include "symbol.hpp"
#include "version.hpp"

#include <cstdio>

namespace quandrel::app {
namespace {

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

std::shared_ptr<AppState> make_app_state(const AppSettings& settings, const config::Args& args) {
    auto state = std::make_shared<AppState>(settings, args.depth, args.ibkr_rows, args.luld_enabled);
    if (args.record) {
        auto recording = state->recording.try_lock();  // a fresh state: nobody else holds it
        if (recording) (*recording)->wanted = true;
    }
    return state;
}

void start_auto_connect(AppHandle& app, std::shared_ptr<AppState> state, std::string symbol) {
    // Not awaited: the window opens while the session starts.
    (void)async::spawn(app.executor(), auto_connect(app, std::move(state), std::move(symbol)));
}

int run(int argc, char** argv) {
    log::install(log::Stream::standard_output, spdlog::level::info);
    shell::route_glib_logs();
    const auto logger = log::get(log::gui_target);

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
    const config::Args args = std::move(parsed.args);
    const AppSettings settings = AppSettings::merge(SavedSettings::load(), args);

    logger->info("Starting quandrel-gui {}", version());

    shell::Shell shell(app_config(), shell::page_assets());
    const Dispatcher dispatcher(page_commands());
    shell.on_command([&shell, &dispatcher](std::string label, std::string name, std::string a) {
        return handle_command(&shell, &dispatcher, std::move(label), std::move(name), std::move(a));
    });
    shell.on_setup([&settings, &args](shell::Shell& s) -> Status {
        auto state = make_app_state(settings, args);
        if (!s.manage(state)) return {};  // registered once; never replaced
        if (args.symbol) {
            if (auto symbol = normalise_symbol(*args.symbol); !symbol.empty()) {
                start_auto_connect(s, state, std::move(symbol));
            }
        }
        return {};
    });
    return shell.run();
}

}  // namespace quandrel::app
