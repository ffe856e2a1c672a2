// The caret's blinking stops after the GTK settings' timeout without input (its cycle stretched
// to days, the owner told) and comes back with the next key press, click, scroll or focus; a user
// whose caret does not blink, or never stops, is left alone. Needs a
// display (GTK).
#include "shell/caret_blink.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using quandrel::app::shell::CaretBlink;
using namespace std::chrono_literals;

class CaretBlinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

    void SetUp() override {
        widget = GTK_WIDGET(g_object_ref_sink(gtk_event_box_new()));
        settings = gtk_widget_get_settings(widget);
        g_object_set(settings, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-timeout", 1, "gtk-cursor-blink-time",
                     user_cycle_ms, nullptr);
    }
    void TearDown() override { g_object_unref(widget); }

    // Whether the caret blinks at the user's pace (not stretched to days).
    bool blink_setting() const {
        gint cycle_ms = 0;
        g_object_get(settings, "gtk-cursor-blink-time", &cycle_ms, nullptr);
        return cycle_ms == user_cycle_ms;
    }

    static constexpr gint user_cycle_ms = 1200;

    // Runs the main loop for `d`.
    static void run_for(std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
            g_usleep(5000);
        }
    }

    void input(GdkEventType type, const char* signal) const {
        GdkEvent* event = gdk_event_new(type);
        gboolean handled = FALSE;
        g_signal_emit_by_name(widget, signal, event, &handled);
        gdk_event_free(event);
    }

    GtkWidget* widget = nullptr;
    GtkSettings* settings = nullptr;
};

TEST_F(CaretBlinkTest, StopsAfterTheTimeoutWithoutInputAndBlinksAgainAtTheNextInput) {
    int stops = 0;
    CaretBlink caret(widget, [&] { ++stops; });
    run_for(600ms);
    EXPECT_TRUE(caret.blinking());
    EXPECT_TRUE(blink_setting());
    run_for(700ms);
    EXPECT_FALSE(caret.blinking());
    EXPECT_FALSE(blink_setting());
    EXPECT_EQ(stops, 1);

    struct Case {
        GdkEventType type;
        const char* signal;
    };
    for (const Case& c : {Case{GDK_KEY_PRESS, "key-press-event"}, Case{GDK_BUTTON_PRESS, "button-press-event"},
                          Case{GDK_SCROLL, "scroll-event"}, Case{GDK_FOCUS_CHANGE, "focus-in-event"}}) {
        SCOPED_TRACE(c.signal);
        input(c.type, c.signal);
        EXPECT_TRUE(caret.blinking());
        EXPECT_TRUE(blink_setting());
        // Each input starts the timeout afresh.
        run_for(600ms);
        input(c.type, c.signal);
        run_for(600ms);
        EXPECT_TRUE(blink_setting());
        run_for(600ms);
        EXPECT_FALSE(blink_setting());
    }
    EXPECT_EQ(stops, 5);
}

TEST_F(CaretBlinkTest, GivesTheBlinkingBackWhenItEnds) {
    {
        CaretBlink caret(widget);
        run_for(1300ms);
        ASSERT_FALSE(blink_setting());
    }
    EXPECT_TRUE(blink_setting());
}

TEST_F(CaretBlinkTest, LeavesACaretThatDoesNotBlinkOrNeverStopsAlone) {
    struct Case {
        gboolean blink;
        int timeout_s;
    };
    for (const Case& c : {Case{FALSE, 1}, Case{TRUE, G_MAXINT}}) {
        SCOPED_TRACE(c.timeout_s);
        g_object_set(settings, "gtk-cursor-blink", c.blink, "gtk-cursor-blink-timeout", c.timeout_s, nullptr);
        int stops = 0;
        CaretBlink caret(widget, [&] { ++stops; });
        run_for(1300ms);
        EXPECT_TRUE(blink_setting());
        EXPECT_EQ(stops, 0);
    }
}

}  // namespace
