// Test support for the session, forwarder and LULD tests: the relay simulator as a child
// process on loopback, an AppHandle that records events with their arrival times, a capture of
// every log line, and a polling wait.
#pragma once

#include "app_handle.hpp"
#include "commands.hpp"
#include "log.hpp"
#include "recording.hpp"
#include "recording_handle.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/base_sink.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quandrel::test {

using Clock = std::chrono::steady_clock;

// A command's outcome in a form a future can carry (Result has no empty state).
struct CommandOutcome {
    bool ok = false;
    std::string text;
};

inline boost::asio::awaitable<CommandOutcome> run_command(const app::Dispatcher* d, app::AppHandle* app,
                                                          std::shared_ptr<app::AppState> state,
                                                          std::string name, std::string args) {
    auto run = d->dispatch(*app, std::move(state), "main", std::move(name), std::move(args));
    auto r = co_await std::move(run);
    co_return r ? CommandOutcome{true, r.value()} : CommandOutcome{false, r.error()};
}

// Runs command `name` through the dispatcher on `pool` and waits for its result.
inline app::CommandResult call_command(boost::asio::thread_pool& pool, const app::Dispatcher& d,
                                       app::AppHandle& app, std::shared_ptr<app::AppState> state,
                                       const std::string& name, const std::string& args) {
    auto o = boost::asio::co_spawn(pool, run_command(&d, &app, std::move(state), name, args),
                                   boost::asio::use_future)
                 .get();
    if (o.ok) return app::CommandResult(o.text);
    return app::CommandResult::failure(o.text);
}

// The update count of the session's book, read under its lock on `pool`.
inline std::uint64_t book_update_count(boost::asio::thread_pool& pool,
                                       const std::shared_ptr<app::AppState>& state) {
    std::uint64_t n = 0;
    boost::asio::co_spawn(pool, [&]() -> boost::asio::awaitable<void> {
        auto book = co_await state->book.lock();
        n = book->update_count();
    }, boost::asio::use_future).get();
    return n;
}

// Polls `done` every 5 ms until it holds or `timeout` passes; returns its last value.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// quandrel-relay-sim started with `--listen LISTEN` (any free loopback port unless given) and
// the given options; stopped (SIGTERM, then SIGKILL) when destroyed. Found in QUANDREL_BIN_DIR,
// the build's own bin directory. With `--quic` among the options it also waits for the QUIC
// endpoint's address.
class RelaySim {
public:
    explicit RelaySim(const std::vector<std::string>& options, const std::string& listen = "127.0.0.1:0") {
        const std::string program = std::string(QUANDREL_BIN_DIR) + "/quandrel-relay-sim";
        std::vector<std::string> args{program, "--listen", listen, "--log-level", "warn"};
        args.insert(args.end(), options.begin(), options.end());
        const bool quic = std::find(options.begin(), options.end(), "--quic") != options.end();
        // Built before fork: the child of a threaded process may only make async-signal-safe calls.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        // "listening 127.0.0.1:PORT", then with QUIC "quic listening 127.0.0.1:PORT".
        const std::size_t lines = quic ? 2 : 1;
        std::string text;
        const auto complete = [&] {
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
        };
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!complete() && Clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const auto n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        close(out[0]);
        const std::string line = text.substr(0, text.find('\n'));
        const auto colon = line.rfind(':');
        if (!complete() || line.rfind("listening ", 0) != 0 || colon == std::string::npos) {
            stop();
            throw std::runtime_error("the relay simulator did not start: " + program + " said \"" +
                                     text + "\"");
        }
        port_ = std::stoi(line.substr(colon + 1));
        if (quic) {
            const std::string second = text.substr(line.size() + 1);
            quic_port_ = std::stoi(second.substr(second.rfind(':') + 1));
        }
    }
    RelaySim(const RelaySim&) = delete;
    RelaySim& operator=(const RelaySim&) = delete;
    ~RelaySim() { stop(); }

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string l2_url() const {
        return "ws://127.0.0.1:" + std::to_string(port_) + "/api/ws/l2";
    }
    [[nodiscard]] std::string luld_url() const {
        return "ws://127.0.0.1:" + std::to_string(port_) + "/api/ws/luld";
    }
    // Only with `--quic`.
    [[nodiscard]] int quic_port() const { return quic_port_; }
    [[nodiscard]] std::string quic_url() const { return "quic://127.0.0.1:" + std::to_string(quic_port_); }

