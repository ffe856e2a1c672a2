// Keeps the lines the program's loggers write while a LogCapture exists, for tests that check
// what was logged (and what was not: secrets, warnings). Safe to read while other threads log.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel::test {

struct LogLine {
    spdlog::level::level_enum level;
    std::string logger;
    std::string text;  // the message alone, without time, level or logger
};

class LogCapture {
public:
    struct AllLoggers {};

    // The program's own loggers (the GUI, both feed clients, the recorder), at `level` and up.
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug);
    // Only the loggers of `targets`.
    explicit LogCapture(const std::vector<std::string>& targets,
                        spdlog::level::level_enum level = spdlog::level::debug);
    // Every logger registered when it is made, the program's own created first.
    LogCapture(AllLoggers, spdlog::level::level_enum level);
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture();

    [[nodiscard]] std::vector<LogLine> entries() const;
    // Each line as "LEVEL logger: message", the level named as the program's format names it.
    [[nodiscard]] std::vector<std::string> lines() const;
    [[nodiscard]] bool contains(std::string_view needle) const;
    // How many messages contain `needle`.
    [[nodiscard]] std::size_t count(std::string_view needle) const;
    [[nodiscard]] std::optional<LogLine> first(std::string_view needle) const;
    // Waits until `n` messages contain `needle`; false when `timeout` passes first.
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout, std::size_t n = 1) const;
    // Every line, one a row, for a failure message.
    [[nodiscard]] std::string dump() const;
    [[nodiscard]] std::size_t logger_count() const { return loggers_.size(); }

private:
    class Sink;
    void attach(std::shared_ptr<spdlog::logger> logger, spdlog::level::level_enum level);

    std::shared_ptr<Sink> sink_;
    std::vector<std::shared_ptr<spdlog::logger>> loggers_;
    std::vector<spdlog::level::level_enum> levels_;
};

}  // namespace quandrel::test
