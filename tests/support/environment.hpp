// The surroundings a test sets up and takes down again: temporary directories, HOME, environment
// variables, throwaway certificates, and a polling wait with a deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quandrel::test {

// A fresh directory under the system's temporary directory, its name starting with `name`.
[[nodiscard]] std::filesystem::path temp_dir(const std::string& name);

// scripts/make-test-certs into a fresh directory: ca.pem, server.pem, server-key.pem.
[[nodiscard]] std::filesystem::path make_certs(const std::string& name);

// The permission bits of `path` (st_mode & 07777); 0 when it cannot be examined.
[[nodiscard]] unsigned file_mode(const std::filesystem::path& path);

// Polls `done` every 5 ms until it holds or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Sets an environment variable for the lifetime of this object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

private:
    const char* name_;
    std::optional<std::string> old_;
};

// HOME pointed at a fresh temporary directory while it exists; the directory is removed after.
class TempHome {
public:
    TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    ~TempHome();
    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::optional<ScopedEnv> home_;
};

}  // namespace quandrel::test
