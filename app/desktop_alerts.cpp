/*
 * Announces fired alerts on the desktop from one worker thread. signal puts an alert into a
 * bounded queue, and run takes them out one at a time, first showing a notification over the
 * session bus and then playing a tone through GStreamer. The mutex guards the queue and the stop
 * flag, while the connection and the retry times belong to the worker alone until it has been
 * joined. A channel that fails stays quiet for a pause, and alerts arriving meanwhile are skipped
 * on it, not kept for later.
 */
#include "desktop_alerts.hpp"

#include "gui_log.hpp"
#include "log.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdlib>

namespace quandrel::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int notify_timeout_ms = 3000;
// The tone is 8 buffers of 1764 samples, 14112 in all, which is 0.32 s at 44100 samples a second.
// The rest of the time is room for the audio output to start.
constexpr auto tone_deadline = std::chrono::seconds(2);
constexpr auto retry_pause = std::chrono::seconds(30);

// A pitch per kind, so the trader can tell them apart without looking.
int tone_hz(AlertWhen w) {
    switch (w) {
        case AlertWhen::last: return 880;
        case AlertWhen::bid: return 660;
        case AlertWhen::ask: return 990;
        case AlertWhen::print: return 520;
        case AlertWhen::luld: return 1320;
    }
    return 880;
}

// Building a std::string from a null pointer is not allowed, so a missing error or message gets a
// fixed text.
std::string error_text(GError* e) { return e && e->message ? e->message : "unknown error"; }

}  // namespace

struct DesktopAlerts::Impl {
    GCancellable* cancel = g_cancellable_new();
    GDBusConnection* bus = nullptr;
    std::optional<Clock::time_point> bus_retry_at;     // set after a failure to connect
    std::optional<Clock::time_point> notify_retry_at;  // set after a failed Notify call
    bool gst_ready = false;
    bool gst_tried = false;
    std::optional<Clock::time_point> sound_retry_at;

    ~Impl() {
        if (bus) {
            // Not the synchronous close: a bus that stopped answering must not hold up the exit.
            g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_object_unref(cancel);
    }

    // The session bus as a private connection. No address means no bus: GLib would otherwise
    // launch one of its own that outlives the program.
    GDBusConnection* connection() {
        if (bus && !g_dbus_connection_is_closed(bus)) return bus;
        // A connection the bus has closed cannot be used again, so its reference is dropped before
        // a new one is made.
        if (bus) {
            g_object_unref(bus);
            bus = nullptr;
        }
        if (bus_retry_at && Clock::now() < *bus_retry_at) return nullptr;
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (address == nullptr || *address == '\0') {
            // The end of the clock's range means no further attempt in this run, and so the line
            // below is logged once.
            bus_retry_at = Clock::time_point::max();
            logger()->info("Desktop notifications off: no session bus");
            return nullptr;
        }
        GError* error = nullptr;
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel, &error);
        if (!bus) {
            logger()->info("Desktop notifications off for now: {}", error_text(error));
            g_clear_error(&error);
            bus_retry_at = Clock::now() + retry_pause;
            return nullptr;
        }
        // With this set to true, GLib would end the whole process when the bus goes away.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        bus_retry_at.reset();
        return bus;
    }

