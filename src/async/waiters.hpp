// A list of suspended asynchronous waits that another thread can wake.
//
// The building block of the channel and the watch cell. A wait completes with an empty
// error_code when woken, or with operation_aborted when its per-operation cancellation slot
// fires first. Completion handlers always run on their own associated executor (posted, never
// inline), so a waker never runs foreign code while holding a lock.
//
// Thread-safety: the owner's mutex guards the list; callers hold it, so the check "is the thing
// I wait for ready?" and the registration of the wait happen atomically.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <mutex>
#include <utility>
#include <vector>

namespace quandrel::async::detail {

using WaitSignature = void(boost::system::error_code);

// A suspended wait: its handler, type-erased, and the executor it must complete on.
class PendingWait {
public:
    template <typename Handler>
    explicit PendingWait(Handler&& h)
        : executor_(boost::asio::get_associated_executor(h, boost::asio::system_executor())),
          handler_(std::make_unique<Model<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}

    // Posts the completion to the handler's executor (a strand, for our tasks); never inline.
    void complete(boost::system::error_code ec) && {
        boost::asio::post(executor_, [h = std::move(handler_), ec]() mutable { h->invoke(ec); });
    }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void invoke(boost::system::error_code ec) = 0;
    };
    template <typename H>
    struct Model final : Concept {
        explicit Model(H&& h) : handler(std::move(h)) {}
        void invoke(boost::system::error_code ec) override { std::move(handler)(ec); }
        H handler;
    };

    boost::asio::any_io_executor executor_;
    std::unique_ptr<Concept> handler_;
};

template <typename Handler>
void complete_later(Handler&& handler, boost::system::error_code ec) {
    PendingWait(std::forward<Handler>(handler)).complete(ec);
}

class WaiterList {
public:
    // Registers `handler`; the caller holds `owner->mutex`, and this list is a member of
    // `*owner`. The cancellation handler keeps only a weak reference to the owner.
    template <typename Owner, typename Handler>
    void add(const std::shared_ptr<Owner>& owner, Handler&& handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        const std::uint64_t id = ++next_id_;
        waiters_.push_back(Entry{id, PendingWait(std::forward<Handler>(handler))});
        if (slot.is_connected()) {
            // The slot's handler may run after the wait was woken; it then finds nothing to
            // remove and does nothing.
            std::weak_ptr<Owner> weak_owner = owner;
            slot.assign([this, id, weak_owner](boost::asio::cancellation_type) {
                auto o = weak_owner.lock();
                if (!o) return;
                std::lock_guard l(o->mutex);
                cancel(id);
            });
        }
    }

    // Wakes every registered wait with success. Call with the owner's mutex held.
    void wake_all() {
        auto waiting = std::move(waiters_);
        waiters_.clear();
        for (auto& e : waiting) std::move(e.wait).complete({});
    }

    // Wakes the oldest registered wait, if any. Call with the owner's mutex held.
    void wake_one() {
        if (waiters_.empty()) return;
        auto e = std::move(waiters_.front());
        waiters_.erase(waiters_.begin());
        std::move(e.wait).complete({});
    }

    [[nodiscard]] bool empty() const noexcept { return waiters_.empty(); }

private:
    struct Entry {
        std::uint64_t id;
        PendingWait wait;
    };

    void cancel(std::uint64_t id) {
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->id == id) {
                auto w = std::move(it->wait);
                waiters_.erase(it);
                std::move(w).complete(boost::asio::error::operation_aborted);
                return;
            }
        }
    }

    std::vector<Entry> waiters_;
    std::uint64_t next_id_ = 0;
};

}  // namespace quandrel::async::detail
