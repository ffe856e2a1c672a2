// The LULD band feed: a task with its own WebSocket connection, stop signal and reconnect loop
// that follows the relay's LULD endpoint for one symbol and pushes every band to the page
// ("luld-update") together with its own connection state ("luld-connection-status").
//
// Log lines use the target `quandrel_gui`; the API key never appears in them.
#pragma once

#include "app_handle.hpp"
#include "async/watch.hpp"
#include "payloads.hpp"
#include "state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace quandrel::app {

// The pause before reconnecting after a failed connect, a subscription that could not be sent,
// or a lost connection.
inline constexpr std::chrono::seconds luld_reconnect_pause{5};

// Starts the task for `symbol`: a new stop signal in `luld_shutdown`, the URL built from the
// settings' `luld_ws_url` and `api_key` (the key percent-encoded as the `api_key` query value),
// the task's handle in `luld_task`. Callers run stop_luld_task first. Takes the state's locks one
// at a time. `app` must outlive the task.
boost::asio::awaitable<void> start_luld_task(AppHandle& app, std::shared_ptr<AppState> state,
                                             std::string symbol);

// Signals the running task to stop, aborts it and waits until it has ended (holding the
// `luld_task` lock meanwhile); logs "LULD WS disconnected". Emits no event. Harmless when no
// task runs.
boost::asio::awaitable<void> stop_luld_task(std::shared_ptr<AppState> state);

// The task body: connect, subscribe, read bands until the connection ends, wait 5 seconds,
// again, until the stop signal changes to true (or its writer is gone). `url` carries the API
// key already. The task takes no lock of the shared state. Each band also goes to `alerts`.
boost::asio::awaitable<void> luld_background(AppHandle& app, std::string symbol, std::string url,
                                             async::WatchReceiver<bool> stop,
                                             std::shared_ptr<AlertBook> alerts = nullptr);

// The band payload of one relay "Luld" message's `data` member: missing or mistyped members
// become the empty symbol, limits of 0 and a null indicator.
[[nodiscard]] LuldUpdatePayload luld_update_from(const nlohmann::json& data);

// True when a band is the session's `symbol`'s: it names that symbol (in any letter case) or none.
[[nodiscard]] bool bands_of(const LuldUpdatePayload& bands, std::string_view symbol);

namespace detail {
// luld_background with the reconnect pause as a parameter, for tests.
boost::asio::awaitable<void> luld_background(AppHandle& app, std::string symbol, std::string url,
                                             async::WatchReceiver<bool> stop,
                                             std::chrono::steady_clock::duration pause,
                                             std::shared_ptr<AlertBook> alerts = nullptr);
}  // namespace detail

}  // namespace quandrel::app
