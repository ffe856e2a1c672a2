/*
 * Loads a recording into memory, split into connections, and answers which connection is served
 * next and when each envelope is due. load() must have filled the object before take() or due() is
 * used. The cursor belongs to the Replay, so all users of one object share it.
 */
#include "replay.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace quandrel::sim {

// Records opened, A, B, lost, opened, C give two connections: {A, B} and {C}.
Result<std::shared_ptr<Replay>> Replay::load(const std::string& path, double speed, bool loop) {
    using R = Result<std::shared_ptr<Replay>>;
    auto reader = recording::Reader::open(path);
    if (!reader) return R::failure(reader.error());
    auto replay = std::make_shared<Replay>();
    replay->header_ = reader->header();
    replay->speed_ = speed;
    replay->loop_ = loop;
    ReplayConnection current;
    bool opened = false;  // `current` began with a connection record
    bool ended = false;   // and has seen its end
    const auto begin_next = [&] {
        replay->connections_.push_back(std::move(current));
        current = ReplayConnection{};
        opened = false;
        ended = false;
    };
    while (auto r = reader->next()) {
        using K = recording::RecordKind;
        if (r->kind == K::connection_opened) {
            if (opened || ended || !current.envelopes.empty()) begin_next();
            opened = true;
        } else if (r->kind == K::connection_lost) {
            ended = true;
        } else {
            if (ended) begin_next();  // envelopes after a loss without a new connection record
            current.envelopes.push_back(ReplayEnvelope{r->offset_ns, r->kind, std::move(r->bytes)});
            ++replay->envelopes_;
        }
    }
    // Pushed even when empty, so connections_ is never empty and the modulo in take() has a
    // divisor.
    replay->connections_.push_back(std::move(current));
    // Every connection but the last counts as lost, with or without a loss record; a loss at the
    // very end has no effect.
    for (std::size_t i = 0; i + 1 < replay->connections_.size(); ++i) replay->connections_[i].lost = true;
    return replay;
}

const ReplayConnection& Replay::take() {
    const ReplayConnection& c = connections_[next_];
    next_ = (next_ + 1) % connections_.size();
    return c;
}

std::chrono::steady_clock::time_point Replay::due(const ReplayConnection& c, const ReplayEnvelope& e,
                                                  std::chrono::steady_clock::time_point start) const {
    if (speed_ <= 0.0 || c.envelopes.empty()) return start;
    // At speed 2, an envelope recorded 6 s after the connection's first is due 3 s after start.
    const double ns = static_cast<double>(e.offset_ns - c.envelopes.front().offset_ns) / speed_;
    return start + std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

Result<double> parse_speed(const std::string& text) {
    if (text == "max") return 0.0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The end check rejects trailing text such as "2x"; isfinite rejects "inf" and "nan", which
    // strtod accepts.
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v) || v <= 0.0) {
        return Result<double>::failure(fmt::format("--speed must be a positive number or max, not '{}'", text));
    }
    return v;
}

}  // namespace quandrel::sim
