// Test support for the session, forwarder and LULD tests: an AppHandle that records events with
// their arrival times and the book's update count, beside the shared support (tests/support).
#pragma once

#include "app_handle.hpp"
#include "command_caller.hpp"
#include "environment.hpp"
#include "log_capture.hpp"
#include "recording_handle.hpp"
#include "relay_sim.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel::test {

using Clock = std::chrono::steady_clock;

// The update count of the session's book, read under its lock on `pool`.
inline std::uint64_t book_update_count(boost::asio::thread_pool& pool,
                                       const std::shared_ptr<app::AppState>& state) {
    // Filled in by the coroutine through a reference, which holds because get() blocks until it
    // has finished. Call this from a thread outside `pool`, since waiting on a pool thread could
    // keep the coroutine from running.
    std::uint64_t n = 0;
    boost::asio::co_spawn(pool, [&]() -> boost::asio::awaitable<void> {
        auto book = co_await state->book.lock();
        n = book->update_count();
    }, boost::asio::use_future).get();
    return n;
}

// A RecordingHandle that also notes when each event arrived.
class TimedHandle final : public app::AppHandle {
public:
    struct Event {
        std::string name;
        std::string payload_json;
        // Taken from a monotonic clock, so differences between arrival times are unaffected by
        // wall-clock changes.
        Clock::time_point at;
    };

    explicit TimedHandle(boost::asio::any_io_executor ex) : inner_(std::move(ex)) {}

    boost::asio::any_io_executor executor() override { return inner_.executor(); }
    void emit(std::string_view name, std::string payload_json) override {
        // The lock is held across the inner emit, so both handles keep events in the same order
        // when several threads emit.
        std::lock_guard l(mutex_);
        // Copies the payload, which is moved into the inner handle only afterwards.
        events_.push_back(Event{std::string(name), payload_json, Clock::now()});
        inner_.emit(name, std::move(payload_json));
    }
    boost::asio::awaitable<Status> set_title(std::string label, std::string title) override {
        return inner_.set_title(std::move(label), std::move(title));
    }
    boost::asio::awaitable<Status> set_always_on_top(std::string label, bool enabled) override {
        return inner_.set_always_on_top(std::move(label), enabled);
    }
    boost::asio::awaitable<Status> close_window(std::string label) override {
        return inner_.close_window(std::move(label));
    }

    // Returns a copy, so the caller can walk it while events keep arriving.
    [[nodiscard]] std::vector<Event> events() const {
        std::lock_guard l(mutex_);
        return events_;
    }
    [[nodiscard]] std::vector<Event> named(std::string_view name) const {
        std::lock_guard l(mutex_);
        std::vector<Event> out;
        // Matches keep their arrival order, so the first one returned is the earliest.
        for (const auto& e : events_) {
            if (e.name == name) out.push_back(e);
        }
        return out;
    }
    [[nodiscard]] std::size_t count(std::string_view name) const { return named(name).size(); }
    [[nodiscard]] std::string title() const { return inner_.title(); }

private:
    // Window calls, the executor and the title go straight to this handle; only emit adds
    // something.
    app::RecordingHandle inner_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace quandrel::test
