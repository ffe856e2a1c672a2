#include "shell/caret_blink.hpp"

#include <utility>

namespace quandrel::app::shell {
namespace {

// A timeout this long means "never stop" in practice; such a setting is left alone.
constexpr gint longest_managed_timeout_s = 24 * 60 * 60;
// A stopped caret keeps blinking in the settings, once in about 12 days: WebKit hides a caret
// whose blinking is switched off while it runs, and a caret drawn afresh with this cycle stays
// shown.
constexpr gint stopped_blink_time_ms = G_MAXINT;

}  // namespace

CaretBlink::CaretBlink(GtkWidget* widget, std::function<void()> on_stop)
    : widget_(widget), on_stop_(std::move(on_stop)), settings_(gtk_widget_get_settings(widget)) {
    gboolean blink = FALSE;
    gint timeout = 0;
    gint cycle_ms = 0;
    g_object_get(settings_, "gtk-cursor-blink", &blink, "gtk-cursor-blink-timeout", &timeout,
                 "gtk-cursor-blink-time", &cycle_ms, nullptr);
    if (!blink || timeout <= 0 || timeout > longest_managed_timeout_s || cycle_ms >= stopped_blink_time_ms) return;
    blink_time_ms_ = cycle_ms;
    timeout_s_ = static_cast<guint>(timeout);
    gtk_widget_add_events(widget_, GDK_KEY_PRESS_MASK | GDK_BUTTON_PRESS_MASK | GDK_SCROLL_MASK |
                                       GDK_FOCUS_CHANGE_MASK);
    const char* signals[] = {"key-press-event", "button-press-event", "scroll-event", "focus-in-event"};
    for (std::size_t i = 0; i < handlers_.size(); ++i) {
        handlers_[i] = g_signal_connect(widget_, signals[i], G_CALLBACK(on_input), this);
    }
    restart();
}

CaretBlink::~CaretBlink() {
    if (timer_ != 0) g_source_remove(timer_);
    for (gulong h : handlers_) {
        if (h != 0) g_signal_handler_disconnect(widget_, h);
    }
    // The setting is the application's own copy; a stopped caret is given its blinking back.
    if (stopped_) g_object_set(settings_, "gtk-cursor-blink-time", blink_time_ms_, nullptr);
}

// Runs before the widget's own handler, so the caret the input moves already blinks again.
gboolean CaretBlink::on_input(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<CaretBlink*>(self)->restart();
    return FALSE;
}

gboolean CaretBlink::on_timeout(gpointer self) {
    auto* s = static_cast<CaretBlink*>(self);
    s->timer_ = 0;
    s->stopped_ = true;
    g_object_set(s->settings_, "gtk-cursor-blink-time", stopped_blink_time_ms, nullptr);
    if (s->on_stop_) s->on_stop_();
    return G_SOURCE_REMOVE;
}

void CaretBlink::restart() {
    if (timeout_s_ == 0) return;
    if (stopped_) {
        stopped_ = false;
        g_object_set(settings_, "gtk-cursor-blink-time", blink_time_ms_, nullptr);
    }
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = g_timeout_add(timeout_s_ * 1000, on_timeout, this);
}

}  // namespace quandrel::app::shell
