/*
 * Runs a GTK window holding one WebKit view, serves that view its page from memory under the "app"
 * scheme, and carries commands and events between page and program. A command arrives as a script
 * message on the GUI thread, runs as a coroutine on the thread pool, and comes back to the GUI
 * thread, where its reply is sent. Events take the other way: producers on any thread queue JSON
 * text under a mutex, and the GUI thread hands it to the page as script. GTK and WebKit objects
 * are touched on the GUI thread alone, so window operations called from coroutines are posted
 * there and awaited. Handlers and hooks have to be installed before the page loads, and run() then
 * blocks until the window is destroyed.
 */
#include "shell/shell.hpp"

#include "shell/caret_blink.hpp"

#include "async/task.hpp"
#include "json_writer.hpp"
#include "log.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

namespace quandrel::app::shell {
namespace {

constexpr const char* scheme = "app";
// Begins with the scheme above and ends in a slash on purpose: is_app_uri compares the whole
// prefix, and the slash marks the end of the host.
constexpr const char* origin = "app://localhost/";
// The signal detail "::quandrel" in build_window repeats this name as a literal; if one changes
// without the other, messages from the page reach no callback.
constexpr const char* message_handler = "quandrel";
// Events queued while the page cannot take them (not loaded yet, or stalled) are kept up to
// this many bytes; beyond it the oldest are dropped, so a page that never comes cannot exhaust
// the memory.
constexpr std::size_t max_pending_event_bytes = 64u << 20;
// One evaluation carries at most about this much; the rest waits for the next one, so a backlog
// never makes one main-loop turn (or one script in the page) arbitrarily long.
constexpr std::size_t max_batch_bytes = 1u << 20;
// A close requested by a command waits for that command's reply; at most this long.
constexpr guint close_fallback_ms = 1000;
// Events go to the page at most once per display frame: a burst of events costs the GUI thread
// and the web process one wake-up and one evaluation per frame, not one per event or per
// finished evaluation. An event that finds no evaluation within the last frame goes at once.
constexpr gint64 min_flush_interval_us = 16'000;

bool is_app_uri(const char* uri) {
    return uri != nullptr && std::string_view(uri).substr(0, std::string_view(origin).size()) == origin;
}

template <typename T>
struct GFreeDeleter {
    // GLib's strings come from its own allocator and have to go back through g_free, not delete.
    void operator()(T* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter<gchar>>;

// Runs `fn` on the GUI thread from any thread, always later (never inline).
void run_on_gui(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT) {
    // The function is boxed because a GLib source carries only one pointer. The source owns the
    // box: G_SOURCE_REMOVE ends it after one run, and the destroy notify then deletes the box,
    // which also happens if the source is removed without having run.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        priority,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// A window operation run on the GUI thread whose outcome completes an awaiting coroutine on its
// own executor. A plain function, not a coroutine, so no capturing temporary lives in a
// co_await operand (g++ 12 may destroy those twice).
boost::asio::awaitable<Status> on_gui(std::function<Status()> op) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Status)>(
        [op = std::move(op)](auto handler) mutable {
            using Handler = decltype(handler);
            // The completion handler can only be moved, while std::function demands a copyable
            // callable, so the handler sits behind a shared_ptr that both lambdas hold.
            auto shared = std::make_shared<Handler>(std::move(handler));
            run_on_gui([op = std::move(op), shared]() mutable {
                Status outcome = op();
                auto ex = boost::asio::get_associated_executor(*shared);
                // Completing the handler right here would resume the coroutine on the GUI thread.
                // Posting to the handler's associated executor takes it back to where it was
                // awaiting, and leaves the main loop free.
                boost::asio::post(ex, [shared, outcome = std::move(outcome)]() mutable {
                    std::move (*shared)(std::move(outcome));
                });
            });
        },
        boost::asio::use_awaitable);
}

}  // namespace

struct Shell::Impl {
    AppConfig config;
    Assets page;
    // The shell's own icons and bridge script. They are kept apart from `page` because serve()
    // looks only in `page`, so the page cannot fetch them by address.
    Assets own = shell_assets();
    // Declared before the handlers, the registry and the event queue, so it would be destroyed
    // after them; ~Shell therefore ends its threads before any member goes.
    boost::asio::thread_pool pool;
    CommandHandler command_handler;
    SetupHook setup_hook;
    ClosedHook closed_hook;
    ZoomHook zoom_hook;
    EventDelivery delivery = EventDelivery::batched;
    bool automation = false;

