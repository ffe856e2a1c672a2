// Test helpers for the QUIC client: the relay simulator as a child process, throwaway
// certificates, and a log sink that keeps the client's lines.
#pragma once

#include "log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// SimProcess passes this on to posix_spawn, so the child inherits the environment as it stands
// then, ScopedEnv changes included.
extern char** environ;

namespace quandrel::testing {

using namespace std::chrono_literals;

// Keeps every formatted message (without time and level prefixes) with its level.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };

    // Returns a copy, since other threads may append as soon as the lock is released. mutex_ comes
    // from base_sink and is not recursive, so the methods that lock it must not call one another.
    std::vector<Line> lines() {
        std::lock_guard l(mutex_);
        return lines_;
    }
    // Counts lines, not occurrences: a line that has `needle` twice adds 1.
    [[nodiscard]] std::size_t count(const std::string& needle) {
        std::lock_guard l(mutex_);
        std::size_t n = 0;
        for (const auto& line : lines_) n += line.text.find(needle) != std::string::npos;
        return n;
    }
    // Waits until `n` lines contain `needle`; false on timeout.
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout, std::size_t n = 1) {
        // The condition is tested before the first wait and over all lines so far, so what was
        // logged before the call counts towards `n` too. To wait for a new event, the caller adds
        // the earlier count.
        std::unique_lock l(mutex_);
        return cv_.wait_for(l, timeout, [&] {
            std::size_t k = 0;
            for (const auto& line : lines_) k += line.text.find(needle) != std::string::npos;
            return k >= n;
        });
    }
    std::optional<Line> first(const std::string& needle) {
        std::lock_guard l(mutex_);
        for (const auto& line : lines_) {
            if (line.text.find(needle) != std::string::npos) return line;
        }
        return std::nullopt;
    }
    std::string dump() {
        std::lock_guard l(mutex_);
        std::string out;
        for (const auto& line : lines_) out += std::string(spdlog::level::to_string_view(line.level).data()) + " " + line.text + "\n";
        return out;
    }

protected:
    // base_sink calls this with mutex_ held, so nothing is locked here; a second lock would
    // deadlock. The text is copied because the message merely views a buffer of the logging call.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        cv_.notify_all();
    }
    void flush_() override {}

private:
    std::vector<Line> lines_;
    std::condition_variable_any cv_;
};

// Attaches a capture sink to a logger for the lifetime of this object.
class LogCapture {
public:
    // The sink list is changed without a lock, so no other thread may be logging through this
    // logger during construction or destruction. Lines below `level` are dropped by the logger and
    // not captured.
    explicit LogCapture(const char* target, spdlog::level::level_enum level = spdlog::level::debug)
        : logger_(log::get(target)), sink_(std::make_shared<CaptureSink>()), old_level_(logger_->level()) {
        logger_->sinks().push_back(sink_);
        logger_->set_level(level);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
        logger_->set_level(old_level_);
    }
    CaptureSink& operator*() { return *sink_; }
    CaptureSink* operator->() { return sink_.get(); }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<CaptureSink> sink_;
    spdlog::level::level_enum old_level_;
};

inline std::filesystem::path temp_dir(const std::string& name) {
    // The process id keeps parallel runs apart, and the clock value separates calls within one
    // process. Removing the directory is up to the caller.
    auto dir = std::filesystem::temp_directory_path() /
               (name + "-" + std::to_string(::getpid()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    return dir;
}

// scripts/make-test-certs into a fresh directory.
inline std::filesystem::path make_certs(const std::string& name) {
    auto dir = temp_dir(name);
    // The quotes hold a path with spaces together for the shell, so the path must not contain a
    // single quote itself.
    const std::string cmd = std::string(QUANDREL_SOURCE_DIR) + "/scripts/make-test-certs '" + dir.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-test-certs failed");
    return dir;
}

// The relay simulator, started with `args`; stopped (SIGTERM, then SIGKILL) on destruction.
// Its standard error (its log) goes to a file that `log_text` reads.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args) {
        dir_ = temp_dir("quandrel-sim");
        const std::string out = (dir_ / "stdout").string();
        log_ = (dir_ / "stderr").string();
        std::vector<std::string> argv{std::string(QUANDREL_BIN_DIR) + "/quandrel-relay-sim"};
        argv.insert(argv.end(), args.begin(), args.end());
        // posix_spawn needs a list of pointers ended by a null. They point into the strings of
        // `argv`, which must stay unchanged until the call.
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rv = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rv != 0) throw std::runtime_error("cannot start the simulator");
        // Wait for "quic listening HOST:PORT".
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The host group is greedy and so ends at the last colon: "[::1]:4433" gives "[::1]" and
        // 4433, and the brackets are kept for url().
        const std::regex re(R"(quic listening (\S+):(\d+))");
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream f(out);
            std::stringstream ss;
            ss << f.rdbuf();
            std::smatch m;
            const std::string text = ss.str();
            if (std::regex_search(text, m, re)) {
                host_ = m[1];
                port_ = static_cast<unsigned short>(std::stoi(m[2]));
                return;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child has been reaped, so its number may pass to another process and must
                // not be signalled later.
                pid_ = -1;
                throw std::runtime_error("the simulator ended early: " + log_text());
            }
            std::this_thread::sleep_for(20ms);
        }
        throw std::runtime_error("the simulator did not start: " + log_text());
    }
    ~SimProcess() {
        // The child must be gone before its output files are removed.
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    void stop() {
        // Makes a second call do nothing and keeps -1 away from kill(), where it would address
        // every process the user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // 100 tries of 20 ms give the simulator about 2 seconds to leave after SIGTERM. SIGKILL
        // cannot be ignored, so the last waitpid may block; it reaps the child and leaves no
        // zombie.
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    [[nodiscard]] std::string url() const { return "quic://" + host_ + ":" + std::to_string(port_); }
    [[nodiscard]] unsigned short port() const { return port_; }
    [[nodiscard]] std::string log_text() const {
        std::ifstream f(log_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Waits until the simulator's log contains `needle`.
    bool wait_log(const std::string& needle, std::chrono::milliseconds timeout) const {
        // The log is read from its start in each round, so a line written before the call is found
        // too.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log_text().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    std::filesystem::path dir_;
    std::string log_;
    std::string host_;
    unsigned short port_ = 0;
};

// Sets an environment variable for the lifetime of this object.
class ScopedEnv {
public:
    // Keeps the pointer and not a copy of the name, so the name must outlive the object, as a
    // string literal does. The old value is copied because setenv may invalidate what getenv
    // returned.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was set but empty is put back as empty; one that was not set is removed.
        // Nested objects for one name must end in reverse order.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace quandrel::testing
