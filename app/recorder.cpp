#include "recorder.hpp"

#include "gui_log.hpp"
#include "log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

// Arguments of awaited calls are named locals: g++ 12 may relocate a prvalue argument of a
// coroutine bytewise, breaking the strings in it.

namespace quandrel::app {
namespace {

using boost::asio::awaitable;

// After a write error (on the runtime, not the writer's thread): the file is let go, the wish
// ends and the page learns why. A writer already replaced by a newer one is left alone.
awaitable<void> on_write_failure(AppHandle& app, std::weak_ptr<AppState> weak,
                                 std::weak_ptr<recording::Writer> failed, std::string error) {
    auto state = weak.lock();
    if (!state) co_return;
    std::shared_ptr<recording::Writer> writer;
    RecordingStatusPayload status;
    {
        auto r = co_await state->recording.lock();
        if (!r->writer || r->writer != failed.lock()) co_return;
        writer = std::exchange(r->writer, nullptr);
        if (r->hook) (void)r->hook->detach();
        r->wanted = false;
        r->error = "Recording stopped: " + error;
        status = recording_status(*r);
    }
    (void)writer->stop();
    emit(app, events::recording_status, status);
}

// Opens a file for `symbol` and attaches it; the error text otherwise.
Status open_file(AppHandle& app, const std::shared_ptr<AppState>& state, RecordingState& r,
                 const std::string& symbol, Transport transport) {
    auto dir = recording::default_directory();
    if (!dir) return Status::failure(dir.error());
    auto* handle = &app;
    std::weak_ptr<AppState> weak = state;
    auto cell = std::make_shared<std::weak_ptr<recording::Writer>>();
    auto w = recording::start_in(dir.value(), symbol, transport, {}, [handle, weak, cell](const std::string& error) {
        boost::asio::co_spawn(handle->executor(), on_write_failure(*handle, weak, *cell, error),
                              boost::asio::detached);
    });
    if (!w) return Status::failure(w.error());
    *cell = w.value();
    r.writer = std::move(w.value());
    r.error.reset();
    if (r.hook) r.hook->attach(r.writer);
    logger()->info("Recording {} into {}", symbol, r.writer->path());
    return {};
}

std::shared_ptr<recording::Writer> close_file(RecordingState& r) {
    if (r.hook) (void)r.hook->detach();
    return std::exchange(r.writer, nullptr);
}

// Meant to be called after the recording lock is released. Null is allowed, which spares callers a
// test when there was no file to close.
void finish(const std::shared_ptr<recording::Writer>& writer) {
    if (!writer) return;
    const Status st = writer->stop();
    if (st) logger()->info("Recording into {} ended", writer->path());
}

awaitable<CommandResult> set_recording(CommandContext ctx) {
    const bool on = ctx.args.boolean("on");
    // The current session, read before the recording member is taken (one lock at a time).
    std::optional<std::string> symbol;
    bool connected = false;
    {
        auto c = co_await ctx.state->connected.lock();
        connected = *c;
    }
    if (connected) {
        auto s = co_await ctx.state->symbol.lock();
        symbol = *s;
    }
    Transport transport = Transport::websocket;
    {
        auto settings = co_await ctx.state->settings.lock();
        if (settings->protocol == "quic") transport = Transport::quic;
    }
    std::shared_ptr<recording::Writer> ended;
    RecordingStatusPayload status;
    std::optional<std::string> failure;
    {
        auto r = co_await ctx.state->recording.lock();
        if (on) {
            r->wanted = true;
            if (!r->writer && symbol) {
                if (auto st = open_file(ctx.app, ctx.state, *r, *symbol, transport); !st) {
                    r->wanted = false;
                    r->error = st.error();
                    failure = st.error();
                }
            } else if (!symbol) {
                // Nothing to record yet; without HOME there never will be a place for it.
                if (auto dir = recording::default_directory(); !dir) {
                    r->wanted = false;
                    r->error = dir.error();
                    failure = dir.error();
                }
            }
        } else {
            r->wanted = false;
            r->error.reset();
            ended = close_file(*r);
        }
        status = recording_status(*r);
    }
    finish(ended);
    emit(ctx.app, events::recording_status, status);
    if (failure) co_return CommandResult::failure(*failure);
    co_return to_json(status);
}

}  // namespace

// Reads several members of r, so the caller must hold the recording lock to get a consistent set.
RecordingStatusPayload recording_status(const RecordingState& r) {
    RecordingStatusPayload p;
    p.recording = r.wanted;
    if (r.writer) p.file = r.writer->path();
    p.error = r.error;
    return p;
}

awaitable<void> start_session_recording(AppHandle& app, std::shared_ptr<AppState> state, std::string symbol,
                                        Transport transport, std::shared_ptr<recording::Hook> hook) {
    std::shared_ptr<recording::Writer> ended;
    RecordingStatusPayload status;
    bool changed = false;
    {
        auto r = co_await state->recording.lock();
        ended = close_file(*r);
        r->hook = std::move(hook);
        if (!r->wanted) co_return;
        if (auto st = open_file(app, state, *r, symbol, transport); !st) {
            logger()->warn("Recording of {} not started: {}", symbol, st.error());
            r->wanted = false;
            r->error = st.error();
        }
        status = recording_status(*r);
        changed = true;
    }
    finish(ended);
    if (changed) emit(app, events::recording_status, status);
}

awaitable<void> stop_session_recording(std::shared_ptr<AppState> state) {
    std::shared_ptr<recording::Writer> ended;
    {
        auto r = co_await state->recording.lock();
        ended = close_file(*r);
        r->hook.reset();
    }
    finish(ended);
}

std::vector<Command> recording_commands() {
    return {{"set_recording", {{"on", ArgType::boolean}}, set_recording}};
}

}  // namespace quandrel::app