    // Mutable because the const lookup in Shell::state_erased locks it too.
    mutable std::mutex registry_mutex;
    // At most one object per type. shared_ptr<void> remembers the deleter of the real type, so the
    // objects are destroyed properly although the type is erased here.
    std::map<std::type_index, std::shared_ptr<void>> registry;

    // GUI thread only.
    GtkWidget* window = nullptr;
    // Borrowed: the window contains the view and holds the reference to it.
    WebKitWebView* view = nullptr;
    std::unique_ptr<CaretBlink> caret_blink;  // lives while the view does
    // Set by Shell::close_window and read by finish(), which then queues the actual close behind
    // the reply.
    bool close_pending = false;
    std::optional<WindowPlacement> last_placement;  // as of the latest configure event
    int zoom = default_zoom;                        // per cent

    // Event queue: producers on any thread, drained on the GUI thread.
    std::mutex events_mutex;
    std::deque<std::string> pending;  // each `"name",payload`
    // Sum of the sizes of the pieces in `pending`; each push, drop and take has to adjust both
    // together under the mutex, since the memory limit and the batch limit are judged by this
    // number.
    std::size_t pending_bytes = 0;
    // Events lost since flush() last reported them; it goes back to 0 there.
    std::size_t dropped = 0;
    // True from the page's "ready" message until the next document starts to load or the web
    // process ends. While it is false, events only gather in the queue.
    bool page_ready = false;
    bool flush_scheduled = false;
    bool evaluation_in_flight = false;
    gint64 last_flush_us = 0;  // g_get_monotonic_time() of the latest evaluation sent

    Impl(AppConfig c, Assets p, unsigned threads) : config(std::move(c)), page(p), pool(threads) {}

    // ---- window -------------------------------------------------------------------------

    Status check_window(const std::string& label) const {
        if (label != config.window.label || window == nullptr) {
            return Status::failure("window not found: " + label);
        }
        return {};
    }

    // An icon that is missing, is not a PNG or does not decode is passed over and the others are
    // still used; with none left, the window's icon list is not touched.
    void set_icons() {
        GList* icons = nullptr;
        for (const auto& name : config.window.icons) {
            const Asset* a = find_asset(own, name);
            if (a == nullptr || a->mime != "image/png") continue;
            GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
            if (loader == nullptr) continue;
            if (gdk_pixbuf_loader_write(loader, a->bytes.data(), a->bytes.size(), nullptr) &&
                gdk_pixbuf_loader_close(loader, nullptr)) {
                if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) {
                    // The loader owns its pixbuf and is released below, so the list takes a
                    // reference of its own. Those references are dropped together with the list
                    // once GTK has been given the icons.
                    icons = g_list_append(icons, g_object_ref(pb));
                }
            }
            g_object_unref(loader);
        }
        if (icons != nullptr) {
            gtk_window_set_icon_list(GTK_WINDOW(window), icons);
            g_list_free_full(icons, g_object_unref);
        }
    }

    // Asks for the close as a window manager would, so on_window_destroy runs in the usual way.
    // Calling it again after the window is gone does nothing, which lets the reply path and the
    // fallback timer of close_window both call it.
    void close_now() {
        if (window != nullptr) gtk_window_close(GTK_WINDOW(window));
    }

    // ---- page files ---------------------------------------------------------------------

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
        static_cast<Impl*>(self)->serve(request);
    }

