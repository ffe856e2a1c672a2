// The program's loggers, one per target (the module path shown in every line).
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace quandrel::log {

inline constexpr const char* ws_client_target = "quandrel::ws_client";
inline constexpr const char* quic_client_target = "quandrel::quic_client";
inline constexpr const char* gui_target = "quandrel_gui";

// The logger for `target`, created on first use with the process's sinks (see install).
[[nodiscard]] std::shared_ptr<spdlog::logger> get(const std::string& target);

enum class Stream { standard_output, standard_error };

// Installs the process's log format: "time level target: message", to standard output or
// standard error, coloured unless NO_COLOR is set and non-empty, at `level` and above.
// Loggers created before or after share it.
void install(Stream stream, spdlog::level::level_enum level);

}  // namespace quandrel::log
