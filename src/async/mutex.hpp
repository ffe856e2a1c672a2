// An asynchronous mutex: a lock that a task awaits instead of blocking its thread, so it may be
// held across suspensions (a connect that runs for seconds, a task handle held while the task is
// awaited) without stalling the runtime's threads.
//
// - `Lock` carries no data; `Mutex<T>` guards a value and hands it out through its guard.
// - `lock()` completes at once when the lock is free; otherwise it waits in arrival order.
//   Unlocking hands the lock straight to the oldest waiter, so no task can overtake a waiting
//   one. A wait honours per-operation cancellation: a cancelled wait throws operation_aborted
//   and never owns the lock.
// - The guard releases on destruction (also when a cancelled coroutine unwinds).
//
// Thread-safe. Guards may be released on any thread.
#pragma once

#include "async/waiters.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace quandrel::async {

namespace detail {

struct LockState {
    std::mutex mutex;
    bool locked = false;
    WaiterList waiters;

    void unlock() {
        std::lock_guard l(mutex);
        if (waiters.empty()) {
            locked = false;
        } else {
            waiters.wake_one();  // ownership passes to the woken wait; `locked` stays true
        }
    }
};

}  // namespace detail

// Ownership of a held `Lock`; releases it when destroyed or reset.
class LockGuard {
public:
    LockGuard() = default;
    explicit LockGuard(std::shared_ptr<detail::LockState> s) : state_(std::move(s)) {}
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    LockGuard(LockGuard&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    LockGuard& operator=(LockGuard&& o) noexcept {
        if (this != &o) {
            reset();
            state_ = std::exchange(o.state_, nullptr);
        }
        return *this;
    }
    ~LockGuard() { reset(); }

    void reset() {
        if (auto s = std::exchange(state_, nullptr)) s->unlock();
    }
    [[nodiscard]] bool owns_lock() const noexcept { return static_cast<bool>(state_); }

private:
    std::shared_ptr<detail::LockState> state_;
};

class Lock {
public:
    Lock() : state_(std::make_shared<detail::LockState>()) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Waits until the lock is ours.
    [[nodiscard]] boost::asio::awaitable<LockGuard> lock() {
        auto state = state_;
        {
            std::lock_guard l(state->mutex);
            if (!state->locked) {
                state->locked = true;
                co_return LockGuard(state);
            }
        }
        auto outcome = co_await wait_op(state);
        const auto ec = std::get<0>(outcome);
        // A wait that was woken owns the lock even if a cancellation arrived afterwards; one
        // that was cancelled first never got it.
        if (ec) throw boost::system::system_error(ec);
        co_return LockGuard(state);
    }

    // Takes the lock only if it is free now.
    [[nodiscard]] std::optional<LockGuard> try_lock() {
        std::lock_guard l(state_->mutex);
        if (state_->locked) return std::nullopt;
        state_->locked = true;
        return LockGuard(state_);
    }

private:
    // A plain function, not a coroutine: g++ 12 can destroy a capturing temporary inside a
    // co_await operand twice, so the initiation is built outside the coroutine body.
    static boost::asio::awaitable<std::tuple<boost::system::error_code>> wait_op(
        std::shared_ptr<detail::LockState> state) {
        return boost::asio::async_initiate<
            const boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>&,
            detail::WaitSignature>(
            [state = std::move(state)](auto handler) {
                std::lock_guard l(state->mutex);
                if (!state->locked) {
                    state->locked = true;
                    detail::complete_later(std::move(handler), {});
                    return;
                }
                state->waiters.add(state, std::move(handler));
            },
            boost::asio::as_tuple(boost::asio::use_awaitable));
    }

    std::shared_ptr<detail::LockState> state_;
};

// A value behind its own `Lock`.
template <typename T>
class Mutex {
public:
    class Guard {
    public:
        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_; }
        // Releases the lock early; the guard must not be dereferenced afterwards.
        void unlock() {
            lock_.reset();
            value_ = nullptr;
        }

    private:
        friend class Mutex;
        Guard(LockGuard l, T* v) : lock_(std::move(l)), value_(v) {}
        LockGuard lock_;
        T* value_;
    };

    Mutex() = default;
    explicit Mutex(T initial) : value_(std::move(initial)) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    [[nodiscard]] boost::asio::awaitable<Guard> lock() {
        auto g = co_await lock_.lock();
        co_return Guard(std::move(g), &value_);
    }

    [[nodiscard]] std::optional<Guard> try_lock() {
        auto g = lock_.try_lock();
        if (!g) return std::nullopt;
        return Guard(std::move(*g), &value_);
    }

private:
    Lock lock_;
    T value_{};
};

}  // namespace quandrel::async