    void serve(WebKitURISchemeRequest* request) {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::string path = webkit_uri_scheme_request_get_path(request);
        if (!path.empty() && path.front() == '/') path.erase(0, 1);
        if (path.empty()) path = config.entry_page;
        const Asset* a = is_app_uri(uri) ? find_asset(page, path) : nullptr;
        if (a == nullptr) {
            GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
            return;
        }
        // The stream reads the asset's bytes where they are: nothing is copied and no destroy
        // function is given, so the bytes have to stay valid until WebKit has read them.
        GInputStream* stream = g_memory_input_stream_new_from_data(
            a->bytes.data(), static_cast<gssize>(a->bytes.size()), nullptr);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(a->bytes.size()));
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        const std::string mime(a->mime);
        webkit_uri_scheme_response_set_content_type(response, mime.c_str());
        // The headers below replace the response's, Content-Type included: without it,
        // "nosniff" would block the style sheet and the script.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // Text types and JSON get their encoding spelled out: "text/css" goes out as "text/css;
        // charset=utf-8", "image/png" unchanged.
        const bool text = mime.rfind("text/", 0) == 0 || mime == "application/json";
        soup_message_headers_append(headers, "Content-Type",
                                    (text ? mime + "; charset=utf-8" : mime).c_str());
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    config.content_security_policy.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // Only the application's own pages; no new windows.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        // Returning FALSE leaves a decision to WebKit's default. That is wanted for response
        // decisions, which are not judged here, and below for navigation within the application's
        // own pages. A new window is refused even for one of those pages.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) return FALSE;
        log::get(log::gui_target)->warn("Refused navigation to {}", uri != nullptr ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
        return nullptr;  // no new windows
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        if (event != WEBKIT_LOAD_STARTED) return;
        // A new document: its bridge announces itself again when its scripts have run.
        auto* impl = static_cast<Impl*>(self);
        // The flag is cleared at the start of the load, before the new document's bridge can
        // report "ready". Otherwise a flush could call the delivery function in a document that
        // does not have it yet; events pushed in the meantime wait in the queue.
        std::lock_guard l(impl->events_mutex);
        impl->page_ready = false;
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self) {
        log::get(log::gui_target)
            ->error("The page's web process ended ({})",
                    reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
        auto* impl = static_cast<Impl*>(self);
        {
            // The evaluation that was under way died with the process. Were it still counted as in
            // flight, schedule_flush_locked would go on refusing new flushes. The lock ends before
            // the reload because on_load_changed takes the same mutex, which is not recursive.
            std::lock_guard l(impl->events_mutex);
            impl->page_ready = false;
            impl->evaluation_in_flight = false;
        }
        webkit_web_view_reload(impl->view);
    }

    // Reached when the page closes itself, as with window.close(); the window then closes with it.
    static gboolean on_view_close(WebKitWebView*, gpointer self) {
        static_cast<Impl*>(self)->close_now();
        return TRUE;
    }

    static gboolean on_window_configure(GtkWidget* widget, GdkEvent*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        // Position and size are asked of GTK, not taken from the event, because these are the
        // values that gtk_window_move and the default size accept on the next start. FALSE lets
        // GTK handle the event as well, which it needs for its own layout.
        WindowPlacement p;
        gtk_window_get_position(GTK_WINDOW(widget), &p.x, &p.y);
        gtk_window_get_size(GTK_WINDOW(widget), &p.width, &p.height);
        impl->last_placement = p;
        return FALSE;
    }

    // ---- zoom ------------------------------------------------------------------------------

    void set_zoom(int percent) {
        const int z = std::clamp(percent, min_zoom, max_zoom);
        if (z == zoom) return;
        zoom = z;
        webkit_web_view_set_zoom_level(view, z / 100.0);
        if (zoom_hook) zoom_hook(z);
    }

    // The page's "zoom_page" command: `step` 1 zooms in, -1 out, 0 back to 100 %. Answered here
    // on the GUI thread, where the view lives, with the zoom now in force. The page sends it for
    // Ctrl+=, Ctrl+-, Ctrl+0 and Ctrl+wheel, which reach the page whatever has the focus.
    Result<std::string> zoom_page(const nlohmann::json& args) {
        const auto it = args.is_object() ? args.find("step") : args.end();
        // The tests run left to right and each relies on the one before: the iterator is read only
        // once it is known to point at an integer. A missing step, "1", 1.5 and 2 all end in the
        // same error.
        if (!args.is_object() || it == args.end() || !it->is_number_integer() || it->get<std::int64_t>() < -1 ||
            it->get<std::int64_t>() > 1) {
            return Result<std::string>::failure("step must be -1, 0 or 1");
        }
        const auto step = static_cast<int>(it->get<std::int64_t>());
        set_zoom(step == 0 ? default_zoom : zoom_step(zoom, step));
        // Reports the member, not the requested value, because set_zoom may have clamped the
        // request or found nothing to change.
        return "{\"zoom\":" + std::to_string(zoom) + "}";
    }

    static void on_window_destroy(GtkWidget*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        // The hook gets the placement kept from the last configure event, as the window is already
        // being torn down; without such an event it is not called.
        if (impl->closed_hook && impl->last_placement) impl->closed_hook(*impl->last_placement);
        // The caret helper was built on the view, so it goes first. The pointers are cleared next,
        // so that a flush, close or title change still queued finds null, and gtk_main_quit lets
        // run() return.
        impl->caret_blink.reset();
        impl->window = nullptr;
        impl->view = nullptr;
        gtk_main_quit();
    }

    // ---- automation (WebDriver) -----------------------------------------------------------

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, impl->config.product_name.c_str());
        // Parts the version string lacks stay 0: "2.1" is reported as 2.1.0, and text without a
        // leading number as 0.0.0.
        unsigned major = 0, minor = 0, micro = 0;
        (void)std::sscanf(impl->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
        webkit_application_info_set_version(info, static_cast<guint64>(major),
                                            static_cast<guint64>(minor), static_cast<guint64>(micro));
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
    }

