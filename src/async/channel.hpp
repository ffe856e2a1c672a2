// A bounded multi-producer, single-consumer channel for C++20 coroutines on Boost.Asio.
//
// - `Sender::send` waits while the channel is full and fails (returns false) once the
//   receiver is gone; nothing is ever dropped because the channel is full.
// - `Receiver::recv` waits for the next element; once every sender is gone it still delivers
//   what is buffered, then reports closed (an empty optional).
// - `Receiver::try_recv` never waits, and `Receiver::wait_ready` waits without taking anything,
//   so a task can race the channel against other sources and then serve the sources in a
//   fixed priority order without ever losing an element to the race.
//
// Senders are copyable (each copy counts as a sender); the receiver is move-only. All members
// are thread-safe; waits honour per-operation cancellation (operation_aborted).
#pragma once

#include "async/waiters.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <cstddef>
#include <concepts>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quandrel::async {

namespace detail {

template <typename T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::deque<T> buffer;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
    WaiterList recv_waiters;  // the receiver waiting for an element or for the close
    WaiterList send_waiters;  // senders waiting for room or for the receiver to go
};

}  // namespace detail

enum class TryRecv {
    value,
    empty,
    closed
};

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        std::lock_guard l(state_->mutex);
        ++state_->senders;
    }
    Sender(const Sender& other) : state_(other.state_) {
        if (!state_) return;
        std::lock_guard l(state_->mutex);
        ++state_->senders;
    }
    Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Releases this sender. When it was the last one, the receiver sees the channel close
    // after the buffered elements.
    void reset() {
        if (!state_) return;
        std::lock_guard l(state_->mutex);
        if (--state_->senders == 0) state_->recv_waiters.wake_all();
        state_.reset();
    }

    // Sends `value`, waiting for room. Returns false, discarding the value, when the receiver
    // is gone (also when it goes away while this send waits). The value is taken by reference
    // and moved from only on success: the caller's object must live until the send completes,
    // which awaiting it guarantees. (A by-value parameter would be copied into the coroutine
    // frame, and g++ 12 relocates some such parameters bytewise, breaking small strings.)
    boost::asio::awaitable<bool> send(T&& value) {
        auto state = state_;
        if (!state) co_return false;
        for (;;) {
            {
                std::unique_lock l(state->mutex);
                if (!state->receiver_alive) co_return false;
                if (state->buffer.size() < state->capacity) {
                    state->buffer.push_back(std::move(value));
                    state->recv_waiters.wake_all();
                    co_return true;
                }
            }
            co_await wait_for_room(state);
        }
    }

    // Sends a copy of `value`.
    boost::asio::awaitable<bool> send(const T& value) requires std::copy_constructible<T> {
        T copy(value);
        co_return co_await send(std::move(copy));
    }

    // Sends without waiting: false when the channel is full or the receiver is gone.
    bool try_send(T& value) {
        if (!state_) return false;
        std::lock_guard l(state_->mutex);
        if (!state_->receiver_alive || state_->buffer.size() >= state_->capacity) return false;
        state_->buffer.push_back(std::move(value));
        state_->recv_waiters.wake_all();
        return true;
    }

    [[nodiscard]] bool is_closed() const {
        if (!state_) return true;
        std::lock_guard l(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    // A plain function, not a coroutine (see Receiver::ReadyInitiation).
    static boost::asio::awaitable<void> wait_for_room(std::shared_ptr<detail::ChannelState<T>> state) {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           detail::WaitSignature>(
            [state = std::move(state)](auto handler) {
                std::unique_lock l(state->mutex);
                if (!state->receiver_alive || state->buffer.size() < state->capacity) {
                    detail::complete_later(std::move(handler), {});
                    return;
                }
                state->send_waiters.add(state, std::move(handler));
            },
            boost::asio::use_awaitable);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::exchange(other.state_, nullptr);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Drops the receiving side: buffered elements are discarded and every send fails from now.
    void close() {
        if (!state_) return;
        std::deque<T> discarded;
        {
            std::lock_guard l(state_->mutex);
            state_->receiver_alive = false;
            discarded.swap(state_->buffer);
            state_->send_waiters.wake_all();
        }
        state_.reset();
    }

    // Takes the next element without waiting.
    TryRecv try_recv(std::optional<T>& out) {
        out.reset();
        if (!state_) return TryRecv::closed;
        std::lock_guard l(state_->mutex);
        if (!state_->buffer.empty()) {
            out.emplace(std::move(state_->buffer.front()));
            state_->buffer.pop_front();
            state_->send_waiters.wake_all();
            return TryRecv::value;
        }
        return state_->senders == 0 ? TryRecv::closed : TryRecv::empty;
    }

    // Waits until an element is buffered or the channel is closed, taking nothing. Throws
    // system_error(operation_aborted) when cancelled.
    boost::asio::awaitable<void> wait_ready() { return wait_ready(boost::asio::use_awaitable); }

    // The same wait with any completion token. With as_tuple(use_awaitable) a cancelled wait
    // completes with operation_aborted instead of throwing: a task that races this wait against
    // other sources on every element then loses no time unwinding the loser.
    template <typename CompletionToken>
    auto wait_ready(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, detail::WaitSignature>(
            ReadyInitiation{state_}, token);
    }

    // Waits for the next element; an empty optional means every sender is gone and the buffer
    // is drained.
    boost::asio::awaitable<std::optional<T>> recv() {
        std::optional<T> out;
        for (;;) {
            if (try_recv(out) != TryRecv::empty) co_return out;
            co_await wait_ready();
        }
    }

    [[nodiscard]] std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard l(state_->mutex);
        return state_->buffer.size();
    }

private:
    // A named initiation, not a capturing lambda in a coroutine: g++ 12 can destroy a capturing
    // temporary inside a co_await operand twice, so initiations are built outside coroutine
    // bodies.
    struct ReadyInitiation {
        std::shared_ptr<detail::ChannelState<T>> state;

        template <typename Handler>
        void operator()(Handler&& handler) const {
            if (!state) return detail::complete_later(std::forward<Handler>(handler), {});
            std::unique_lock l(state->mutex);
            if (!state->buffer.empty() || state->senders == 0) {
                detail::complete_later(std::forward<Handler>(handler), {});
                return;
            }
            state->recv_waiters.add(state, std::forward<Handler>(handler));
        }
    };

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// Creates a channel holding at most `capacity` elements (capacity must be at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quandrel::async
