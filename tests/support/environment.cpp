/*
 * Gives tests throwaway directories, certificates and environment values. `make_certs` and
 * `TempHome` build on `temp_dir`, whose caller must remove the directory; `TempHome` does so
 * itself. The environment is shared by the whole process, so scopes on one variable must end in
 * reverse order.
 */
#include "environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace quandrel::test {

std::filesystem::path temp_dir(const std::string& name) {
    std::string templ = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    // `mkdtemp` replaces the X's in place, so `templ` then holds the real path.
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot make a directory from " + templ);
    return templ;
}

std::filesystem::path make_certs(const std::string& name) {
    auto dir = temp_dir(name);
    const std::string cmd = std::string(QUANDREL_SOURCE_DIR) + "/scripts/make-test-certs '" + dir.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-test-certs failed");
    return dir;
}

unsigned file_mode(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // Asked once more, as `done` may have turned true since the check above.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Only the pointer `name` is kept, so its characters must outlive this object.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_, old_->c_str(), 1);
    } else {
        ::unsetenv(name_);
    }
}

TempHome::TempHome() : dir_(temp_dir("quandrel-home")) { home_.emplace("HOME", dir_.string()); }

TempHome::~TempHome() {
    // HOME stops naming the directory before it is deleted; `ec` keeps a failed removal from
    // throwing here.
    home_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace quandrel::test