    // Hands the automation session the view that already exists; none is created for it.
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self) {
        return static_cast<Impl*>(self)->view;
    }

    // ---- commands -------------------------------------------------------------------------

    struct PendingReply {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self) {
        static_cast<Impl*>(self)->receive(value, reply);
        // TRUE tells WebKit that the reply is taken care of, although for most commands it is sent
        // only later.
        return TRUE;
    }

    void receive(JSCValue* value, WebKitScriptMessageReply* reply) {
        // The handler is visible to every script of whatever the view shows: only the
        // application's own page may use it.
        if (view == nullptr || !is_app_uri(webkit_web_view_get_uri(view))) {
            webkit_script_message_reply_return_error_message(reply, "not allowed from this page");
            return;
        }
        const GCharPtr text(jsc_value_to_json(value, 0));
        // Parsing with exceptions turned off yields a discarded value for bad input. That is not
        // an object, so `kind` stays empty and the message is refused as malformed below.
        const auto message = nlohmann::json::parse(text ? text.get() : "null", nullptr, false);
        const auto kind = message.is_object() ? message.value("kind", std::string()) : std::string();
        if (kind == "ready") {
            webkit_script_message_reply_return_value(reply, null_value(value));
            mark_page_ready();
            return;
        }
        if (kind != "invoke" || !message.contains("cmd") || !message["cmd"].is_string()) {
            webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
            return;
        }
        std::string name = message["cmd"].get<std::string>();
        auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
        // Handled before the command handler is consulted: a command of this name never gets to
        // it, and this one works even when no handler is installed.
        if (name == "zoom_page") {
            finish(pending, zoom_page(message.contains("args") ? message["args"] : nlohmann::json::object()));
            return;
        }
        std::string args = message.contains("args") ? message["args"].dump() : "{}";
        if (!command_handler) {
            finish(pending, Result<std::string>::failure("no command handler"));
            return;
        }
        // From here the work is on a pool thread. The coroutine takes its strings by value, so
        // they live in its frame and do not depend on this call, which returns at once.
        async::spawn(pool.get_executor(),
                     run_command(this, pending, config.window.label, std::move(name), std::move(args)));
    }

    static JSCValue* null_value(JSCValue* like) {
        return jsc_value_new_null(jsc_value_get_context(like));
    }

    // Runs on the pool and touches neither the reply nor the script context, only passes `pending`
    // along. An exception thrown by the handler, whether on the call or while awaited, becomes an
    // error reply; if it escaped, finish() would not run and the page's promise would stay open.
    static boost::asio::awaitable<void> run_command(Impl* impl, PendingReply* pending,
                                                    std::string label, std::string name,
                                                    std::string args) {
        Result<std::string> result = std::string("null");
        try {
            // Temporaries stay out of co_await operands: g++ 12 may destroy them twice.
            auto run = impl->command_handler(std::move(label), std::move(name), std::move(args));
            result = co_await std::move(run);
        } catch (const std::exception& e) {
            result = Result<std::string>::failure(e.what());
        }
        // The result is captured by value since the coroutine may be over before the GUI thread
        // gets to it.
        run_on_gui([impl, pending, result = std::move(result)] { impl->finish(pending, result); });
    }

    // GUI thread.
    void finish(PendingReply* pending, const Result<std::string>& result) {
        if (result) {
            JSCValue* v = jsc_value_new_from_json(pending->context, result.value().c_str());
            // The page has to get some answer, so null stands in when no value could be made from
            // the result.
            if (v == nullptr) v = jsc_value_new_null(pending->context);
            webkit_script_message_reply_return_value(pending->reply, v);
            g_object_unref(v);
        } else {
            webkit_script_message_reply_return_error_message(pending->reply, result.error().c_str());
        }
        webkit_script_message_reply_unref(pending->reply);
        g_object_unref(pending->context);
        delete pending;
        if (close_pending) {
            // Low priority puts the close behind the work already waiting at default priority, so
            // the reply just given can leave before the window goes.
            run_on_gui([this] { close_now(); }, G_PRIORITY_LOW);
        }
    }

    // ---- events -----------------------------------------------------------------------------

    void push_event(std::string_view name, std::string&& payload) {
        std::string piece;
        piece.reserve(name.size() + payload.size() + 4);
        json::append_string(piece, name);
        piece += ',';
        piece += payload;
        std::lock_guard l(events_mutex);
        pending_bytes += piece.size();
        pending.push_back(std::move(piece));
        // The new piece is already counted, so the oldest go until the rest fits. One event larger
        // than the limit by itself empties the queue, itself included. Only the first drop is
        // logged here; flush() reports the total, which avoids a log line per lost event.
        while (pending_bytes > max_pending_event_bytes && !pending.empty()) {
            pending_bytes -= pending.front().size();
            pending.pop_front();
            if (dropped++ == 0) {
                log::get(log::gui_target)->warn("The page takes no events; dropping the oldest");
            }
        }
        schedule_flush_locked();
    }

    // Events gathered while the page was loading start to flow here. This schedules a flush
    // itself, because no further push may come to do so.
    void mark_page_ready() {
        std::lock_guard l(events_mutex);
        page_ready = true;
        schedule_flush_locked();
    }

    // At most one flush is scheduled and at most one evaluation is in flight; the next flush
    // comes a frame after the previous one at the earliest. Nothing is scheduled while nothing
    // is pending, so an idle program has no timer.
    void schedule_flush_locked() {
        // The caller holds events_mutex. Each condition is lifted by code that calls this again or
        // makes way for it: "ready" ends the first, flush() the second, on_evaluated the third and
        // push_event the last. An event held back here is therefore not forgotten.
        if (!page_ready || flush_scheduled || evaluation_in_flight || pending.empty()) return;
        flush_scheduled = true;
        // With the last evaluation 10 ms ago, 16,000 - 10,000 leaves 6,000 us and a 6 ms timer is
        // set. With it 20 ms ago the result is -4,000 and the flush goes out on the next idle
        // turn.
        const gint64 wait_us = last_flush_us + min_flush_interval_us - g_get_monotonic_time();
        if (wait_us <= 0) {
            run_on_gui([this] { flush(); });
            return;
        }
        // Rounded up, as the timer counts whole milliseconds: 5,200 us gives 6 ms. Rounding down
        // would fire before the frame is over.
        const auto wait_ms = static_cast<guint>((wait_us + 999) / 1000);
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, wait_ms,
            [](gpointer p) -> gboolean {
                static_cast<Impl*>(p)->flush();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }

    // GUI thread: one evaluation carrying every pending event, or (benchmark comparison) one
    // evaluation per event.
    void flush() {
        std::deque<std::string> batch;
        {
            std::lock_guard l(events_mutex);
            // Cleared before the early return, or a flush that finds the page gone would block all
            // later ones. The events stay queued in that case until the page is ready again.
            flush_scheduled = false;
            if (!page_ready || view == nullptr || evaluation_in_flight) return;
            if (delivery == EventDelivery::per_event || pending_bytes <= max_batch_bytes) {
                batch.swap(pending);
                pending_bytes = 0;
            } else {
                std::size_t taken = 0;
                // Whole events only, in order. Of two events of 600,000 bytes the first goes now,
                // and the second would make 1,200,000, above the limit of 1,048,576, so it waits.
                // An event above the limit still goes alone, thanks to `taken == 0`; otherwise it
                // would block the queue for good.
                while (!pending.empty() && (taken == 0 || taken + pending.front().size() <= max_batch_bytes)) {
                    taken += pending.front().size();
                    batch.push_back(std::move(pending.front()));
                    pending.pop_front();
                }
                pending_bytes -= taken;
            }
            if (dropped > 0) {
                log::get(log::gui_target)->warn("{} events were dropped before the page took them", dropped);
                dropped = 0;
            }
            if (batch.empty()) return;
            // Only the batched mode passes a completion callback, and that callback is what clears
            // the flag. Set in the per-event mode, it would stay set and stop delivery.
            if (delivery == EventDelivery::batched) evaluation_in_flight = true;
            last_flush_us = g_get_monotonic_time();
        }
        // The lock is released by now, so producers can go on pushing while the scripts are built
        // and sent. Order is kept all the same, since only the GUI thread takes events out.
        if (delivery == EventDelivery::per_event) {
            for (const auto& piece : batch) {
                const std::string script = "window.__QUANDREL_DELIVER__([" + piece + "]);";
                webkit_web_view_evaluate_javascript(view, script.data(),
                                                    static_cast<gssize>(script.size()), nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
            }
            return;
        }
        // 40 covers the 32 characters of the call around the list, and each piece gets one more
        // for its comma, so the string is allocated once.
        std::size_t size = 40;
        for (const auto& piece : batch) size += piece.size() + 1;
        std::string script;
        script.reserve(size);
        script += "window.__QUANDREL_DELIVER__([";
        bool first = true;
        for (const auto& piece : batch) {
            if (!first) script += ',';
            first = false;
            // Names and payloads end up alternating in one flat array: the pieces "a",1 and "b",2
            // become window.__QUANDREL_DELIVER__(["a",1,"b",2]);
            script += piece;
        }
        script += "]);";
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, on_evaluated, this);
    }

    static void on_evaluated(GObject* source, GAsyncResult* res, gpointer self) {
        GError* err = nullptr;
        // Called for its side of the contract only: the value and the error are released unread,
        // and a failed script frees the way for the next batch just as a successful one does.
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (v != nullptr) g_object_unref(v);
        if (err != nullptr) g_error_free(err);
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard l(impl->events_mutex);
        impl->evaluation_in_flight = false;
        // Events that came in during the evaluation, or that did not fit in the batch, found no
        // flush scheduled; this starts the next one.
        impl->schedule_flush_locked();
    }

    // ---- start ----------------------------------------------------------------------------

    // The configured place, when it fits on one of the display's monitors.
    std::optional<WindowPlacement> fitting_placement() const {
        const auto& wc = config.window;
        if (!wc.placement) return std::nullopt;
        std::vector<WindowPlacement> monitors;
        GdkDisplay* display = gdk_display_get_default();
        // Without a display the monitor list stays empty. Monitors share one coordinate space, so
        // a second one to the right of a 1920 pixel wide screen may start at x = 1920, which is
        // why their origins are passed on too.
        const int n = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
        for (int i = 0; i < n; ++i) {
            GdkRectangle r{};
            gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
            monitors.push_back(WindowPlacement{r.x, r.y, r.width, r.height});
        }
        return usable_placement(wc.placement, monitors, wc.min_width, wc.min_height);
    }

    // The focused text field is focused afresh, from a world of its own (the page's scripts see
    // nothing but the blur and focus events), so that WebKit draws its caret anew: shown, and
    // steady now that its cycle lasts days. The blur must be rendered before the focus comes
    // back (focused again in the same turn, the caret stays as it was), so the field is without
    // the focus for one frame. It keeps its text and selection.
    void redraw_caret() {
        if (view == nullptr) return;
        // Elements without a text selection, for which selectionStart is null, are left alone. Two
        // nested animation frames are needed: the first callback still runs ahead of the paint
        // that shows the blur, the second comes after it. The selection is read before the blur so
        // that it can be put back.
        static constexpr std::string_view script = R"((function () {
  const e = document.activeElement;
  if (!e || typeof e.setSelectionRange !== 'function' || e.selectionStart === null) return;
  const start = e.selectionStart, end = e.selectionEnd, direction = e.selectionDirection;
  e.blur();
  requestAnimationFrame(function () {
    requestAnimationFrame(function () {
      e.focus({ preventScroll: true });
      e.setSelectionRange(start, end, direction);
    });
  });
})();)";
        // The world name keeps the script's globals apart from the page's. No callback is given,
        // as nothing depends on the outcome.
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                            "quandrel-caret", nullptr, nullptr, nullptr, nullptr);
    }

    // Called once by run(), after `automation` is set and before anything is loaded. The order
    // matters in places: the scheme has to be known before a page is requested, and the message
    // handler and bridge have to be in the content manager before the view shows its first
    // document.
    void build_window() {
        const auto& wc = config.window;
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
        gtk_window_set_role(GTK_WINDOW(window), wc.label.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
        // A remembered place that fits overrides the default size set just above; it is applied
        // before the window is shown, so the window does not jump.
        if (const auto place = fitting_placement()) {
            gtk_window_set_default_size(GTK_WINDOW(window), place->width, place->height);
            gtk_window_move(GTK_WINDOW(window), place->x, place->y);
        }
        gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable ? TRUE : FALSE);
        GdkGeometry hints{};
        hints.min_width = wc.min_width;
        hints.min_height = wc.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        if (wc.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
        set_icons();
        g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
        g_signal_connect(window, "configure-event", G_CALLBACK(on_window_configure), this);

        WebKitWebContext* context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(context, scheme, on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        // Makes WebKit treat the pages as secure contexts, without which it withholds some web
        // features; the next call lets requests to the scheme take part in CORS.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
        if (automation) {
            webkit_web_context_set_automation_allowed(context, TRUE);
            g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
        }

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content, message_handler, nullptr);
        g_signal_connect(content, "script-message-with-reply-received::quandrel",
                         G_CALLBACK(on_script_message), this);
        if (const Asset* bridge = find_asset(own, "bridge.js")) {
            const std::string source(as_text(*bridge));
            const gchar* allow[] = {"app://*/*", nullptr};
            // Injected at document start, so the bridge is there before the page's own scripts
            // run, and into the top frame only. Documents of other schemes do not match the allow
            // list.
            WebKitUserScript* script = webkit_user_script_new(
                source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }

        // Built through g_object_new because the context, the content manager and the automation
        // flag can be given only at construction.
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content,
                                            "is-controlled-by-automation", automation ? TRUE : FALSE,
                                            nullptr));
        // The view holds its own reference to the content manager now.
        g_object_unref(content);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view, "create", G_CALLBACK(on_create), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
        g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
        // Applied directly, not through set_zoom: this is the configured value, so the zoom hook
        // has no change to hear of.
        zoom = std::clamp(wc.zoom, min_zoom, max_zoom);
        if (zoom != default_zoom) webkit_web_view_set_zoom_level(view, zoom / 100.0);
        gtk_widget_set_size_request(GTK_WIDGET(view), wc.min_width, wc.min_height);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        caret_blink = std::make_unique<CaretBlink>(GTK_WIDGET(view), [this] { redraw_caret(); });
        gtk_widget_show_all(window);
    }
};

