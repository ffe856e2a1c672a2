/*
 * Converts the connection settings to and from JSON text and does the file work beneath that.
 * Reading goes from inspect_settings_file through read_small_file to parse_checked, and a refusal
 * at either stage comes back as one problem text. Writing starts with to_file_text, whose result a
 * caller passes to write_private_file. Parsing and writing share one key table, so they agree on
 * names and order. No state is kept between calls, and nothing is logged here.
 */
#include "settings.hpp"

#include "json_writer.hpp"
#include "utf8.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quandrel::app {
namespace {

// The order here is the order in the written file, and the index also selects the entry in
// parse_checked's `seen`. A key added here needs a branch in member() too, because its callers
// dereference the result.
constexpr std::string_view keys[] = {"remote", "api_key", "luld_ws_url", "protocol", "quic_url"};

std::optional<std::string>* member(SavedSettings& s, std::string_view key) {
    if (key == "remote") return &s.remote;
    if (key == "api_key") return &s.api_key;
    if (key == "luld_ws_url") return &s.luld_ws_url;
    if (key == "protocol") return &s.protocol;
    if (key == "quic_url") return &s.quic_url;
    return nullptr;
}

// The key must come from `keys`: the null result for an unknown name is not handled here.
const std::optional<std::string>& member(const SavedSettings& s, std::string_view key) {
    return *member(const_cast<SavedSettings&>(s), key);  // NOLINT: same object, read only
}

// Closes a descriptor and removes a temporary file unless told to keep it.
struct TempFile {
    // -1 means no descriptor is held, so the destructor closes nothing.
    int fd = -1;
    std::string path;
    bool keep = false;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// `api_key` is optional on both sides, so it is chosen whole and may stay absent. A saved ""
// against a command-line "k" gives "", since presence decides and not content.
AppSettings AppSettings::merge(const SavedSettings& saved, const config::Args& args) {
    return AppSettings{
        saved.remote.value_or(args.remote),
        saved.api_key ? saved.api_key : args.api_key,
        saved.luld_ws_url.value_or(args.luld_ws_url),
        saved.protocol.value_or(args.protocol),
        saved.quic_url.value_or(args.quic_url),
    };
}

// Every member except possibly `api_key` becomes present, so values that came from the command
// line win in merge() once they have been saved.
SavedSettings SavedSettings::from(const AppSettings& s) {
    return SavedSettings{s.remote, s.api_key, s.luld_ws_url, s.protocol, s.quic_url};
}

std::optional<std::filesystem::path> SavedSettings::config_path() {
    const char* home = std::getenv("HOME");
    // An empty HOME would turn the path relative to wherever the program was started.
    if (home == nullptr || *home == '\0' || !is_valid_utf8(home)) return std::nullopt;
    return std::filesystem::path(home) / ".config" / "velmora" / "quandrel-gui.json";
}

std::optional<SavedSettings> SavedSettings::parse(std::string_view text) {
    auto checked = parse_checked(text);
    if (!checked) return std::nullopt;
    return std::move(checked.value());
}

Result<SavedSettings> SavedSettings::parse_checked(std::string_view text) {
    using nlohmann::json;
    SavedSettings out;
    bool seen[std::size(keys)] = {};
    bool bad = false;
    // The callback sees every key of the top-level object as it is read, so a duplicate is
    // caught before the DOM keeps only one of the values.
    const json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
        // Depth 1 limits the check to the outer object: {"x":{"remote":"a"},"remote":"b"} counts
        // `remote` once and is accepted.
        if (depth == 1 && event == json::parse_event_t::key) {
            const auto& k = parsed.get_ref<const std::string&>();
            for (std::size_t i = 0; i < std::size(keys); ++i) {
                if (k == keys[i]) {
                    if (seen[i]) bad = true;
                    seen[i] = true;
                }
            }
        }
        // Returning true keeps every element in the document; a duplicate is only noted here and
        // refused after the parse.
        return true;
    };
    if (!is_valid_utf8(text)) return Result<SavedSettings>::failure("not UTF-8 text");
    json doc;
    try {
        doc = json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true,
                          /*ignore_comments=*/false);
    } catch (const json::exception&) {
        // The exception's own text is dropped because it can quote the input, which may hold the
        // key.
        return Result<SavedSettings>::failure("damaged: not valid JSON");
    }
    if (bad) return Result<SavedSettings>::failure("damaged: a setting appears twice");
    if (!doc.is_object()) return Result<SavedSettings>::failure("damaged: not a JSON object");
    for (const auto key : keys) {
        const auto it = doc.find(key);
        // Null and missing both leave the member absent, so the nulls written by to_file_text read
        // back as they were.
        if (it == doc.end() || it->is_null()) continue;
        if (!it->is_string()) {
            return Result<SavedSettings>::failure("`" + std::string(key) + "` is not text");
        }
        *member(out, key) = it->get<std::string>();
    }
    return out;
}

