/*
 * Hangs one shared in-memory sink on a set of spdlog loggers and answers questions about what
 * reached it. The constructors pass each logger to `attach`, and the destructor takes the sink off
 * again and puts the old levels back. Logging threads append under the sink's mutex, while readers
 * work on a copy of the list, so a query sees the lines as they stood at one moment.
 */
#include "log_capture.hpp"

#include "log.hpp"
#include "recording.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace quandrel::test {

namespace {

// The names the program's own format shows.
std::string level_name(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARN";
        case spdlog::level::err: return "ERROR";
        default: return "OTHER";
    }
}

std::string formatted(const LogLine& l) { return level_name(l.level) + " " + l.logger + ": " + l.text; }

const std::vector<std::string>& program_targets() {
    static const std::vector<std::string> targets{log::gui_target, log::ws_client_target,
                                                  log::quic_client_target, recording::log_target};
    return targets;
}

}  // namespace

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy made under the lock, so callers can walk it while logging goes on.
    std::vector<LogLine> lines() {
        std::lock_guard l(mutex_);
        return lines_;
    }
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout, std::size_t n) {
        std::unique_lock l(mutex_);
        // The predicate runs before the first wait, so messages logged earlier count and `n` = 0
        // succeeds at once.
        return cv_.wait_for(l, timeout, [&] {
            return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const LogLine& line) {
                       return line.text.find(needle) != std::string::npos;
                   })) >= n;
        });
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // `base_sink` calls this with `mutex_` held, so no lock is taken here. The message only
        // views its name and text, which must be copied to outlast the call.
        lines_.push_back(LogLine{msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                                 std::string(msg.payload.data(), msg.payload.size())});
        cv_.notify_all();
    }
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
    std::condition_variable_any cv_;
};

LogCapture::LogCapture(spdlog::level::level_enum level) : LogCapture(program_targets(), level) {}

LogCapture::LogCapture(const std::vector<std::string>& targets, spdlog::level::level_enum level)
    : sink_(std::make_shared<Sink>()) {
    for (const auto& target : targets) attach(log::get(target), level);
}

LogCapture::LogCapture(AllLoggers, spdlog::level::level_enum level) : sink_(std::make_shared<Sink>()) {
    // `apply_all` visits only registered loggers, so the program's own are created first.
    for (const auto& target : program_targets()) (void)log::get(target);
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) { attach(logger, level); });
}

// `levels_[i]` belongs to `loggers_[i]`, so both must grow together. The level is set on the
// logger, so it also changes what the logger's other sinks receive.
void LogCapture::attach(std::shared_ptr<spdlog::logger> logger, spdlog::level::level_enum level) {
    levels_.push_back(logger->level());
    logger->sinks().push_back(sink_);
    logger->set_level(level);
    loggers_.push_back(std::move(logger));
}

// Captures that share a logger must end in reverse order. If A saves info and sets debug, then B
// saves debug, ending A before B leaves the logger at debug.
LogCapture::~LogCapture() {
    for (std::size_t i = 0; i < loggers_.size(); ++i) {
        std::erase(loggers_[i]->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(sink_));
        loggers_[i]->set_level(levels_[i]);
    }
}

std::vector<LogLine> LogCapture::entries() const { return sink_->lines(); }

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines()) out.push_back(formatted(l));
    return out;
}

// Searches the formatted line, level and logger included, unlike `count`, `first` and `wait_for`,
// which look at the message alone. For a warning "lost", `contains("WARN")` is true but
// `count("WARN")` is 0.
bool LogCapture::contains(std::string_view needle) const {
    for (const auto& l : lines()) {
        if (l.find(needle) != std::string::npos) return true;
    }
    return false;
}

std::size_t LogCapture::count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : sink_->lines()) n += l.text.find(needle) != std::string::npos;
    return n;
}

std::optional<LogLine> LogCapture::first(std::string_view needle) const {
    for (auto& l : sink_->lines()) {
        if (l.text.find(needle) != std::string::npos) return l;
    }
    return std::nullopt;
}

bool LogCapture::wait_for(std::string_view needle, std::chrono::milliseconds timeout, std::size_t n) const {
    return sink_->wait_for(needle, timeout, n);
}

std::string LogCapture::dump() const {
    std::string out;
    for (const auto& l : sink_->lines()) out += formatted(l) + "\n";
    return out;
}

}  // namespace quandrel::test