    // Sends `sig` to the simulator (SIGSTOP, SIGCONT: a relay that stalls and comes back).
    void signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }

private:
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGCONT);  // a stopped simulator must be able to end
        kill(pid_, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int port_ = 0;
    int quic_port_ = 0;
};

// A RecordingHandle that also notes when each event arrived.
class TimedHandle final : public app::AppHandle {
public:
    struct Event {
        std::string name;
        std::string payload_json;
        Clock::time_point at;
    };

    explicit TimedHandle(boost::asio::any_io_executor ex) : inner_(std::move(ex)) {}

    boost::asio::any_io_executor executor() override { return inner_.executor(); }
    void emit(std::string_view name, std::string payload_json) override {
        std::lock_guard l(mutex_);
        events_.push_back(Event{std::string(name), payload_json, Clock::now()});
        inner_.emit(name, std::move(payload_json));
    }
    boost::asio::awaitable<Status> set_title(std::string label, std::string title) override {
        return inner_.set_title(std::move(label), std::move(title));
    }
    boost::asio::awaitable<Status> set_always_on_top(std::string label, bool enabled) override {
        return inner_.set_always_on_top(std::move(label), enabled);
    }
    boost::asio::awaitable<Status> close_window(std::string label) override {
        return inner_.close_window(std::move(label));
    }

    [[nodiscard]] std::vector<Event> events() const {
        std::lock_guard l(mutex_);
        return events_;
    }
    [[nodiscard]] std::vector<Event> named(std::string_view name) const {
        std::lock_guard l(mutex_);
        std::vector<Event> out;
        for (const auto& e : events_) {
            if (e.name == name) out.push_back(e);
        }
        return out;
    }
    [[nodiscard]] std::size_t count(std::string_view name) const { return named(name).size(); }
    [[nodiscard]] std::string title() const { return inner_.title(); }

private:
    app::RecordingHandle inner_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// Every line logged by the program's loggers while it exists, at debug level and above.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) {
        for (const char* target :
             {log::gui_target, log::ws_client_target, log::quic_client_target, recording::log_target}) {
            auto logger = log::get(target);
            levels_.push_back(logger->level());
            logger->sinks().push_back(sink_);
            logger->set_level(spdlog::level::debug);
            loggers_.push_back(std::move(logger));
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() {
        for (std::size_t i = 0; i < loggers_.size(); ++i) {
            auto& sinks = loggers_[i]->sinks();
            std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
            loggers_[i]->set_level(levels_[i]);
        }
    }

    [[nodiscard]] std::vector<std::string> lines() const { return sink_->lines(); }
    [[nodiscard]] bool contains(std::string_view text) const {
        for (const auto& l : lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() {
            std::lock_guard l(mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines_.emplace_back(level_name(msg.level) + " " +
                                std::string(msg.logger_name.data(), msg.logger_name.size()) +
                                ": " + std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}

    private:
        // The names the program's own format shows.
        static std::string level_name(spdlog::level::level_enum l) {
            switch (l) {
                case spdlog::level::trace: return "TRACE";
                case spdlog::level::debug: return "DEBUG";
                case spdlog::level::info: return "INFO";
                case spdlog::level::warn: return "WARN";
                case spdlog::level::err: return "ERROR";
                default: return "OTHER";
            }
        }
        std::vector<std::string> lines_;
    };

    std::shared_ptr<Sink> sink_;
    std::vector<std::shared_ptr<spdlog::logger>> loggers_;
    std::vector<spdlog::level::level_enum> levels_;
};

// HOME pointed at a fresh temporary directory while it exists.
class TempHome {
public:
    TempHome() {
        char templ[] = "/tmp/quandrel-home-XXXXXX";
        if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = templ;
        if (const char* old = std::getenv("HOME")) old_ = old;
        setenv("HOME", dir_.c_str(), 1);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    ~TempHome() {
        if (old_) {
            setenv("HOME", old_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::optional<std::string> old_;
};

}  // namespace quandrel::test
