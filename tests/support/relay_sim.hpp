// quandrel-relay-sim (from QUANDREL_BIN_DIR, the build's own bin directory) as a child process
// on loopback, for tests and benchmarks that need a real relay.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quandrel::test {

class RelaySim {
public:
    // Starts the simulator with `options`, plus `--listen LISTEN` (any free loopback port unless
    // given) and `--log-level warn` where the options name neither. Returns once it has said
    // where it listens ("listening HOST:PORT", then with `--quic` "quic listening HOST:PORT");
    // throws, with what it said, when it ends or stays silent for 10 s first. Its standard
    // error (its log) goes to a file that `log_text` reads.
    explicit RelaySim(const std::vector<std::string>& options, const std::string& listen = "127.0.0.1:0");
    RelaySim(const RelaySim&) = delete;
    RelaySim& operator=(const RelaySim&) = delete;
    // Stops it (SIGCONT, SIGTERM, then SIGKILL after 3 s) and removes its log.
    ~RelaySim();

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string l2_url() const;
    [[nodiscard]] std::string luld_url() const;
    // Only with `--quic`: the port and URL of the QUIC endpoint (its host as the simulator printed it).
    [[nodiscard]] int quic_port() const { return quic_port_; }
    [[nodiscard]] std::string quic_url() const;

    // Sends `sig` to the simulator (SIGSTOP, SIGCONT: a relay that stalls and comes back).
    void signal(int sig) const;
    void stop();

    [[nodiscard]] std::string log_text() const;
    // Waits until the simulator's log contains `needle`; false when `timeout` passes first.
    bool wait_log(const std::string& needle, std::chrono::milliseconds timeout) const;

private:
    pid_t pid_ = -1;
    std::filesystem::path dir_;
    int port_ = 0;
    std::string quic_host_;
    int quic_port_ = 0;
};

}  // namespace quandrel::test
