// AppState: the one object shared (by reference counting) between the page commands, the
// session, its forwarders and the LULD feed, from the setup hook until the process ends.
//
// Every member sits behind its own asynchronous lock (`async::Mutex`), except the lock-free
// `refresh_requested`, `flow`, `tape_colours` and `chart_shown`, and the display options' store and
// the chart's history (each thread-safe itself).
// Take one member at a time and wait for nothing else while holding it, with three exceptions:
// get_state takes symbol, connected, depth, ibkr_rows, company_info, stats_visible,
// always_on_top, luld_enabled, recording and feed_health in that order; connect_inner holds
// connect_lock for its whole run; a task-handle member stays locked while its task is awaited.
#pragma once

#include "alert_book.hpp"
#include "async/mutex.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "book.hpp"
#include "chart.hpp"
#include "display.hpp"
#include "metrics.hpp"
#include "payloads.hpp"
#include "recording.hpp"
#include "settings.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quandrel::app {

// Recording of the sessions (recorder.hpp).
struct RecordingState {
    bool wanted = false;                        // every session is recorded (--record, or REC switched on)
    std::shared_ptr<recording::Writer> writer;  // the current session's file, while recording
    // The current session's hook, held by its feed client alone; the file is attached to it.
    // Null between sessions.
    std::shared_ptr<recording::Hook> hook;
    std::optional<std::string> error;  // why recording stopped or could not start
};

struct AppState {
    // The start values: everything empty, false or zero, `stats_visible` true, a book with an
    // empty symbol and a fresh statistics tracker. Without a store, display options are kept
    // in memory only.
    AppState(AppSettings merged_settings, std::size_t start_depth, std::int32_t start_ibkr_rows,
             bool start_luld_enabled, std::shared_ptr<DisplayStore> display_store = nullptr)
        : settings(std::move(merged_settings)),
          ibkr_rows(start_ibkr_rows),
          depth(start_depth),
          luld_enabled(start_luld_enabled),
          display(display_store ? std::move(display_store)
                                : std::make_shared<DisplayStore>(std::nullopt, DisplayOptions{})) {}

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    async::Mutex<std::optional<std::string>> symbol;  // last connected symbol; kept on disconnect
    async::Mutex<AppSettings> settings;
    async::Mutex<MetricsTracker> metrics;
    async::Mutex<bool> connected{false};
    async::Mutex<std::optional<CompanyInfoPayload>> company_info;
    async::Mutex<std::int32_t> ibkr_rows;
    async::Mutex<std::size_t> depth;  // display depth; commands store at least 10
    async::Mutex<std::optional<async::WatchSender<bool>>> session_shutdown;
    async::Mutex<std::optional<async::TaskHandle>> feed_task;  // the session's feed client
    async::Mutex<std::optional<async::TaskHandle>> depth_task;
    async::Mutex<std::optional<async::TaskHandle>> trades_task;
    async::Mutex<std::optional<async::TaskHandle>> rtvolume_task;
    async::Mutex<std::optional<async::TaskHandle>> info_task;
    async::Mutex<double> total_volume{0.0};
    async::Mutex<double> vwap{0.0};
    async::Mutex<bool> stats_visible{true};
    async::Mutex<bool> always_on_top{false};
    async::Mutex<bool> luld_enabled;
    async::Mutex<std::optional<async::WatchSender<bool>>> luld_shutdown;
    async::Mutex<std::optional<async::TaskHandle>> luld_task;
    async::Mutex<L2Book> book{L2Book(std::string())};
    async::Mutex<RecordingState> recording;
    // The session's feed health as last read by its monitor; empty without a session.
    async::Mutex<std::optional<FeedHealthPayload>> feed_health;
    async::Mutex<std::optional<async::TaskHandle>> health_task;
    // Size flow in the depth updates (set_flow); read at every emission, so lock-free like
    // refresh_requested.
    std::atomic<bool> flow{false};
    // How the trade forwarder marks trades; read for every trade, so lock-free like
    // refresh_requested.
    std::atomic<TapeColours> tape_colours{TapeColours::tick};
    // The chart pane is shown: the depth forwarder emits each column (set_chart); read at every
    // tick, so lock-free like refresh_requested.
    std::atomic<bool> chart_shown{false};
    // The last 30 minutes of the book and the trades, a column per tick, kept whether the chart
    // is shown or not; written by the depth and trades forwarders.
    ChartHistory chart;
    // The display options file's owner; shared with the window, which saves its place there.
    const std::shared_ptr<DisplayStore> display;
    // The alerts and their evaluator (thread-safe itself). In memory only unless the setup hook
    // puts the file's owner here, which it does before the state is shared.
    std::shared_ptr<AlertBook> alerts = std::make_shared<AlertBook>();
    async::Lock connect_lock;  // held by connect_inner from its first step to its last
    // set_depth stores true; the session clears it at start; the depth forwarder takes it
    // (reads and clears in one exchange).
    std::atomic<bool> refresh_requested{false};
};

}  // namespace quandrel::app
