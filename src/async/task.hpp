// Joinable, cancellable tasks on the asynchronous runtime.
//
// `spawn` starts a coroutine on its own strand (so its handlers, including cancellation, never
// run concurrently) and returns a `TaskHandle`. `cancel` delivers terminal cancellation to the
// operation the task is waiting on; `join` waits until the task has ended, however it ended.
// Dropping a handle detaches the task. All members are thread-safe.
#pragma once

#include "async/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace quandrel::async {

class TaskHandle {
public:
    TaskHandle() = default;

    // Requests terminal cancellation of the task's current wait (and every later one).
    void cancel() {
        if (!control_) return;
        boost::asio::dispatch(control_->strand, [c = control_] {
            c->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }

    // Waits until the task has ended (returns at once for an empty handle).
    boost::asio::awaitable<void> join() {
        if (!control_) co_return;
        auto done = control_->done;
        while (!done.value()) {
            if (!co_await done.changed()) break;
        }
    }

    [[nodiscard]] bool finished() const { return !control_ || control_->done.value(); }
    explicit operator bool() const noexcept { return static_cast<bool>(control_); }

    template <typename Executor>
    friend TaskHandle spawn(const Executor& ex, boost::asio::awaitable<void> task);

private:
    struct Control {
        explicit Control(boost::asio::strand<boost::asio::any_io_executor> s,
                         std::pair<WatchSender<bool>, WatchReceiver<bool>> w)
            : strand(std::move(s)), done_writer(std::move(w.first)), done(std::move(w.second)) {}
        boost::asio::strand<boost::asio::any_io_executor> strand;
        boost::asio::cancellation_signal signal;
        WatchSender<bool> done_writer;
        WatchReceiver<bool> done;
    };
    std::shared_ptr<Control> control_;
};

// Starts `task` on a new strand of `ex`. Exceptions that escape the task end it (they are the
// way cancellation unwinds a coroutine) and are not rethrown.
template <typename Executor>
TaskHandle spawn(const Executor& ex, boost::asio::awaitable<void> task) {
    TaskHandle h;
    h.control_ = std::make_shared<TaskHandle::Control>(
        boost::asio::make_strand(boost::asio::any_io_executor(ex)), make_watch(false));
    auto control = h.control_;
    boost::asio::co_spawn(
        control->strand, std::move(task),
        boost::asio::bind_cancellation_slot(
            control->signal.slot(),
            [control](std::exception_ptr) { control->done_writer.send(true); }));
    return h;
}

}  // namespace quandrel::async
