#include "log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <cstdlib>
#include <mutex>

namespace quandrel::log {
namespace {

std::mutex registry_mutex;
spdlog::sink_ptr current_sink;
spdlog::level::level_enum current_level = spdlog::level::info;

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
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc));
    return sink;
}

}  // namespace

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
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
        logger->sinks().assign({current_sink});
        logger->set_level(level);
    });
}

}  // namespace quandrel::log