    void notify(const FiredAlert& f) {
        if (notify_retry_at && Clock::now() < *notify_retry_at) return;
        GDBusConnection* c = connection();
        if (!c) return;
        const std::string summary = fmt::format("Alert: {}", f.alert.symbol);
        // g_variant_new below consumes both builders, so they are not cleared here. The list of
        // actions stays empty.
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
        g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("x-quandrel.alert"));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            c, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify",
            g_variant_new("(susssasa{sv}i)", "quandrel", 0u, "dialog-information", summary.c_str(),
                          f.what.c_str(), &actions, &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, notify_timeout_ms, cancel, &error);
        if (reply) {
            g_variant_unref(reply);
            // Clearing the time also rearms the log line below. Failures at 0 s and 31 s are
            // logged once, but one that follows a success is logged again.
            notify_retry_at.reset();
            return;
        }
        // No service on the bus, or one that does not answer in time: quiet, but said once.
        if (!notify_retry_at) logger()->info("Desktop notification not shown: {}", error_text(error));
        g_clear_error(&error);
        notify_retry_at = Clock::now() + retry_pause;
    }

    // A short sine tone; no audio device makes the pipeline fail, which is silence.
    void tone(const FiredAlert& f, const bool& stopping, std::mutex& m) {
        if (sound_retry_at && Clock::now() < *sound_retry_at) return;
        // GStreamer is initialized on the first alert with sound, and only once. A failure here is
        // final, unlike that of a single pipeline, which is tried again after retry_pause.
        if (!gst_tried) {
            gst_tried = true;
            GError* error = nullptr;
            gst_ready = gst_init_check(nullptr, nullptr, &error);
            if (!gst_ready) logger()->info("Alert sounds off: {}", error_text(error));
            g_clear_error(&error);
        }
        if (!gst_ready) return;
        const std::string description = fmt::format(
            "audiotestsrc num-buffers=8 samplesperbuffer=1764 freq={} volume=0.25 ! audioconvert ! "
            "audioresample ! autoaudiosink",
            tone_hz(f.alert.when));
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
        if (!pipeline) {
            logger()->info("Alert sound not played: {}", error_text(error));
            g_clear_error(&error);
            sound_retry_at = Clock::now() + retry_pause;
            return;
        }
        // gst_parse_launch can return a pipeline and still set an error for a recoverable problem,
        // so it is freed on this path too.
        g_clear_error(&error);
        GstBus* messages = gst_element_get_bus(pipeline);
        // Starting is usually asynchronous, so success here does not yet mean sound. A later
        // failure arrives as an error message in the loop below.
        bool failed = gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE;
        const auto deadline = Clock::now() + tone_deadline;
        while (!failed && Clock::now() < deadline) {
            {
                // stopping refers to the owner's flag, which is written under this mutex. The lock
                // is let go before the wait below, so signal is not held up, and the wait of at
                // most 100 ms bounds how late a stop is noticed.
                std::lock_guard l(m);
                if (stopping) break;
            }
            GstMessage* msg = gst_bus_timed_pop_filtered(
                messages, 100 * GST_MSECOND,
                static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
            if (!msg) continue;
            failed = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR;
            gst_message_unref(msg);
            break;
        }
        // GStreamer requires an element to be in the NULL state before its last reference is
        // dropped.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(messages);
        gst_object_unref(pipeline);
        if (failed) {
            if (!sound_retry_at) logger()->info("Alert sounds off for now: no audio output");
            sound_retry_at = Clock::now() + retry_pause;
        } else {
            sound_retry_at.reset();
        }
    }
};

// The thread enters run at once, and members are initialized in the order of their declaration, so
// thread_ must be declared after everything run uses.
DesktopAlerts::DesktopAlerts(Options options)
    : options_(options), impl_(std::make_unique<Impl>()), thread_([this] { run(); }) {}

// The flag is set under the mutex so that a worker about to wait cannot miss it. Cancelling then
// cuts short a connection attempt or Notify call in progress, which join would otherwise have to
// sit out.
DesktopAlerts::~DesktopAlerts() {
    {
        std::lock_guard l(mutex_);
        stopping_ = true;
    }
    g_cancellable_cancel(impl_->cancel);
    wake_.notify_all();
    thread_.join();
}

void DesktopAlerts::signal(const FiredAlert& fired) {
    {
        std::lock_guard l(mutex_);
        if (stopping_) return;
        // When the queue is full the new alert is dropped and the older ones stay. The warning
        // comes once per full spell, as the next accepted alert resets it.
        if (pending_.size() >= max_pending) {
            if (!warned_full_) logger()->warn("Too many alerts at once: some reach the desktop unannounced");
            warned_full_ = true;
            return;
        }
        warned_full_ = false;
        pending_.push_back(fired);
    }
    wake_.notify_one();
}

void DesktopAlerts::run() {
    for (;;) {
        FiredAlert next;
        {
            std::unique_lock l(mutex_);
            wake_.wait(l, [this] { return stopping_ || !pending_.empty(); });
            // Tested before the queue, so alerts still waiting at exit are dropped.
            if (stopping_) return;
            next = std::move(pending_.front());
            pending_.pop_front();
        }
        // Runs on the worker's own copy without the mutex. A Notify call may take up to 3 s, and
        // signal must be able to queue meanwhile.
        if (options_.notify) impl_->notify(next);
        if (options_.sound) impl_->tone(next, stopping_, mutex_);
    }
}

}  // namespace quandrel::app
