// A single-value broadcast cell: one writer, many readers. The session's stop signal.
//
// - `WatchReceiver::value` reads the current value; it does not consume a change.
// - `WatchReceiver::changed` waits for a change and consumes it: it completes at once when a
//   value was sent since this reader last consumed one, and also when the writer is gone
//   (then it returns false; otherwise true).
// - `has_changed` / `wait_changed` are the non-consuming forms, for tasks that race the signal
//   against other sources and serve them in a fixed priority order; `mark_seen` consumes.
//
// Thread-safe; waits honour per-operation cancellation (operation_aborted).
#pragma once

#include "async/waiters.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace quandrel::async {

namespace detail {

template <typename T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool writer_alive = true;
    WaiterList waiters;
};

}  // namespace detail

template <typename T>
class WatchSender {
public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    WatchSender(WatchSender&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    WatchSender& operator=(WatchSender&& o) noexcept {
        if (this != &o) {
            reset();
            state_ = std::exchange(o.state_, nullptr);
        }
        return *this;
    }
    ~WatchSender() { reset(); }

    // Stores a new value and wakes every reader waiting for a change.
    void send(T v) {
        if (!state_) return;
        std::lock_guard l(state_->mutex);
        state_->value = std::move(v);
        ++state_->version;
        state_->waiters.wake_all();
    }

    // Releases the writer; readers' waits for a change complete (reporting the loss).
    void reset() {
        if (!state_) return;
        {
            std::lock_guard l(state_->mutex);
            state_->writer_alive = false;
            state_->waiters.wake_all();
        }
        state_.reset();
    }

    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
        : state_(std::move(s)), seen_(seen) {}

    [[nodiscard]] T value() const {
        std::lock_guard l(state_->mutex);
        return state_->value;
    }

    // True when a value was sent since the last consumed change, or the writer is gone.
    [[nodiscard]] bool has_changed() const {
        std::lock_guard l(state_->mutex);
        return state_->version != seen_ || !state_->writer_alive;
    }

    [[nodiscard]] bool writer_alive() const {
        std::lock_guard l(state_->mutex);
        return state_->writer_alive;
    }

    // Consumes the pending change, if any, and returns the current value.
    T mark_seen() {
        std::lock_guard l(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // Waits until has_changed() would be true, consuming nothing. Throws
    // system_error(operation_aborted) when cancelled.
    boost::asio::awaitable<void> wait_changed() { return wait_changed(boost::asio::use_awaitable); }

    // The same wait with any completion token. With as_tuple(use_awaitable) a cancelled wait
    // completes with operation_aborted instead of throwing: a task that races this wait against
    // other sources on every element then loses no time unwinding the loser.
    template <typename CompletionToken>
    auto wait_changed(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, detail::WaitSignature>(
            ChangeInitiation{state_, seen_}, token);
    }

    // Waits for a change and consumes it. Returns true for a new value, false when the writer
    // is gone and no unconsumed value remains.
    boost::asio::awaitable<bool> changed() {
        co_await wait_changed();
        std::lock_guard l(state_->mutex);
        if (state_->version != seen_) {
            seen_ = state_->version;
            co_return true;
        }
        co_return false;
    }

private:
    // A named initiation, not a capturing lambda in a coroutine: g++ 12 can destroy a capturing
    // temporary inside a co_await operand twice, so initiations are built outside coroutine
    // bodies.
    struct ChangeInitiation {
        std::shared_ptr<detail::WatchState<T>> state;
        std::uint64_t seen;

        template <typename Handler>
        void operator()(Handler&& handler) const {
            std::unique_lock l(state->mutex);
            if (state->version != seen || !state->writer_alive) {
                detail::complete_later(std::forward<Handler>(handler), {});
                return;
            }
            state->waiters.add(state, std::forward<Handler>(handler));
        }
    };

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

// Creates a cell holding `initial`; the returned receiver has seen the initial value. Copy a
// receiver to give another reader its own view (it starts with the copied reader's view).
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace quandrel::async
