/*
 * Starts the simulator with fork and exec, learns its ports from what it prints on a pipe, and
 * ends it with signals. The constructor returns only after the expected lines have arrived and
 * been parsed, so the URLs are usable from then on. Standard error goes to a file in a private
 * directory, which `log_text` and `wait_log` read afresh on each look. `pid_` is above 0 only
 * while there is a child to signal or reap; `stop` resets it.
 */
#include "relay_sim.hpp"

#include "environment.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quandrel::test {

namespace {

using Clock = std::chrono::steady_clock;

bool has(const std::vector<std::string>& options, const char* name) {
    return std::find(options.begin(), options.end(), name) != options.end();
}

}  // namespace

RelaySim::RelaySim(const std::vector<std::string>& options, const std::string& listen) {
    const std::string program = std::string(QUANDREL_BIN_DIR) + "/quandrel-relay-sim";
    std::vector<std::string> args{program};
    // Only an exact match counts as given, so an option must be passed as two strings, name and
    // value.
    if (!has(options, "--listen")) args.insert(args.end(), {"--listen", listen});
    if (!has(options, "--log-level")) args.insert(args.end(), {"--log-level", "warn"});
    args.insert(args.end(), options.begin(), options.end());
    const bool quic = has(options, "--quic");

    dir_ = temp_dir("quandrel-sim");
    const std::string log_path = (dir_ / "stderr").string();
    // Everything the child needs is made before fork: the child of a threaded process may only
    // make async-signal-safe calls.
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must not change before `execv`.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Close-on-exec applies to the original descriptors, not to their `dup2` copies, so the new
    // program keeps just its standard output and error.
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) throw std::runtime_error("cannot open " + log_path);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(log_fd);
        throw std::runtime_error("pipe failed");
    }
    // The parent closes its write end after this; otherwise `read` would not report end of file
    // when the child exits.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(log_fd, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(log_fd);
    if (pid_ < 0) {
        ::close(out[0]);
        throw std::runtime_error("fork failed");
    }

    const std::size_t lines = quic ? 2 : 1;
    std::string text;
    const auto complete = [&] {
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Each poll lasts at most 100 ms, so the deadline is checked even while the child is silent.
    // One read may bring part of a line or several, hence the count of newlines.
    while (!complete() && Clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const auto n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;  // it ended
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);

    // The greedy host takes all up to the last colon: "listening [::1]:4001" gives port 4001.
    static const std::regex ws_line(R"(^listening (\S+):(\d+)$)");
    static const std::regex quic_line(R"(^quic listening (\S+):(\d+)$)");
    std::istringstream said(text);
    std::string line;
    while (std::getline(said, line)) {
        std::smatch m;
        if (std::regex_match(line, m, ws_line)) {
            port_ = std::stoi(m[2]);
        } else if (std::regex_match(line, m, quic_line)) {
            quic_host_ = m[1];
            quic_port_ = std::stoi(m[2]);
        }
    }
    // A constructor that throws gets no destructor call, so the child and directory are dealt with
    // here. The log is read after the child has ended and before its file is removed.
    if (!complete() || port_ == 0 || (quic && quic_port_ == 0)) {
        stop();
        const std::string log = log_text();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        throw std::runtime_error("the relay simulator did not start: " + program + " said \"" + text +
                                 "\" and logged \"" + log + "\"");
    }
}

RelaySim::~RelaySim() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// The host is fixed, so `listen` must cover 127.0.0.1.
std::string RelaySim::l2_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/api/ws/l2"; }

std::string RelaySim::luld_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/api/ws/luld"; }

std::string RelaySim::quic_url() const { return "quic://" + quic_host_ + ":" + std::to_string(quic_port_); }

void RelaySim::signal(int sig) const {
    // Without this test a `pid_` of -1 would make `kill` signal every process the user may signal.
    if (pid_ > 0) ::kill(pid_, sig);
}

void RelaySim::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit `stop`.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);  // a stopped simulator must be able to end
    ::kill(pid_, SIGTERM);
    // 300 rounds of 10 ms give the 3 s of grace.
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // Once reaped, the number may be reused by another process, so it is forgotten.
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string RelaySim::log_text() const {
    std::ifstream f(dir_ / "stderr");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool RelaySim::wait_log(const std::string& needle, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (log_text().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A last look catches text that came during the final sleep, and gives a zero timeout one
    // check.
    return log_text().find(needle) != std::string::npos;
}

}  // namespace quandrel::test