// A thread count of 0 is raised to 1, since a pool without threads would never run a command.
Shell::Shell(AppConfig config, Assets page, unsigned runtime_threads)
    : impl_(std::make_unique<Impl>(std::move(config), page,
                                   runtime_threads != 0 ? runtime_threads : 1u)) {}

// stop() abandons work that has not begun and join() waits for handlers still running, so no pool
// thread can reach into Impl while its members are being destroyed.
Shell::~Shell() {
    impl_->pool.stop();
    impl_->pool.join();
}

// These setters assign without a lock, while command_handler is read on the pool's threads, so
// they are to be called before the page is loaded.
void Shell::on_command(CommandHandler handler) { impl_->command_handler = std::move(handler); }
void Shell::on_setup(SetupHook hook) { impl_->setup_hook = std::move(hook); }
void Shell::on_window_closed(ClosedHook hook) { impl_->closed_hook = std::move(hook); }
void Shell::on_zoom_changed(ZoomHook hook) { impl_->zoom_hook = std::move(hook); }
void Shell::set_event_delivery(EventDelivery mode) { impl_->delivery = mode; }

// Blocks the calling thread, which becomes the GUI thread, until the window is destroyed. It
// returns 1 when the display cannot be opened or the setup hook fails, and 0 after a normal close.
int Shell::run() {
    g_set_prgname(impl_->config.product_name.c_str());
    g_set_application_name(impl_->config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        log::get(log::gui_target)->error("Cannot open the display");
        return 1;
    }
    // Both halves of WM_CLASS are the program's name, the StartupWMClass of the desktop entry,
    // so that a taskbar shows the window under the menu's entry. Set after GTK's start-up, which
    // makes the class the capitalised name.
    gdk_set_program_class(impl_->config.product_name.c_str());
    // WebDriver starts the program with this variable set; only then may automation drive it.
    const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
    // A variable that is set but empty counts as not set. This has to be known before
    // build_window, which fixes the view's automation flag at construction.
    impl_->automation = inspector != nullptr && *inspector != '\0';

    impl_->build_window();
    // The window exists but the page is not loaded yet, so what the hook installs is in place
    // before the first command, and events it emits wait for the page. The main loop is not
    // running either: blocking here on set_title or another posted window operation would never
    // end.
    if (impl_->setup_hook) {
        if (auto s = impl_->setup_hook(*this); !s) {
            log::get(log::gui_target)->error("Start-up failed: {}", s.error());
            return 1;
        }
    }
    webkit_web_view_load_uri(impl_->view, (std::string(origin) + impl_->config.entry_page).c_str());
    gtk_main();
    return 0;
}

