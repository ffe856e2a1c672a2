// The text caret stops blinking after a while without input, as in every GTK text entry
// (GtkSettings:gtk-cursor-blink-timeout, 10 s unless the desktop sets it): a window left alone
// then draws nothing, where a blinking caret would have the page repainted twice a second all
// day. WebKit takes its caret's blinking from the GTK settings, so once the watched widget has
// had no key press, click, scroll or focus for that long this stretches the blink cycle
// (gtk-cursor-blink-time) to days, and gives it back at the next input. WebKit keeps a caret in
// the phase it was in when its cycle changes, so the owner is told (`on_stop`) to have the
// caret drawn afresh: shown, and steady. Nothing changes for a user whose settings do not blink
// at all. GUI thread only.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <functional>

namespace quandrel::app::shell {

class CaretBlink {
public:
    // Watches `widget` (kept alive by its owner for as long as this lives) for input; `on_stop`
    // runs each time the blinking has just been turned off.
    explicit CaretBlink(GtkWidget* widget, std::function<void()> on_stop = {});
    ~CaretBlink();
    CaretBlink(const CaretBlink&) = delete;
    CaretBlink& operator=(const CaretBlink&) = delete;

    // Whether the caret is allowed to blink now.
    [[nodiscard]] bool blinking() const noexcept { return !stopped_; }

private:
    static gboolean on_input(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_timeout(gpointer self);
    void restart();

    GtkWidget* widget_;
    std::function<void()> on_stop_;
    GtkSettings* settings_ = nullptr;
    gint blink_time_ms_ = 0;  // the user's blink cycle
    guint timeout_s_ = 0;     // 0: not managed (the user's caret does not blink, or never stops)
    guint timer_ = 0;
    bool stopped_ = false;
    std::array<gulong, 4> handlers_{};
};

}  // namespace quandrel::app::shell
