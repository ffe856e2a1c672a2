// The one owner of the alerts: the list the page edits (get_alerts, save_alerts), its file
// quandrel-gui-alerts.json beside the connection settings file, and the evaluator fed by the
// session's forwarders. What fires goes out as one INFO line "Alert: {symbol} {what}", an
// "alert" event, and through the outlet (the desktop's notification and sound).
#pragma once

#include "alerts.hpp"
#include "app_handle.hpp"
#include "result.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel::app {

// Where fired alerts go besides the log and the page. signal() must not block: it is called
// from the forwarders.
class AlertOutlet {
public:
    virtual ~AlertOutlet() = default;
    virtual void signal(const FiredAlert& fired) = 0;
};

// The largest alerts file read; a larger one counts as damaged.
inline constexpr std::size_t max_alerts_file_bytes = 1 << 20;

// The file's text read: the alerts that are well formed, one warning for each that is not (the
// others are kept), or why the whole file is damaged (not one JSON object with an "alerts"
// list; nothing is taken from it then).
struct AlertsFile {
    std::vector<Alert> alerts;
    std::vector<std::string> skipped;
    std::optional<std::string> damage;
};
[[nodiscard]] AlertsFile parse_alerts_file(std::string_view text);
// {"alerts":[...]} indented by two spaces, no newline after the closing brace.
[[nodiscard]] std::string alerts_file_text(const std::vector<Alert>& alerts);

// The "alert" event: {"id","symbol","when","what","value","enabled","time_ms"}; `enabled` false
// tells that a once alert has switched itself off; `time_ms` is the wall clock in ms since 1970.
[[nodiscard]] std::string alert_event_json(const FiredAlert& fired, std::int64_t time_ms);

inline constexpr std::string_view alert_event = "alert";

// At most this many alerts are announced (log line, event, desktop) in one second; the rest of
// that second are counted and reported in one WARN line, so that a repeating alert on a busy
// tape cannot flood the log, the page or the desktop.
inline constexpr int max_announced_per_second = 10;

// Thread-safe. The feed calls (on_trade, on_quote, on_bands) never block on the disk: a once
// alert that fires is written back to the file on the program's runtime.
class AlertBook : public std::enable_shared_from_this<AlertBook> {
public:
    // Alerts kept in memory only, without file or outlet.
    AlertBook() = default;
    AlertBook(std::optional<std::filesystem::path> file, std::vector<Alert> initial,
              std::shared_ptr<AlertOutlet> outlet);

    // quandrel-gui-alerts.json beside the connection settings file; absent without HOME.
    [[nodiscard]] static std::optional<std::filesystem::path> file_path();

    // Reads `file` (absent: nothing). A missing file is an empty list. A damaged file (see
    // parse_alerts_file; also one larger than max_alerts_file_bytes, unreadable or not UTF-8) is
    // renamed aside to "<name>.damaged-<UTC time>" with a WARN line, so the next save cannot
    // overwrite it unseen; when it cannot be set aside, saves are refused. Each malformed alert
    // is skipped with a WARN line. problem() tells the page what happened.
    [[nodiscard]] static std::shared_ptr<AlertBook> open(std::optional<std::filesystem::path> file,
                                                         std::shared_ptr<AlertOutlet> outlet);

    [[nodiscard]] std::vector<Alert> alerts() const;
    // What went wrong reading the file at start, for the page; nothing when all was well.
    [[nodiscard]] std::optional<std::string> problem() const;

    // Replaces the list (each alert armed afresh) and writes the file. The new list stays in use
    // when the write fails; the failure (the operating system's text) is returned.
    [[nodiscard]] Status replace(std::vector<Alert> alerts);

    // The session's symbol (connect_inner).
    void set_symbol(std::string symbol);
    void on_trade(AppHandle& app, double price, std::int64_t size);
    void on_quote(AppHandle& app, std::optional<double> bid, std::optional<double> ask);
    void on_bands(double limit_up, double limit_down);
    // Lock-free: whether on_quote has anything to do, so the depth forwarder can skip reading
    // the best prices.
    [[nodiscard]] bool wants_quotes() const { return wants_quotes_.load(std::memory_order_relaxed); }

private:
    void update_flags_locked();
    void deliver(AppHandle& app, const std::vector<FiredAlert>& fired);
    // Whether one more alert may be announced in the current second.
    [[nodiscard]] bool admit();
    [[nodiscard]] Status persist();

    const std::optional<std::filesystem::path> file_;
    const std::shared_ptr<AlertOutlet> outlet_;
    mutable std::mutex mutex_;  // the evaluator and problem_
    AlertEvaluator evaluator_;
    std::optional<std::string> problem_;
    bool saves_refused_ = false;
    std::mutex file_mutex_;      // one write at a time, each of the list as it is then
    std::mutex announce_mutex_;  // the window below
    std::chrono::steady_clock::time_point window_start_{};
    int announced_ = 0;
    int unannounced_ = 0;
    std::atomic<bool> wants_quotes_{false};
    std::atomic<bool> wants_trades_{false};
};

}  // namespace quandrel::app