// The first object of a type stays: a second one of the same type is not stored, and the result is
// false.
bool Shell::manage_erased(std::type_index type, std::shared_ptr<void> object) {
    std::lock_guard l(impl_->registry_mutex);
    return impl_->registry.emplace(type, std::move(object)).second;
}

// Returns a shared pointer, not a reference into the map, so the object can be used after the lock
// is released. Null means that nothing of this type was registered.
std::shared_ptr<void> Shell::state_erased(std::type_index type) const {
    std::lock_guard l(impl_->registry_mutex);
    const auto it = impl_->registry.find(type);
    return it == impl_->registry.end() ? nullptr : it->second;
}

boost::asio::any_io_executor Shell::executor() { return impl_->pool.get_executor(); }

// May be called from any thread and does not wait for the page.
void Shell::emit(std::string_view name, std::string payload_json) {
    impl_->push_event(name, std::move(payload_json));
}

// The label and title are moved into the posted function, which runs later on the GUI thread.
// Being a coroutine, this does nothing until it is awaited, so the Shell has to be alive at that
// point.
boost::asio::awaitable<Status> Shell::set_title(std::string label, std::string title) {
    Impl* impl = impl_.get();
    std::function<Status()> op = [impl, label = std::move(label), title = std::move(title)] {
        auto s = impl->check_window(label);
        if (s) gtk_window_set_title(GTK_WINDOW(impl->window), title.c_str());
        return s;
    };
    auto wait = on_gui(std::move(op));
    co_return co_await std::move(wait);
}

