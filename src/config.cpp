/*
 * Turns command-line words into an Args value, or into a help text, a version text or the reason
 * for a refusal. Both parse overloads end in parse_with, which checks and reverses the words, lets
 * CLI11 fill the variables that define bound by reference, then converts the numeric texts and
 * copies over what was really given. Args::defaults has to run before define, because the help
 * shows the values the variables hold at that moment. take_environment_key is a separate step for
 * the result of parse and fills the API key only where none was given.
 */
#include "config.hpp"

#include "cli_error.hpp"
#include "defaults.hpp"
#include "utf8.hpp"
#include "version.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <type_traits>

namespace quandrel::config {
namespace {

// Decimal integers only: an optional "+" (or "-" for signed types), then digits, nothing else.
// The parser's own conversion would also take octal, hexadecimal and wrapped negative values.
template <typename T>
bool parse_integer(std::string_view text, T& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || (text.front() == '-' && std::is_unsigned_v<T>)) return false;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Stopping before the end means trailing characters, so "10x" is refused, as is a number too
    // large for T. `out` is written only after this check and keeps its old value on failure.
    if (ec != std::errc{} || end != text.data() + text.size()) return false;
    out = value;
    return true;
}

// The numeric options, read as text and converted afterwards (see parse_integer).
struct NumericText {
    // These texts are both the defaults shown in the help and the input of parse_integer when an
    // option is absent, so each must be a valid integer. Help, version and malformed outcomes
    // carry the numbers of Args::defaults instead, so a default changed here does not reach them.
    std::string port = "30401";
    std::string client_id = "1100";
    std::string ibkr_rows = "10";
    std::string depth = "15";
};

// The app keeps references to `a`, `n`, `symbol` and `api_key`, so all four must outlive its
// parse.
void define(CLI::App& app, Args& a, NumericText& n, std::string& symbol, std::string& api_key) {
    // Replaces CLI11's built-in help flag, so "-h" does not ask for help.
    app.set_help_flag("--help", "Print help");
    app.set_version_flag("--version", version_line(), "Print the version");
    app.allow_extras();  // kept, so that they can be described without repeating them
    // Options copy these settings when they are added, so this has to precede the add_option
    // calls.
    app.option_defaults()->always_capture_default();

    app.add_option("SYMBOL", symbol, "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
        ->type_name("")
        ->always_capture_default(false);
    app.add_option("--host", a.host, "IBKR host")->type_name("HOST");
    app.add_option("--port", n.port, "IBKR port")->type_name("PORT");
    app.add_option("--client-id", n.client_id, "IBKR client ID")->type_name("CLIENT_ID");
    app.add_option("--ibkr-rows", n.ibkr_rows, "Number of depth rows to request from IBKR")
        ->type_name("IBKR_ROWS");
    app.add_option("--depth", n.depth, "Initial display depth (runtime-adjustable with +/- keys)")
        ->type_name("DEPTH");
    app.add_option("--luld-ws-url", a.luld_ws_url,
                   "Velmora API LULD WebSocket URL (ws://host:port/api/ws/luld)")
        ->type_name("LULD_WS_URL");
    app.add_flag("--luld-enabled", a.luld_enabled, "Enable LULD price band display on startup")
        ->disable_flag_override();
    app.add_flag("--record", a.record,
                 "Record every session from the start into ~/.local/share/velmora/recordings")
        ->disable_flag_override();
    app.add_flag("--chart", a.chart, "Enable price chart on startup")->disable_flag_override();
    app.add_option("--remote", a.remote, "Remote WebSocket URL for L2 relay")->type_name("REMOTE");
    app.add_option("--api-key", api_key,
                   "API key for velmora-api WebSocket endpoints (LULD and remote L2) Can also "
                   "embed in the URL as ?api_key=<key>. Every local user can read a command "
                   "line: prefer the QUANDREL_API_KEY environment variable, which stands in when "
                   "this option is absent (a key saved in the settings wins over both). Log "
                   "lines mask the key and a URL's password; a key sent over plain ws:// to a "
                   "host other than this machine is warned about")
        ->type_name("API_KEY")
        ->always_capture_default(false);
    app.add_flag("--direct", a.direct,
                 "Connect directly to IBKR TWS/Gateway instead of via the velmora-api relay. Use "
                 "this when the relay is unavailable")
        ->disable_flag_override();
    app.add_option("--quic-url", a.quic_url, "QUIC URL for L2 relay (quic://host:port)")
        ->type_name("QUIC_URL");
    app.add_option("--protocol", a.protocol,
                   "Transport protocol: \"ws\" (WebSocket), \"quic\", or \"direct\" (IBKR)")
        ->type_name("PROTOCOL");
    app.add_option("--log-level", a.log_level, "Log level (trace, debug, info, warn, error)")
        ->type_name("LOG_LEVEL");
    app.add_option("--log-file", a.log_file, "Log file path")->type_name("LOG_FILE");
}

CLI::App make_app() { return CLI::App("Level II market depth viewer", "quandrel"); }

// Returns fresh defaults, so fields already converted before the refusal do not reach the caller.
ParseOutcome malformed(std::string why) {
    return ParseOutcome{ParseOutcome::Kind::malformed, Args::defaults(), std::move(why)};
}

ParseOutcome parse_with(CLI::App& app, Args& a, NumericText& n, std::string& symbol,
                        std::string& api_key, const std::vector<std::string>& words) {
    std::vector<std::string> reversed;
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        const std::string& w = *it;
        // Every value ends up as text (shown on the page, written to the settings file, which
        // cannot hold other bytes): a word that is not UTF-8 is a value of the wrong type. The
        // word itself is not repeated: it may be the API key.
        if (!is_valid_utf8(w)) return malformed("a command-line word is not UTF-8 text");
        // The three flags take no value, not even "--chart=true".
        for (const char* flag : {"--luld-enabled=", "--chart=", "--direct=", "--record="}) {
            // A prefix test: "--chart=yes" is refused as "--chart: this flag takes no value",
            // without the typed part after "=". It runs before the split below, which would turn
            // "--chart=" into the flag and a stray empty word.
            if (w.rfind(flag, 0) == 0) {
                return malformed(w.substr(0, w.find('=')) + ": this flag takes no value");
            }
        }
        // "--api-key=" gives the empty text, which CLI11 would refuse in the "=" form only.
        if (w.size() > 3 && w.rfind("--", 0) == 0 && w.back() == '=' &&
            w.find('=') == w.size() - 1) {
            // The value goes in before the name because the list is reversed: "--api-key=" becomes
            // "", "--api-key", and the parser, reading from the back, meets the name first. A word
            // such as "--remote=a=" has an earlier "=" and is passed on whole.
            reversed.emplace_back();
            reversed.push_back(w.substr(0, w.size() - 1));
            continue;
        }
        reversed.push_back(w);
    }
    // The help and version exceptions derive from ParseError, so their handlers must come before
    // the general one.
    try {
        // CLI11 consumes its argument list from the back.
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return ParseOutcome{ParseOutcome::Kind::help, Args::defaults(), app.help()};
    } catch (const CLI::CallForVersion&) {
        return ParseOutcome{ParseOutcome::Kind::version, Args::defaults(), version_line() + '\n'};
    } catch (const CLI::ParseError& e) {
        return malformed(cli::describe(app, e));
    }
    // With extras allowed, the parser does not throw on unknown words; without this check a
    // mistyped option would be silently ignored.
    if (auto leftovers = cli::describe_leftovers(app)) return malformed(std::move(*leftovers));

    const auto number = [&](const char* option, const std::string& text, auto& out,
                            const char* expected) -> std::optional<std::string> {
        if (parse_integer(text, out)) return std::nullopt;
        // The value is not repeated: it may be a secret typed in the wrong place.
        return std::string(option) + ": invalid value (expected " + expected + ")";
    };
    // All four conversions run before the loop starts, and the first problem in this order is
    // reported: with both --port and --depth bad, only --port is named.
    for (auto problem : {
             number("--port", n.port, a.port, "an integer from 0 to 65535"),
             number("--client-id", n.client_id, a.client_id, "a 32-bit integer"),
             number("--ibkr-rows", n.ibkr_rows, a.ibkr_rows, "a 32-bit integer"),
             number("--depth", n.depth, a.depth, "an unsigned integer"),
         }) {
        if (problem) return malformed(*problem);
    }

    if (app.count("SYMBOL") > 0) a.symbol = symbol;
    // The value cannot tell whether the option was typed, since "--depth 15" equals the default,
    // so the count is recorded.
    a.depth_given = app.count("--depth") > 0;
    // An empty key typed as "--api-key=" also counts as given, and take_environment_key then
    // leaves it in place.
    if (app.count("--api-key") > 0) a.api_key = api_key;
    return ParseOutcome{ParseOutcome::Kind::parsed, std::move(a), {}};
}

}  // namespace

Args Args::defaults() {
    Args a;
    a.host = std::string(default_relay_host);
    a.luld_ws_url = default_luld_url();
    a.remote = default_l2_url();
    a.quic_url = default_quic_url();
    return a;
}

ParseOutcome parse(const std::vector<std::string>& words) {
    auto app = make_app();
    Args a = Args::defaults();
    NumericText n;
    std::string symbol;
    std::string api_key;
    define(app, a, n, symbol, api_key);
    return parse_with(app, a, n, symbol, api_key, words);
}

ParseOutcome parse(int argc, const char* const* argv) {
    std::vector<std::string> words;
    // Starts at 1 because argv[0] is the program name, which the parser would take for the symbol.
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    return parse(words);
}

void take_environment_key(Args& args) {
    if (args.api_key) return;
    // An unset variable leaves the key absent, while one set to nothing gives an empty key.
    if (const char* key = std::getenv(api_key_variable)) args.api_key = std::string(key);
}

// Builds the same app as parse but reads no words, so the text matches what --help yields.
std::string help_text() {
    auto app = make_app();
    Args a = Args::defaults();
    NumericText n;
    std::string symbol;
    std::string api_key;
    define(app, a, n, symbol, api_key);
    return app.help();
}

}  // namespace quandrel::config
