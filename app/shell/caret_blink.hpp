// The text caret stops blinking after a while without input, as in every GTK text entry
// (GtkSettings:gtk-cursor-blink-timeout, 10 s unless the desktop sets it): a window left alone
// then draws nothing, where a blinking caret would have the page repainted twice a second all
// day. WebKit takes its caret's blinking from the GTK settings, so this turns the setting off
// once the watched widget has had no key press, click, scroll or focus for that long, and on
// again at the next one. Nothing changes for a user whose settings do not blink at all.
// GUI thread only.
#pragma once

#include <gtk/gtk.h>

#include <array>

namespace quandrel::app::shell {

class CaretBlink {
public:
    // Watches `widget` (kept alive by its owner for as long as this lives) for input.
    explicit CaretBlink(GtkWidget* widget);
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
    GtkSettings* settings_ = nullptr;
    guint timeout_s_ = 0;  // 0: not managed (the user's caret does not blink, or never stops)
    guint timer_ = 0;
    bool stopped_ = false;
    std::array<gulong, 4> handlers_{};
};

}  // namespace quandrel::app::shell