boost::asio::awaitable<Status> Shell::set_always_on_top(std::string label, bool enabled) {
    Impl* impl = impl_.get();
    std::function<Status()> op = [impl, label = std::move(label), enabled] {
        auto s = impl->check_window(label);
        if (s) gtk_window_set_keep_above(GTK_WINDOW(impl->window), enabled ? TRUE : FALSE);
        return s;
    };
    auto wait = on_gui(std::move(op));
    co_return co_await std::move(wait);
}

// Succeeds as soon as the close is arranged, not when the window is gone; it has to, since the
// command that awaits it must still send its reply.
boost::asio::awaitable<Status> Shell::close_window(std::string label) {
    Impl* impl = impl_.get();
    std::function<Status()> op = [impl, label = std::move(label)] {
        auto s = impl->check_window(label);
        if (!s) return s;
        // Close after the reply to this command has gone out (see Impl::finish), or after a
        // short wait when nobody replies.
        impl->close_pending = true;
        // If the reply closes the window first, a timer that still fires finds no window and does
        // nothing.
        g_timeout_add(
            close_fallback_ms, [](gpointer p) -> gboolean {
                static_cast<Impl*>(p)->close_now();
                return G_SOURCE_REMOVE;
            },
            impl);
        return s;
    };
    auto wait = on_gui(std::move(op));
    co_return co_await std::move(wait);
}

