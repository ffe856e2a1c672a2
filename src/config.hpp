// The command line of the quandrel programs.
//
// The definition carries more options than the desktop program uses (the direct broker
// connection, the chart and the log options among them): those are parsed and type-checked but
// have no effect there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quandrel::config {

struct Args {
    std::optional<std::string> symbol;
    std::string host;
    std::uint16_t port = 30401;
    std::int32_t client_id = 1100;
    std::int32_t ibkr_rows = 10;
    std::size_t depth = 15;
    bool depth_given = false;  // --depth was on the command line
    std::string luld_ws_url;
    bool luld_enabled = false;
    bool record = false;  // record every session from the start
    bool chart = false;
    std::string remote;
    std::optional<std::string> api_key;
    bool direct = false;
    std::string quic_url;
    std::string protocol = "ws";
    std::string log_level = "info";
    std::string log_file = "/tmp/quandrel-tui.log";

    // Every member at its built-in default (the default hosts and URLs filled in).
    [[nodiscard]] static Args defaults();
};

struct ParseOutcome {
    enum class Kind {
        parsed,     // `args` holds the command line
        help,       // `--help`: `text` is the help screen, for standard output, then exit 0
        version,    // `--version`: `text` is the version line, for standard output, then exit 0
        malformed,  // `args` holds every default; `text` says what was wrong (no typed value)
    };
    Kind kind = Kind::parsed;
    Args args;
    std::string text;
};

// Parses `argv[1..]`. Never fails: a command line that cannot be parsed (unknown option, value
// of the wrong type, a surplus positional argument, ...) yields all defaults, discarding also
// the options that were valid, with a description of the problem that names its kind and the
// option concerned but repeats no value or stray word of the line (one may be the API key).
[[nodiscard]] ParseOutcome parse(int argc, const char* const* argv);
[[nodiscard]] ParseOutcome parse(const std::vector<std::string>& args_without_program_name);

// The environment variable that stands in for `--api-key` when the command line has none: a
// word of the command line is readable by every local user (/proc/PID/cmdline), the environment
// only by the process's owner.
inline constexpr const char* api_key_variable = "QUANDREL_API_KEY";

// Fills `args.api_key` from QUANDREL_API_KEY when the command line gave no key and the variable
// is set (an empty value is a key too, as an empty `--api-key=` is).
void take_environment_key(Args& args);

// The help screen (the same text `--help` produces).
[[nodiscard]] std::string help_text();

}  // namespace quandrel::config
