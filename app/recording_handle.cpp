/*
 * Keeps emitted events and window state in memory in place of a real window. The window operations
 * run check first and change the state only when it passes. One mutex guards the events, the
 * window state and the failure text, and the readers return copies, so a result stays usable while
 * other threads go on emitting.
 */
#include "recording_handle.hpp"

namespace quandrel::app {

void RecordingHandle::emit(std::string_view name, std::string payload_json) {
    std::lock_guard l(mutex_);
    events_.push_back(Event{std::string(name), std::move(payload_json)});
}

// Takes no lock itself: the caller must hold mutex_, which is not recursive. A forced failure wins
// over the test of the label and the open window.
Status RecordingHandle::check(const std::string& label) const {
    if (!failure_.empty()) return Status::failure(failure_);
    if (label != main_window || !open_) return Status::failure("window not found: " + label);
    return {};
}

boost::asio::awaitable<Status> RecordingHandle::set_title(std::string label, std::string title) {
    // Holding a std::mutex in a coroutine works here because nothing is awaited before it is
    // released, so the same thread locks and unlocks it.
    std::lock_guard l(mutex_);
    auto s = check(label);
    if (s) title_ = std::move(title);
    co_return s;
}

boost::asio::awaitable<Status> RecordingHandle::set_always_on_top(std::string label,
                                                                  bool enabled) {
    std::lock_guard l(mutex_);
    auto s = check(label);
    if (s) always_on_top_ = enabled;
    co_return s;
}

boost::asio::awaitable<Status> RecordingHandle::close_window(std::string label) {
    std::lock_guard l(mutex_);
    auto s = check(label);
    // Nothing opens the window again, so later operations, a second close included, report it as
    // not found.
    if (s) open_ = false;
    co_return s;
}

std::vector<RecordingHandle::Event> RecordingHandle::events() const {
    std::lock_guard l(mutex_);
    return events_;
}

std::vector<std::string> RecordingHandle::payloads(std::string_view name) const {
    std::lock_guard l(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
        if (e.name == name) out.push_back(e.payload_json);
    }
    return out;
}

void RecordingHandle::clear_events() {
    std::lock_guard l(mutex_);
    // Only the events go; title, flags and a forced failure stay.
    events_.clear();
}

std::string RecordingHandle::title() const {
    std::lock_guard l(mutex_);
    return title_;
}

bool RecordingHandle::always_on_top() const {
    std::lock_guard l(mutex_);
    return always_on_top_;
}

bool RecordingHandle::window_open() const {
    std::lock_guard l(mutex_);
    return open_;
}

void RecordingHandle::fail_window_operations(std::string text) {
    std::lock_guard l(mutex_);
    failure_ = std::move(text);
}

}  // namespace quandrel::app
