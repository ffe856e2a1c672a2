/*
 * Checks the byte-level parsing for the QUIC client without a network: the reply line reader, the
 * UTF-8 check and the reader of length-prefixed frames. FrameReader takes pieces of any size and
 * returns how many bytes it used, while ReplyLineReader is pushed one byte at a time until its
 * state leaves `more`. The tests compare the number of bytes taken as well as the result, because
 * what follows a line or frame must stay unread.
 */
#include "quic/framing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quandrel::quic {
namespace {

using State = FrameReader::State;

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// `announced` is separate from the body's size so that a test can claim a length without supplying
// the bytes. It is written big-endian: 258 becomes 0, 0, 1, 2, since the shifts are 24, 16, 8 and
// 0 and the cast keeps the low eight bits.
std::vector<std::uint8_t> framed(std::uint32_t announced, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> out(4 + body.size());
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(announced >> (24 - 8 * i));
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

// Pushes `input` until the reader ends the line; returns the bytes taken.
std::size_t push_all(ReplyLineReader& r, const std::string& input) {
    // The byte that ends the line, or that goes over the limit, is included in the count.
    std::size_t n = 0;
    while (n < input.size() && r.state() == ReplyLineReader::State::more) r.push(static_cast<std::uint8_t>(input[n++]));
    return n;
}

TEST(QuicReplyLineTest, LineLimitLineFeedAndQuotedOk) {
    struct Case {
        std::string input;
        ReplyLineReader::State state;
        std::string line;    // when done
        bool accepted;       // when done
    };
    const std::string at_limit = "\"ok\"" + std::string(4092, ' ');
    // A carriage return stays in the line, and a bare line feed gives an empty line that is
    // complete but not accepted. at_limit is 4 + 4092 = 4096 bytes; with one space more the reader
    // stops before it sees the line feed.
    const std::vector<Case> cases = {
        {"{\"message\":\"welcome\",\"status\":\"ok\",\"n\":1}\nrest", ReplyLineReader::State::done,
         "{\"message\":\"welcome\",\"status\":\"ok\",\"n\":1}", true},
        {"{\"status\":\"OK\"}\n", ReplyLineReader::State::done, "{\"status\":\"OK\"}", false},
        {"status ok\n", ReplyLineReader::State::done, "status ok", false},
        {"{\"status\":\"ok\"}\r\n", ReplyLineReader::State::done, "{\"status\":\"ok\"}\r", true},
        {"\n", ReplyLineReader::State::done, "", false},
        {at_limit + "\n", ReplyLineReader::State::done, at_limit, true},
        {at_limit + " \n", ReplyLineReader::State::too_large, "", false},
        {"\"ok\" without an end", ReplyLineReader::State::more, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40));
        ReplyLineReader r;
        const std::size_t taken = push_all(r, c.input);
        EXPECT_EQ(r.state(), c.state);
        if (c.state == ReplyLineReader::State::done) {
            EXPECT_EQ(r.line(), c.line);
            EXPECT_EQ(taken, c.line.size() + 1);  // nothing after the line feed
            EXPECT_EQ(reply_accepts(r.line()), c.accepted);
        }
        if (c.state == ReplyLineReader::State::too_large) {
            EXPECT_EQ(taken, reply_line_limit + 1);
            EXPECT_LE(r.line().size(), reply_line_limit);
        }
    }
}

// The last case would be U+110000, one past the highest code point; the accepted text has
// sequences of two, three and four bytes.
TEST(QuicReplyLineTest, Utf8Check) {
    EXPECT_EQ(utf8_error("{\"status\":\"ok\"} \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), "");
    EXPECT_NE(utf8_error("ok \xff"), "");
    EXPECT_NE(utf8_error("ok \xc3"), "");
    EXPECT_NE(utf8_error("\xed\xa0\x80"), "");      // a surrogate
    EXPECT_NE(utf8_error("\xc0\xaf"), "");          // overlong
    EXPECT_NE(utf8_error("\xf4\x90\x80\x80"), "");  // above U+10FFFF
}

TEST(QuicFrameReaderTest, LengthLimitIsCheckedBeforeTheBuffer) {
    struct Case {
        std::uint32_t announced;
        State state;
    };
    // The four prefix bytes alone must settle the outcome. An announced 0 is complete at once, the
    // limit itself still gets its buffer, and one more is refused with an empty one.
    for (const auto& c : std::vector<Case>{{0, State::done},
                                            {1, State::payload},
                                            {frame_payload_limit, State::payload},
                                            {frame_payload_limit + 1, State::too_large},
                                            {0xFFFFFFFFu, State::too_large}}) {
        SCOPED_TRACE(c.announced);
        FrameReader r;
        const auto prefix = framed(c.announced, {});
        EXPECT_EQ(r.feed(prefix), 4u);
        EXPECT_EQ(r.state(), c.state);
        EXPECT_EQ(r.announced(), c.announced);
        if (c.state == State::payload) {
            EXPECT_EQ(r.next_buffer().size(), c.announced);  // one buffer of the announced size
        } else {
            EXPECT_TRUE(r.next_buffer().empty());
            EXPECT_TRUE(r.payload().empty());
        }
    }
}

TEST(QuicFrameReaderTest, AnySplitGivesTheSamePayloadAndLeavesTheRest) {
    const auto body = bytes("\x83\xa3seq\x05\xa4type\xa5trade payload");
    auto input = framed(static_cast<std::uint32_t>(body.size()), body);
    input.push_back('X');  // after the frame: never taken
    // The input is 4 + 25 bytes plus the X, so pieces run from 1 to 30 bytes and cut the prefix as
    // well as the body. With 7, feed takes 7 four times and then 1 of the 2 bytes left, which puts
    // pos at 29.
    for (std::size_t piece = 1; piece <= input.size(); ++piece) {
        SCOPED_TRACE(piece);
        FrameReader r;
        std::size_t pos = 0;
        while (pos < input.size() && r.state() != State::done) {
            const std::size_t n = std::min(piece, input.size() - pos);
            pos += r.feed(std::span(input).subspan(pos, n));
        }
        ASSERT_EQ(r.state(), State::done);
        EXPECT_EQ(pos, input.size() - 1);
        EXPECT_EQ(std::vector<std::uint8_t>(r.payload().begin(), r.payload().end()), body);
        EXPECT_EQ(r.feed(std::span(input).subspan(pos)), 0u);
    }
}

TEST(QuicFrameReaderTest, StreamEndingEarlyLeavesTheFrameIncomplete) {
    FrameReader r;
    EXPECT_EQ(r.feed(bytes(std::string("\0\0", 2))), 2u);
    EXPECT_EQ(r.state(), State::prefix);
    // Completes the prefix with the value 10 and brings two payload bytes in the same call, so 10
    // - 2 = 8 are still wanted.
    EXPECT_EQ(r.feed(std::vector<std::uint8_t>{0, 10, '1', '2'}), 4u);
    EXPECT_EQ(r.state(), State::payload);
    EXPECT_EQ(r.payload().size(), 2u);
    EXPECT_EQ(r.next_buffer().size(), 8u);
}

}  // namespace
}  // namespace quandrel::quic
