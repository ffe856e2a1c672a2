// What the rest of the program sees of the desktop shell: the asynchronous runtime, event
// emission to the page and the window operations. The GTK shell implements it
// (shell/shell.hpp); RecordingHandle (recording_handle.hpp) implements it without a window, so
// commands and sessions run headless in tests through the same dispatcher the page uses.
#pragma once

#include "payloads.hpp"
#include "result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace quandrel::app {

// The label of the program's only window.
inline constexpr std::string_view main_window = "main";
// Its title while no session is connected.
inline constexpr std::string_view default_title = "velmoraL2";

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // The multi-threaded runtime on which commands, the session and its tasks run.
    [[nodiscard]] virtual boost::asio::any_io_executor executor() = 0;

    // Queues event `name` with its encoded payload for every listener of the page. Never
    // blocks; callable from any thread; events from one thread arrive in the order emitted.
    // Events emitted before the page is ready wait for it. Delivery failures are not reported
    // (no emitter acts on them).
    virtual void emit(std::string_view name, std::string payload_json) = 0;

    // Window operations, callable from any thread (the shell runs them on its GUI thread).
    // Each fails with a text when the window `label` does not exist (any more) or refuses.
    [[nodiscard]] virtual boost::asio::awaitable<Status> set_title(std::string label,
                                                                   std::string title) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<Status> set_always_on_top(std::string label,
                                                                           bool enabled) = 0;
    // Asks the window to close once the current command's reply has gone out. Closing the only
    // window ends the event loop and the program.
    [[nodiscard]] virtual boost::asio::awaitable<Status> close_window(std::string label) = 0;
};

// Encodes `payload` and emits it as event `name`.
template <typename Payload>
void emit(AppHandle& app, std::string_view name, const Payload& payload) {
    app.emit(name, to_json(payload));
}

}  // namespace quandrel::app