namespace {

GLogWriterOutput glib_log_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                                 gpointer) {
    std::string domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < n_fields; ++i) {
        const std::string_view key = fields[i].key;
        // A negative length marks a NUL-terminated string, otherwise the length counts the bytes
        // and no terminator can be relied on. A null pointer with a negative length would be read
        // as a string below, so it is skipped.
        if (fields[i].length < 0 && fields[i].value == nullptr) continue;
        const auto* value = static_cast<const char*>(fields[i].value);
        const std::string_view text = fields[i].length < 0
                                          ? std::string_view(value)
                                          : std::string_view(value, static_cast<std::size_t>(fields[i].length));
        if (key == "GLIB_DOMAIN") domain = text;
        if (key == "MESSAGE") message = text;
    }
    auto logger = log::get(domain);
    // The level is a set of bits that may carry flags besides the severity, so it is tested with &
    // and not compared. The gravest level is tested first, and whatever matches none of these goes
    // out as debug.
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
        logger->error("{}", message);
    } else if (level & G_LOG_LEVEL_WARNING) {
        logger->warn("{}", message);
    } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
        logger->info("{}", message);
    } else {
        logger->debug("{}", message);
    }
    // Tells GLib that the message is dealt with, so it is not written a second time by GLib
    // itself.
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

// GLib accepts a writer function only once per process, so this is to be called a single time,
// early enough to catch the start-up messages.
void route_glib_logs() { g_log_set_writer_func(glib_log_writer, nullptr, nullptr); }

}  // namespace quandrel::app::shell
