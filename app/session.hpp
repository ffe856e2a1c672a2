// The session: the live connection to the relay for one symbol. One feed client task
// (WebSocket, or QUIC when `protocol` is exactly "quic"), four forwarder tasks, the bounded
// channels between them and one stop signal that all of them watch.
//
// connect_inner and disconnect_inner are the only code that creates or cancels a session's
// tasks. `app` must outlive the session (the shell lives as long as the process; a test keeps
// its handle until it has disconnected).
#pragma once

#include "app_handle.hpp"
#include "result.hpp"
#include "settings.hpp"
#include "state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace quandrel::app {

// How often a session reads its feed's health (a change of state reaches the page within this),
// and how often "feed-health" is emitted without a change.
inline constexpr std::chrono::milliseconds health_poll{100};
inline constexpr std::chrono::seconds health_report{1};

// How long disconnect_inner waits for the feed client to end on its own after the stop signal
// (it sends its closing frame within a bound shorter than this) before cancelling it.
inline constexpr std::chrono::milliseconds feed_stop_limit{2000};

// Starts a session for `symbol` (already normalised), first stopping the running one. Holds
// `connect_lock` from its first step to its last, so connects never overlap. Resets the book,
// the statistics and the company information; emits "connection-status" true before any relay
// data; sets the window title to "{symbol} — velmoraL2"; starts the LULD feed when switched on;
// starts the feed-health monitor ("feed-health" at once, then every second and on each change
// of state; get_state's `feed_health`).
// Never fails: the error form exists for the command bridge.
[[nodiscard]] boost::asio::awaitable<Status> connect_inner(AppHandle& app,
                                                           std::shared_ptr<AppState> state,
                                                           std::string symbol);

// Stops the running session, if any: raises its stop signal, cancels and joins each forwarder
// and the feed-health monitor (get_state's `feed_health` becomes null), joins the feed client
// (cancelled after feed_stop_limit) before the session's recording stops,
// stops the LULD feed, sets `connected` false and zeroes `total_volume` and `vwap`. Emits
// nothing and keeps `symbol`, `book`, `metrics` and `company_info`. Does not take connect_lock.
boost::asio::awaitable<void> disconnect_inner(std::shared_ptr<AppState> state);

// The start-up auto-connect: connect_inner for `symbol`, logging "Auto-connect failed: {}" at
// ERROR level should it return an error text. Run it as its own task.
boost::asio::awaitable<void> auto_connect(AppHandle& app, std::shared_ptr<AppState> state,
                                          std::string symbol);

// The WebSocket feed's URL: `remote` unchanged without an API key, otherwise with the key as
// the percent-encoded `api_key` query value (an empty key included).
[[nodiscard]] std::string l2_ws_url(const AppSettings& settings);

// The window title while `symbol` is connected: "ABAT — velmoraL2".
[[nodiscard]] std::string connected_title(const std::string& symbol);

}  // namespace quandrel::app