FileRead read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
    FileRead r;
    // Non-blocking, so that a FIFO put in the file's place cannot hold the open; the type is
    // checked on the open descriptor, so it is the file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // ENOENT leaves both `text` and `problem` empty, which is how callers recognise that there
        // is no file.
        if (errno != ENOENT) r.problem = "cannot be opened: " + os_error_text(errno);
        return r;
    }
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_fd{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        r.problem = "cannot be read: " + os_error_text(errno);
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        r.problem = "not a regular file";
        return r;
    }
    const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
    // Refuses a file already too large before the buffer is allocated; the count after the loop
    // covers one that grows later.
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        r.problem = too_large;
        return r;
    }
    // Read to the end, one byte past the bound at most, in case the file grows meanwhile.
    std::string text(max_bytes + 1, '\0');
    std::size_t got = 0;
    // With a bound of 10 the buffer holds 11 bytes: a 10-byte file ends on a zero read with `got`
    // 10, while a longer one fills it and is refused.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            r.problem = "cannot be read: " + os_error_text(errno);
            return r;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) {
        r.problem = too_large;
        return r;
    }
    text.resize(got);
    r.text = std::move(text);
    return r;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    return read_small_file(path).text;
}

SettingsInspection inspect_settings_file(const std::filesystem::path& path) {
    SettingsInspection out;
    auto read = read_small_file(path);
    // Tested before `text`, which is also empty after a failed read; the other order would report
    // a rejected file as no file.
    if (!read.problem.empty()) {
        out.problem = std::move(read.problem);
        return out;
    }
    if (!read.text) return out;  // no file
    auto parsed = SavedSettings::parse_checked(*read.text);
    if (!parsed) {
        out.problem = parsed.error();
        return out;
    }
    out.settings = std::move(parsed.value());
    return out;
}

std::filesystem::path rejected_path(const std::filesystem::path& path) {
    std::filesystem::path out = path;
    // Appends to the file name itself, where `/=` would add a path component, so the result stays
    // in the same directory.
    out += ".rejected";
    return out;
}

std::string SavedSettings::to_file_text() const {
    std::string out = "{\n";
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        out += "  ";
        json::append_string(out, keys[i]);
        out += ": ";
        const auto& v = member(*this, keys[i]);
        if (v) {
            json::append_string(out, *v);
        } else {
            out += "null";
        }
        // With five keys, indexes 0 to 3 get a comma and index 4 only the newline, as JSON allows
        // no trailing comma.
        out += i + 1 < std::size(keys) ? ",\n" : "\n";
    }
    out += '}';
    return out;
}

Status write_private_file(const std::filesystem::path& path, std::string_view text) {
    std::error_code ec;
    const auto dir = path.parent_path();
    if (!dir.empty()) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return Status::failure(os_error_text(ec.value()));
    }

    // Writing in place would fail here; the rename below would not, so ask first.
    if (const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); probe >= 0) {
        ::close(probe);
    } else if (errno != ENOENT) {
        // ENOENT passes because the file is about to be created.
        return Status::failure(os_error_text(errno));
    }

    TempFile tmp;
    // The temporary file shares the target's directory because rename cannot cross file systems.
    std::string pattern = (dir.empty() ? std::filesystem::path(".") : dir) /
                          ("." + path.filename().string() + ".XXXXXX");
    tmp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // created with mode 0600
    if (tmp.fd < 0) return Status::failure(os_error_text(errno));
    // Taken after mkostemp, which replaces the X's in `pattern` with the real name. Until then the
    // empty path keeps the destructor from unlinking anything.
    tmp.path = pattern;

    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(tmp.fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Status::failure(os_error_text(errno));
        }
        written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so the final name does not come to refer to data still waiting to
    // be written.
    if (::fsync(tmp.fd) != 0) return Status::failure(os_error_text(errno));
    // Ownership leaves `tmp` first, so the result of close can be checked without the destructor
    // closing the same number again.
    const int fd = std::exchange(tmp.fd, -1);
    if (::close(fd) != 0) return Status::failure(os_error_text(errno));
    if (::rename(tmp.path.c_str(), path.c_str()) != 0) return Status::failure(os_error_text(errno));
    // The temporary name is gone after the rename; every earlier return leaves `keep` false and so
    // removes the file.
    tmp.keep = true;

    (void)::chmod(path.c_str(), 0600);  // already 0600; a failure here changes nothing
    return {};
}

}  // namespace quandrel::app
