// The program's loggers, one per target (the module path shown in every line).
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace quandrel::log {

inline constexpr const char* ws_client_target = "quandrel::ws_client";
inline constexpr const char* quic_client_target = "quandrel::quic_client";
inline constexpr const char* gui_target = "quandrel_gui";
inline constexpr const char* book_target = "quandrel::book";

// The logger for `target`, created on first use with the process's sinks (see install).
[[nodiscard]] std::shared_ptr<spdlog::logger> get(const std::string& target);

// `text` made safe for one log line: control characters (C0, DEL and C1) and bytes that are not
// UTF-8 are written as escapes (\n, \r, \t, \xHH, \u{HH}), so no text from
// outside (a symbol typed on the page, a relay's error text) can break a line, forge another one
// or send commands to a terminal. Everything else is kept as it is.
void append_escaped(std::string_view text, std::string& out);
[[nodiscard]] std::string escaped(std::string_view text);

// The line format of the installed sinks, with the message escaped as above.
[[nodiscard]] std::unique_ptr<spdlog::formatter> make_line_formatter();

enum class Stream {
    standard_output,
    standard_error
};

// Installs the process's log format: "time level target: message", to standard output or
// standard error, coloured unless NO_COLOR is set and non-empty, at `level` and above.
// Loggers created before or after share it.
void install(Stream stream, spdlog::level::level_enum level);

}  // namespace quandrel::log
