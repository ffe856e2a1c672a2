#include "log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace quandrel::log {
namespace {

// Guards the two variables below and makes the lookup and registration in get one step. Without it
// two threads could both miss a name, and spdlog throws when a name is registered twice.
std::mutex registry_mutex;
// Null until the first get or install creates it.
spdlog::sink_ptr current_sink;
spdlog::level::level_enum current_level = spdlog::level::info;

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    // Requires a non-empty `s`, since the lead byte is read unchecked; cont does its own bounds
    // check, so a sequence cut off at the end gives 0.
    const std::uint8_t lead = b(0);
    if (lead < 0x80) return 1;
    // Leads 0xC0 and 0xC1 are left out because they could only begin overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (lead == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (lead == 0xED && b(1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (lead == 0xF0 && b(1) < 0x90) return 0;  // overlong
        if (lead == 0xF4 && b(1) > 0x8F) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

// Writes exactly two lower-case digits: 0x1B with prefix "\\x" and an empty suffix becomes \x1b.
void append_hex(const char* prefix, std::uint8_t v, const char* suffix, std::string& out) {
    static constexpr char digits[] = "0123456789abcdef";
    out += prefix;
    out += digits[v >> 4];
    out += digits[v & 0x0F];
    out += suffix;
}

// The pattern flag for the message: the payload, escaped.
class EscapedPayload final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        if (needs_escaping(payload)) {
            const std::string text = escaped(payload);
            dest.append(text.data(), text.data() + text.size());
        } else {
            dest.append(payload.data(), payload.data() + payload.size());
        }
    }
    // The flag holds no state, so a new object is as good as a copy.
    [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<EscapedPayload>();
    }

private:
    static bool needs_escaping(std::string_view s) {
        for (const char c : s) {
            const auto u = static_cast<std::uint8_t>(c);
            // Valid non-ASCII text also answers true here; it takes the slower path and comes out
            // unchanged.
            if (u < 0x20 || u >= 0x7F) return true;
        }
        return false;
    }
};

bool colour_wanted() {
    const char* v = std::getenv("NO_COLOR");
    return v == nullptr || *v == '\0';
}

spdlog::sink_ptr make_sink(Stream stream) {
    spdlog::sink_ptr sink;
    if (stream == Stream::standard_output) {
        sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
            colour_wanted() ? spdlog::color_mode::always : spdlog::color_mode::never);
    } else {
        sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
            colour_wanted() ? spdlog::color_mode::always : spdlog::color_mode::never);
    }
    // 2026-12-14T06:01:34.123456Z  INFO quandrel::ws_client: message
    sink->set_formatter(make_line_formatter());
    return sink;
}

}  // namespace

void append_escaped(std::string_view text, std::string& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto u = static_cast<std::uint8_t>(text[i]);
        if (u >= 0x20 && u < 0x7F) {
            out += text[i++];
            continue;
        }
        switch (u) {
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            default: break;
        }
        if (u < 0x80) {  // other C0 controls and DEL
            append_hex("\\x", u, "", out);
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence_length(text.substr(i));
        if (n == 0) {  // not UTF-8
            append_hex("\\x", u, "", out);
            ++i;
        } else if (n == 2 && u == 0xC2 && static_cast<std::uint8_t>(text[i + 1]) < 0xA0) {
            append_hex("\\u{", static_cast<std::uint8_t>(text[i + 1]), "}", out);  // C1 control
            i += 2;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    append_escaped(text, out);
    return out;
}

std::unique_ptr<spdlog::formatter> make_line_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag must be added before set_pattern, which compiles the pattern and looks up custom
    // flags as it goes.
    f->add_flag<EscapedPayload>('*');
    // 2026-12-14T06:01:34.123456Z  INFO quandrel::ws_client: message
    f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %*");
    return f;
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
    std::lock_guard l(registry_mutex);
    if (auto existing = spdlog::get(target)) return existing;
    if (!current_sink) current_sink = make_sink(Stream::standard_output);
    auto logger = std::make_shared<spdlog::logger>(target, current_sink);
    logger->set_level(current_level);
    spdlog::register_logger(logger);
    return logger;
}

void install(Stream stream, spdlog::level::level_enum level) {
    std::lock_guard l(registry_mutex);
    current_sink = make_sink(stream);
    current_level = level;
    // Reaches every logger in spdlog's registry, not just those made by get.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
        logger->sinks().assign({current_sink});
        logger->set_level(level);
    });
}

}  // namespace quandrel::log
