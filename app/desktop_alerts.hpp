// Fired alerts on the desktop: a notification through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus) and a short tone, a different pitch for each
// kind of alert. Both are best effort: with no session bus, no notification service or no audio
// device, nothing fails and nothing is retried more than once every 30 s.
#pragma once

#include "alert_book.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace quandrel::app {

// One thread of its own does the talking, so signal() never blocks: it queues (at most
// `max_pending` alerts; more are dropped with one WARN line) and returns. Each D-Bus call has a
// 3 s deadline and each tone a 2 s one; the destructor stops the thread, cancelling a call in
// progress.
class DesktopAlerts final : public AlertOutlet {
public:
    struct Options {
        bool notify = true;
        bool sound = true;
    };
    explicit DesktopAlerts(Options options);
    DesktopAlerts() : DesktopAlerts(Options{}) {}
    ~DesktopAlerts() override;
    DesktopAlerts(const DesktopAlerts&) = delete;
    DesktopAlerts& operator=(const DesktopAlerts&) = delete;

    void signal(const FiredAlert& fired) override;

    static constexpr std::size_t max_pending = 16;

private:
    struct Impl;
    void run();

    const Options options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<FiredAlert> pending_;
    bool stopping_ = false;
    bool warned_full_ = false;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

}  // namespace quandrel::app
