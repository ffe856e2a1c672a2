// libFuzzer target for the QUIC control-stream reply line and the one-message stream frame
// (built and run by scripts/fuzz). The first input byte picks how the rest is split into the
// pieces a stream would deliver; the rest goes byte by byte into the reply-line reader until it
// ends the line, then piece by piece into a chain of frame readers. Checked on every input:
//   - a line is never longer than 4096 bytes and never holds the line feed; it is refused as too
//     large exactly when 4097 bytes come before a line feed;
//   - the accepting check is the plain substring test for the quoted ok;
//   - a frame reader never holds more than 1,000,000 payload bytes, refuses exactly the
//     announced lengths above that, never takes a byte past its frame, and delivers the payload
//     bytes in input order, unchanged, whatever the split;
//   - the same input fed in one piece gives the same frames.
#include "quic/framing.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace {

using quandrel::quic::FrameReader;
using quandrel::quic::ReplyLineReader;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Frame {
    FrameReader::State state;
    std::uint32_t announced;
    std::vector<std::uint8_t> payload;
};

// Frames read from `in`, split into pieces of sizes drawn from `split` (0: one piece).
std::vector<Frame> read_frames(std::span<const std::uint8_t> in, std::uint8_t split) {
    std::vector<Frame> frames;
    std::size_t pos = 0;
    std::uint32_t rng = split;
    while (pos < in.size()) {
        FrameReader reader;
        const std::size_t start = pos;
        while (pos < in.size()) {
            std::size_t piece = in.size() - pos;
            if (split != 0) {
                rng = rng * 1103515245u + 12345u;
                piece = std::min<std::size_t>(piece, 1 + (rng >> 16) % (split % 16 + 1));
            }
            // Half the time through next_buffer/commit, as the client reads, half through feed.
            std::size_t taken = 0;
            if ((rng >> 8) & 1) {
                const auto dst = reader.next_buffer();
                taken = std::min(piece, dst.size());
                std::memcpy(dst.data(), in.data() + pos, taken);
                reader.commit(taken);
            } else {
                taken = reader.feed(in.subspan(pos, piece));
            }
            check(taken <= piece);
            pos += taken;
            if (reader.state() == FrameReader::State::done || reader.state() == FrameReader::State::too_large) break;
        }
        const auto state = reader.state();
        check(reader.payload().size() <= quandrel::quic::frame_payload_limit);
        check(pos - start <= quandrel::quic::frame_prefix_bytes + quandrel::quic::frame_payload_limit);
        if (state == FrameReader::State::prefix) {
            check(pos - start < quandrel::quic::frame_prefix_bytes);
        } else {
            const std::uint32_t n = (std::uint32_t{in[start]} << 24) | (std::uint32_t{in[start + 1]} << 16) |
                                    (std::uint32_t{in[start + 2]} << 8) | std::uint32_t{in[start + 3]};
            check(reader.announced() == n);
            check((state == FrameReader::State::too_large) == (n > quandrel::quic::frame_payload_limit));
            if (state == FrameReader::State::too_large) {
                check(pos - start == quandrel::quic::frame_prefix_bytes);
                check(reader.payload().empty());
                check(reader.next_buffer().empty());
            } else {
                check(reader.payload().size() <= n);
                check(reader.payload().size() + reader.next_buffer().size() == n);
            }
            if (state == FrameReader::State::done) {
                check(reader.payload().size() == n);
                check(pos - start == quandrel::quic::frame_prefix_bytes + n);
                check(n == 0 || std::memcmp(reader.payload().data(), in.data() + start + 4, n) == 0);
                check(reader.next_buffer().empty());
                check(reader.feed(in.subspan(start, 1)) == 0);  // nothing past the frame
            }
        }
        frames.push_back({state, reader.announced(),
                          std::vector<std::uint8_t>(reader.payload().begin(), reader.payload().end())});
        if (state == FrameReader::State::too_large || state == FrameReader::State::prefix) break;
        if (state == FrameReader::State::payload) break;  // input ended inside the payload
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t split = data[0];
    const std::span<const std::uint8_t> rest(data + 1, size - 1);

    // The reply line.
    ReplyLineReader line;
    std::size_t pos = 0;
    while (pos < rest.size() && line.state() == ReplyLineReader::State::more) line.push(rest[pos++]);
    check(line.line().size() <= quandrel::quic::reply_line_limit);
    check(line.line().find('\n') == std::string::npos);
    const std::string_view seen(reinterpret_cast<const char*>(rest.data()), pos);
    switch (line.state()) {
        case ReplyLineReader::State::done:
            check(seen.back() == '\n' && seen.substr(0, seen.size() - 1) == line.line());
            check(quandrel::quic::reply_accepts(line.line()) == (line.line().find("\"ok\"") != std::string::npos));
            (void)quandrel::quic::utf8_error(line.line());
            break;
        case ReplyLineReader::State::too_large:
            check(pos == quandrel::quic::reply_line_limit + 1 && seen.find('\n') == std::string_view::npos);
            break;
        case ReplyLineReader::State::more:
            check(pos == rest.size() && seen.find('\n') == std::string_view::npos);
            break;
    }

    // The frames after the line, split two ways.
    const auto frames_input = rest.subspan(pos);
    const auto split_frames = read_frames(frames_input, split);
    const auto whole_frames = read_frames(frames_input, 0);
    check(split_frames.size() == whole_frames.size());
    for (std::size_t i = 0; i < split_frames.size(); ++i) {
        check(split_frames[i].state == whole_frames[i].state);
        check(split_frames[i].announced == whole_frames[i].announced);
        check(split_frames[i].payload == whole_frames[i].payload);
    }
    return 0;
}
