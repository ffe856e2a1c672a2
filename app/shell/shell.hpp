// The desktop shell: one GTK window hosting a WebKit view that shows the program's embedded
// page, the command bridge between page and program, event delivery to the page, the window
// operations and a registry for shared state. GTK and WebKit stay behind this header.
//
// Threads: construct, configure and `run` on the process's main thread, which becomes the GUI
// thread. Commands run as coroutines on the shell's asynchronous runtime, never on the GUI
// thread. The runtime is one thread: a session's feed client, its forwarders and the commands
// hand work to each other without waking another thread, so nothing run on it may block for
// long. `emit`, the window operations and the registry are callable from any thread.
#pragma once

#include "app_handle.hpp"
#include "display.hpp"
#include "result.hpp"
#include "shell/assets.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

namespace quandrel::app::shell {

struct WindowConfig {
    std::string label;
    std::string title;
    int width = 0;  // inner size, logical pixels
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool always_on_top = false;
    std::vector<std::string> icons;  // paths among shell_assets(); PNG files are used
    // A place to open at (position and inner size) instead of the size above; used only when it
    // lies wholly on one monitor and is at least the smallest size.
    std::optional<WindowPlacement> placement;
    int zoom = default_zoom;  // the page's zoom at start, per cent (min_zoom to max_zoom)
};

struct AppConfig {
    std::string identifier;
    std::string product_name;
    std::string version;
    WindowConfig window;
    std::string entry_page;               // path among the page assets, e.g. "index.html"
    std::string content_security_policy;  // sent with every page file
};

// How events reach the page. `batched` is the program's: one script evaluation carries every
// event pending since the previous one, at most one evaluation is in flight and evaluations
// start at least a display frame (16 ms) apart. `per_event` (one evaluation per event, at the
// same pace) exists only so the event-delivery benchmark can compare the two.
enum class EventDelivery {
    batched,
    per_event
};

// Runs one command for the page: (calling window label, command name, arguments as JSON text)
// → the result as JSON text, or an error text.
using CommandHandler = std::function<boost::asio::awaitable<Result<std::string>>(
    std::string label, std::string name, std::string args_json)>;

class Shell;
// Runs once on the GUI thread after the window exists. A failure ends the program.
using SetupHook = std::function<Status(Shell&)>;
// Runs on the GUI thread when the window closes, with its last place on screen.
using ClosedHook = std::function<void(const WindowPlacement&)>;
// Runs on the GUI thread when the page's zoom changes (the page's "zoom_page" command, which the
// shell answers itself), with the new zoom in per cent.
using ZoomHook = std::function<void(int)>;

class Shell final : public AppHandle {
public:
    // `runtime_threads` 0 means one, the program's runtime.
    Shell(AppConfig config, Assets page, unsigned runtime_threads = 0);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    void on_command(CommandHandler handler);
    void on_setup(SetupHook hook);
    void on_window_closed(ClosedHook hook);
    void on_zoom_changed(ZoomHook hook);
    void set_event_delivery(EventDelivery mode);

    // Opens the window, runs the setup hook, loads the page and runs the event loop until the
    // window is closed. Returns the process's exit status. Call once.
    int run();

    // The registry of shared state: one object per type, registered once.
    template <typename T>
    bool manage(std::shared_ptr<T> object) {
        return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(object)));
    }
    template <typename T>
    [[nodiscard]] std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_erased(typeid(T)));
    }

    // AppHandle
    boost::asio::any_io_executor executor() override;
    void emit(std::string_view name, std::string payload_json) override;
    boost::asio::awaitable<Status> set_title(std::string label, std::string title) override;
    boost::asio::awaitable<Status> set_always_on_top(std::string label, bool enabled) override;
    boost::asio::awaitable<Status> close_window(std::string label) override;

    struct Impl;

private:
    bool manage_erased(std::type_index type, std::shared_ptr<void> object);
    [[nodiscard]] std::shared_ptr<void> state_erased(std::type_index type) const;

    std::unique_ptr<Impl> impl_;
};

// Sends GLib's log records (GTK's, WebKit's) to the program's log output.
void route_glib_logs();

}  // namespace quandrel::app::shell
