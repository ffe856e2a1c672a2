/*
 * Turns a command line that CLI11 rejected, or took with words left over, into one short line
 * built from fixed phrases and option names. parse_or_exit_status runs the parse and picks the
 * path: an exception goes to describe, which searches the parser's message for a defined option,
 * and a completed parse goes to describe_leftovers, which takes names from the typed words through
 * option_name. The second path needs allow_extras to be set before the parse.
 */
#include "cli_error.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace quandrel::cli {
namespace {

// Counts the two leading dashes as well, since option_name compares it with the whole "--name".
constexpr std::size_t max_option_name = 40;

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every name `app` defines, as the parser writes them in its errors.
std::vector<std::string> defined_names(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* o : app.get_options()) {
        for (const auto& l : o->get_lnames()) names.push_back("--" + l);
        for (const auto& s : o->get_snames()) names.push_back("-" + s);
        if (o->get_positional()) names.push_back(o->get_name(true, false));
    }
    return names;
}

// The defined option the parser's message is about: the first one it mentions as a whole word.
// The message itself is never passed on, so whatever else it holds stays here.
std::optional<std::string> option_in(const CLI::App& app, const std::string& message) {
    std::optional<std::string> found;
    // npos is larger than any match position, so the first match passes the test below and found
    // is not dereferenced while empty.
    std::size_t found_at = std::string::npos;
    for (const auto& name : defined_names(app)) {
        for (std::size_t at = message.find(name); at != std::string::npos;
             at = message.find(name, at + 1)) {
            const std::size_t end = at + name.size();
            const bool starts = at == 0 || message[at - 1] == ' ';
            // The name must stand alone: "--port" is not found inside "--port-range", because the
            // "-" after it is a name character, but it is found in "--port: ...".
            const bool ends = end == message.size() || !is_name_char(message[end]);
            if (!starts || !ends) continue;
            if (at < found_at || (at == found_at && name.size() > found->size())) {
                found = name;
                found_at = at;
            }
            // Later hits of the same name lie further right and could not win.
            break;
        }
    }
    return found;
}

bool ends_with(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::optional<std::string> option_name(std::string_view word) {
    if (word.size() > 2 && word.substr(0, 2) == "--") {
        // Cutting at "=" keeps the value out: "--api_key=KEY" gives "--api_key". Without "=", find
        // returns npos and substr takes the whole word.
        const std::string_view name = word.substr(0, word.find('='));
        if (name.size() <= 2 || name.size() > max_option_name) return std::nullopt;
        if (!std::all_of(name.begin() + 2, name.end(), is_name_char)) return std::nullopt;
        return std::string(name);
    }
    // A short option may have its value attached, so just two characters are kept: "-pKEY" gives
    // "-p". A digit after the dash, as in "-5", gives nothing.
    if (word.size() >= 2 && word[0] == '-' && is_letter(word[1]))
        return std::string(word.substr(0, 2));
    return std::nullopt;
}

std::string describe(const CLI::App& app, const CLI::ParseError& error) {
    const std::string message = error.what();
    const auto name = option_in(app, message);
    const std::string subject = name ? *name + ": " : std::string();
    if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr ||
        dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
        return subject + "invalid value";
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        if (message.find("flag override") != std::string::npos) {
            return subject + "this flag takes no value";
        }
        if (ends_with(message, "missing")) return subject + "value missing";
        return subject + "wrong number of values";
    }
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        return name ? "missing " + *name : std::string("a required argument is missing");
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) return "unexpected argument";
    return subject + "invalid command line";
}

std::optional<std::string> describe_leftovers(const CLI::App& app) {
    if (app.remaining_size() == 0) return std::nullopt;
    std::vector<std::string> unknown;
    bool unnamed_option = false;
    for (const auto& word : app.remaining()) {
        if (word == "--" || word.empty() || word.front() != '-') continue;
        if (auto name = option_name(word)) {
            if (std::find(unknown.begin(), unknown.end(), *name) == unknown.end()) {
                unknown.push_back(std::move(*name));
            }
        } else {
            unnamed_option = true;
        }
    }
    if (unknown.empty()) return unnamed_option ? "unknown option" : "unexpected argument";
    std::string text = unknown.size() == 1 ? "unknown option " : "unknown options ";
    for (std::size_t i = 0; i < unknown.size(); ++i) text += (i == 0 ? "" : ", ") + unknown[i];
    return text;
}

std::optional<int> parse_or_exit_status(CLI::App& app, int argc, const char* const* argv) {
    app.allow_extras();
    std::optional<std::string> problem;
    // Stands when the parse succeeds but words are left over; a thrown error replaces it with its
    // own code.
    int status = static_cast<int>(CLI::ExitCodes::ExtrasError);
    try {
        app.parse(argc, argv);
        problem = describe_leftovers(app);
    } catch (const CLI::Success& e) {
        // Success is itself a ParseError in CLI11, so its handler has to come first, or a help
        // request would be reported as a bad line.
        return app.exit(e);  // --help: the help text, status 0
    } catch (const CLI::ParseError& e) {
        problem = describe(app, e);
        status = e.get_exit_code();
    }
    if (!problem) return std::nullopt;
    std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", app.get_name().c_str(),
                 problem->c_str());
    return status;
}

}  // namespace quandrel::cli
