// Describing a command line the parser could not take without repeating what was typed.
//
// A mistyped option can carry a secret as its value ("--apikey KEY", "--api_key=KEY"), and the
// parser's own error texts list unexpected words and bad values verbatim. The descriptions here
// name the kind of problem and the option concerned, and nothing else: an option name is only
// ever one the program defines, or a typed word that has the shape of an option name (its part
// before "="); values and stray words are never repeated.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quandrel::cli {

// The option name in a typed word, when the word has the shape of one: "--name" (the part
// before any "=", letters, digits, "-", "_" and "." only, at most 40 characters) or "-x" (the
// first letter of a short option). Nothing for any other word.
[[nodiscard]] std::optional<std::string> option_name(std::string_view word);

// What `error`, thrown by `app`'s parse, was about: "--port: invalid value",
// "--port: value missing", "--chart: this flag takes no value", "missing symbol", ...
[[nodiscard]] std::string describe(const CLI::App& app, const CLI::ParseError& error);

// The words `app` did not take, which it keeps when it allows extras: nothing when there are
// none, otherwise "unknown option --apikey" (every unknown option-shaped word by name), or
// "unexpected argument" when none of them has the shape of an option name.
[[nodiscard]] std::optional<std::string> describe_leftovers(const CLI::App& app);

// Parses the command line of a tool that cannot start without a valid one. Returns nothing when
// the line was taken; otherwise the status to exit with, after printing the help (`--help`, to
// standard output) or the tool's name, the description above and a pointer to --help (to
// standard error). Makes `app` keep unexpected words, so that they can be described.
[[nodiscard]] std::optional<int> parse_or_exit_status(CLI::App& app, int argc,
                                                      const char* const* argv);

}  // namespace quandrel::cli
