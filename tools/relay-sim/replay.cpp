/*
 * Reads a recording in two ways: one pass at start-up checks it and counts its connections, and
 * later each cursor walks the file again for the envelopes of its own connection. Both passes feed
 * every record to a ConnectionSplitter, so the count and a cursor's index agree on where
 * connections begin. A caller takes a cursor, asks it for the current envelope, gets the due time
 * for that envelope and then advances.
 */
#include "replay.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace quandrel::sim {
namespace {

using K = recording::RecordKind;

// Contents are not compared: device, inode, size and modification time stand in for them.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The longest wait between two envelopes a replay schedules (about ten years): a crafted
// receive time cannot make the clock arithmetic overflow.
constexpr double max_gap_ns = 3.0e17;

}  // namespace

// A loss only marks the connection as over; the record after it makes the boundary, so a loss
// followed by an opening counts once. Opened, envelope, lost, envelope, opened gives false, false,
// false, true, true: three connections.
bool ConnectionSplitter::starts_next(recording::RecordKind kind) noexcept {
    bool next = false;
    if (kind == K::connection_opened) {
        next = opened_ || ended_ || any_;
        ended_ = false;
        any_ = false;
        opened_ = true;
    } else if (kind == K::connection_lost) {
        ended_ = true;
    } else {
        if (ended_) {  // envelopes after a loss without a new connection record
            next = true;
            opened_ = false;
            ended_ = false;
        }
        any_ = true;
    }
    return next;
}

Result<std::shared_ptr<Replay>> Replay::load(const std::string& path, double speed, bool loop) {
    using R = Result<std::shared_ptr<Replay>>;
    auto replay = std::make_shared<Replay>();
    // Taken before the file is read, so that a change during the pass also shows when take()
    // compares.
    if (::stat(path.c_str(), &replay->identity_) != 0) {
        return R::failure(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    }
    auto reader = recording::Reader::open(path);
    if (!reader) return R::failure(reader.error());
    replay->path_ = path;
    replay->header_ = reader->header();
    replay->speed_ = speed;
    replay->loop_ = loop;
    ConnectionSplitter split;
    while (auto r = reader->next()) {
        if (split.starts_next(r->kind)) ++replay->connections_;
        if (recording::is_envelope(r->kind)) ++replay->envelopes_;
    }
    replay->records_ = reader->records_read();
    return replay;
}

std::unique_ptr<ReplayCursor> Replay::take() {
    auto c = std::make_unique<ReplayCursor>();
    c->target_ = next_;
    // Worked out before next_ moves on. With three connections the targets run 0, 1, 2, 0 and
    // lost_ is true, true, false, true.
    c->lost_ = next_ + 1 < connections_;
    c->records_ = records_;
    next_ = (next_ + 1) % connections_;
    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0) {
        c->broken_ = fmt::format("cannot open {}: {}", path_, std::strerror(errno));
    } else if (!same_file(now, identity_)) {
        c->broken_ = fmt::format("{} changed since the replay started", path_);
    } else if (auto reader = recording::Reader::open(path_); !reader) {
        c->broken_ = reader.error();
    } else {
        c->reader_.emplace(std::move(reader.value()));
    }
    return c;
}

// Connections before target_ are read and skipped, so a late one costs a walk through the file.
// The pointer leads into the cursor and holds until advance().
const ReplayEnvelope* ReplayCursor::current() {
    if (current_) return &*current_;
    while (reader_) {
        // Reading stops where start-up stopped: a cut-off end is warned about once, not per
        // connection.
        std::optional<recording::Record> r;
        if (reader_->records_read() < records_) r = reader_->next();
        if (!r) break;
        if (split_.starts_next(r->kind)) ++index_;
        if (index_ > target_) break;
        if (index_ < target_ || !recording::is_envelope(r->kind)) continue;
        // A flag is needed because 0 is a valid first offset.
        if (!started_) {
            started_ = true;
            first_offset_ns_ = r->offset_ns;
        }
        current_ = ReplayEnvelope{r->offset_ns, r->kind, std::move(r->bytes)};
        return &*current_;
    }
    reader_.reset();  // the connection is over: its buffers go
    return nullptr;
}

std::chrono::steady_clock::time_point Replay::due(const ReplayCursor& c, const ReplayEnvelope& e,
                                                  std::chrono::steady_clock::time_point start) const {
    // The offsets are unsigned: an earlier one would wrap to a huge gap in the subtraction below.
    if (speed_ <= 0.0 || e.offset_ns <= c.first_offset_ns()) return start;
    // First envelope at 2 s, this one at 5 s, speed 2: due 1.5 s after start. The cap comes before
    // the cast, as a tiny speed can give a quotient no int64 holds.
    const double ns = std::min(static_cast<double>(e.offset_ns - c.first_offset_ns()) / speed_, max_gap_ns);
    return start + std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

Result<double> parse_speed(const std::string& text) {
    if (text == "max") return 0.0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The end check refuses trailing text such as "2x", and isfinite refuses "inf", "nan" and
    // overflow such as "1e400". Zero is refused too, so 0 can only mean max.
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v) || v <= 0.0) {
        return Result<double>::failure(fmt::format("--speed must be a positive number or max, not '{}'", text));
    }
    return v;
}

}  // namespace quandrel::sim
