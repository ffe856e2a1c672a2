// Recording the window's sessions (docs/recording.md): the file of the current session, the
// page command `set_recording` and the "recording-status" event.
//
// While recording is wanted (--record, or the page switched it on) every session records into
// a new file $HOME/.local/share/velmora/recordings/{SYMBOL}-{YYYYMMDD-HHMMSS}.qrec, from its
// connect to its disconnect. A write error stops the recording with one WARN line and a
// "recording-status" event carrying the reason; the session goes on untouched.
#pragma once

#include "app_handle.hpp"
#include "commands.hpp"
#include "state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace quandrel::app {

// Called by connect_inner before the feed client starts: makes `hook` (the one the session's
// feed client records through) the current session's, and opens the session's file on it when
// recording is wanted. A file that cannot be made ends the wish, keeps the reason and emits
// "recording-status".
[[nodiscard]] boost::asio::awaitable<void> start_session_recording(AppHandle& app, std::shared_ptr<AppState> state,
                                                                   std::string symbol, Transport transport,
                                                                   std::shared_ptr<recording::Hook> hook);

// Called by disconnect_inner once the feed client has ended: closes the session's file, if
// any, and lets go of its hook; the wish stays.
[[nodiscard]] boost::asio::awaitable<void> stop_session_recording(std::shared_ptr<AppState> state);

// The three recording fields of get_state and of the event: `recording` while recording is
// wanted, the current session's file (none between sessions), the last error.
[[nodiscard]] RecordingStatusPayload recording_status(const RecordingState& r);

// set_recording {"on": bool}.
[[nodiscard]] std::vector<Command> recording_commands();

}  // namespace quandrel::app
