// An AppHandle without a window: records every emitted event and window operation. Used by
// tests (and any headless driver) to run commands and sessions through the same dispatcher the
// page's bridge uses.
#pragma once

#include "app_handle.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quandrel::app {

class RecordingHandle final : public AppHandle {
public:
    struct Event {
        std::string name;
        std::string payload_json;
        friend bool operator==(const Event&, const Event&) = default;
    };

    explicit RecordingHandle(boost::asio::any_io_executor ex) : executor_(std::move(ex)) {}

    boost::asio::any_io_executor executor() override { return executor_; }
    void emit(std::string_view name, std::string payload_json) override;
    boost::asio::awaitable<Status> set_title(std::string label, std::string title) override;
    boost::asio::awaitable<Status> set_always_on_top(std::string label, bool enabled) override;
    boost::asio::awaitable<Status> close_window(std::string label) override;

    // Every event so far, in emission order.
    [[nodiscard]] std::vector<Event> events() const;
    // The events named `name`, payloads only.
    [[nodiscard]] std::vector<std::string> payloads(std::string_view name) const;
    void clear_events();

    // Window state as the operations left it. The window "main" exists until closed.
    [[nodiscard]] std::string title() const;
    [[nodiscard]] bool always_on_top() const;
    [[nodiscard]] bool window_open() const;
    // Makes every later window operation fail with `text` (empty: succeed again).
    void fail_window_operations(std::string text);

private:
    Status check(const std::string& label) const;

    boost::asio::any_io_executor executor_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::string title_{default_title};
    bool always_on_top_ = false;
    bool open_ = true;
    std::string failure_;
};

}  // namespace quandrel::app
