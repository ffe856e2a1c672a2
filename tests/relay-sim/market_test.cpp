/*
 * Tests the simulated market, the WebSocket framing and the feed's envelope numbering. The long
 * market run takes a snapshot of both sides, applies each depth event to its own copy through
 * apply_event, and judges trades, volume and row counts against that copy. The order matters: the
 * snapshot comes before the first next(), and a volume event is checked against the trade
 * remembered from before it. The framing tests build masked client bytes with client_frame and
 * feed them to the reader. The remaining tests pin start prices, price bands and sequence gaps to
 * exact numbers or ranges.
 */
#include "market.hpp"

#include "envelope.hpp"
#include "feed.hpp"
#include "ws_frame.hpp"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

namespace quandrel::sim {
namespace {

// A client's view of one side: rows by position, as the viewer's book applies depth changes.
using ClientSide = std::map<int, std::tuple<Price, std::int64_t, std::uint8_t>>;

// A row is stored under its position without shifting the others. An insert or update with size 0
// removes the row, as any other operation does; erasing an absent position does nothing.
void apply_event(ClientSide& side, const MarketEvent& e) {
    if ((e.operation == op::insert || e.operation == op::update) && e.size != 0) {
        side[e.position] = {e.price, e.size, e.venue};
    } else {
        side.erase(e.position);
    }
}

// Unused slots are skipped, so the keys may have holes; each key is the row's index in the
// market's array, which lets whole maps be compared.
ClientSide snapshot_of(const Market& m, BookSide s) {
    ClientSide out;
    const SideRows& rows = m.rows(s);
    for (int i = 0; i < max_rows; ++i) {
        const Row& r = rows[static_cast<std::size_t>(i)];
        if (r.used) out[i] = {r.price, r.size, r.venue};
    }
    return out;
}

// Scans all rows because the map is ordered by position, not price. Zero means no price found yet,
// so an empty side returns 0 and a real price must not be 0.
Price best_of(const ClientSide& side, bool highest) {
    Price best = 0;
    for (const auto& [pos, row] : side) {
        const Price p = std::get<0>(row);
        if (best == 0 || (highest ? p > best : p < best)) best = p;
    }
    return best;
}

// A start of 0 makes the final price check use derive_start_price for the symbol.
struct Case {
    const char* symbol;
    std::uint64_t seed;
    Price start;
};

class MarketRun : public ::testing::TestWithParam<Case> {};

// Replays a long run the way a client sees it and checks, after every event, that the client's
// book equals the market's, the book is never crossed, trades print between the best prices,
// and the volume and VWAP follow the trades.
TEST_P(MarketRun, ClientRebuildsTheSameBookAndTheMarketStaysBelievable) {
    const Case c = GetParam();
    Market m(c.symbol, c.seed, c.start);
    ClientSide bids = snapshot_of(m, BookSide::bid);
    ClientSide asks = snapshot_of(m, BookSide::ask);
    ASSERT_GE(bids.size(), static_cast<std::size_t>(min_rows));
    ASSERT_GE(asks.size(), static_cast<std::size_t>(min_rows));

    std::int64_t volume = m.total_volume();
    // The market may already have volume, so turnover starts from its VWAP. For example, 1000
    // shares at 5.00 give 5000; a trade of 100 at 5.11 makes 5511 / 1100 = 5.01.
    double turnover = m.vwap() * static_cast<double>(volume);
    MarketEvent last_trade;
    int trades = 0, gaps_in_time = 0, band_moves = 0;
    std::uint64_t version = m.reference_version();
    std::string last_time;
    for (int i = 0; i < 300'000; ++i) {
        MarketEvent e;
        m.next(e);
        const Price bb = best_of(bids, true), ba = best_of(asks, false);
        switch (e.kind) {
            case EventKind::depth:
                apply_event(e.side == BookSide::bid ? bids : asks, e);
                // Prices are in units of 1/10000 dollar, so the tick grid is enforced from $2.00
                // up and lower prices are exempt.
                EXPECT_EQ(e.price % tick_at(e.price) == 0 || e.price < price_scale * 2, true);
                break;
            case EventKind::trade: {
                ++trades;
                last_trade = e;
                ASSERT_LE(bb, e.price);
                ASSERT_LE(e.price, ba);
                ASSERT_GT(e.size, 0);
                ASSERT_TRUE(is_exchange(e.venue));
                const std::string t(e.time.data(), e.time.size());
                // Times compare as text. Equal times pass, and the empty initial string sorts
                // before any time, so the first trade is not counted as a step back.
                if (t < last_time) ++gaps_in_time;
                last_time = t;
                break;
            }
            case EventKind::rt_volume:
                // The size and price come from the last trade, so each trade needs exactly one
                // volume event before the next trade, or the running sums drift from the market's.
                volume += last_trade.size;
                turnover += to_dollars(last_trade.price) * static_cast<double>(last_trade.size);
                ASSERT_EQ(e.total_volume, static_cast<double>(volume));
                ASSERT_NEAR(e.vwap, turnover / static_cast<double>(volume), 1e-9);
                break;
        }
        const Price nb = best_of(bids, true), na = best_of(asks, false);
        // Strict, so equal best prices fail too, as does an empty ask side, whose best price is 0.
        ASSERT_LT(nb, na) << "crossed after event " << i;
        ASSERT_LE(bids.size(), static_cast<std::size_t>(max_rows));
        ASSERT_LE(asks.size(), static_cast<std::size_t>(max_rows));
        // One row fewer than the minimum required at the start, which leaves room for a single
        // deleted row.
        ASSERT_GE(bids.size(), static_cast<std::size_t>(min_rows - 1));
        ASSERT_GE(asks.size(), static_cast<std::size_t>(min_rows - 1));
        // The band is checked against the reference when the version changes; the count must end
        // above zero, or these checks would never have run.
        if (m.reference_version() != version) {
            version = m.reference_version();
            ++band_moves;
            ASSERT_LT(m.limit_down(), m.reference());
            ASSERT_GT(m.limit_up(), m.reference());
        }
    }
    // Positions, prices, sizes and venues must all match the market's rows after the last event.
    EXPECT_EQ(bids, snapshot_of(m, BookSide::bid));
    EXPECT_EQ(asks, snapshot_of(m, BookSide::ask));
    EXPECT_GT(trades, 10'000);
    EXPECT_EQ(gaps_in_time, 0);
    EXPECT_GT(band_moves, 0);
    // Pulled back toward the start: after a long run the price is still near it.
    const Price start = c.start > 0 ? c.start : derive_start_price(c.symbol);
    // Within a quarter of the start: from 50000 ($5.00) the best bid may end between 37500 and
    // 62500.
    EXPECT_NEAR(static_cast<double>(m.best(BookSide::bid)), static_cast<double>(start), 0.25 * static_cast<double>(start));
}

INSTANTIATE_TEST_SUITE_P(Symbols, MarketRun,
                         ::testing::Values(Case{"ABAT", 1, 0}, Case{"XYZ", 7, 0}, Case{"PENY", 3, 8500},
                                           Case{"EDGE", 5, price_scale}));

TEST(MarketTest, SameSeedAndSymbolGiveTheSameEvents) {
    Market a("ABAT", 42), b("ABAT", 42), c("ABAT", 43);
    int differ = 0;
    for (int i = 0; i < 10'000; ++i) {
        MarketEvent ea, eb, ec;
        a.next(ea);
        b.next(eb);
        c.next(ec);
        // The time, total volume and VWAP are not part of this comparison.
        ASSERT_EQ(std::tie(ea.kind, ea.side, ea.operation, ea.position, ea.price, ea.size, ea.venue),
                  std::tie(eb.kind, eb.side, eb.operation, eb.position, eb.price, eb.size, eb.venue));
        // Counts events where seed 43 departs from seed 42 in kind, price or size; over a tenth
        // must differ, so a seed that is ignored fails.
        differ += std::tie(ea.kind, ea.price, ea.size) != std::tie(ec.kind, ec.price, ec.size);
    }
    EXPECT_GT(differ, 1000);
}

TEST(MarketTest, StartPriceIsASmallCapDerivedFromTheSymbol) {
    for (const char* s : {"ABAT", "A", "QQQQQ", "X.Y"}) {
        const Price p = derive_start_price(s);
        EXPECT_GE(p, 3 * price_scale) << s;
        EXPECT_LE(p, 7 * price_scale) << s;
        // 100 units are one cent, so the start price must be a whole number of cents.
        EXPECT_EQ(p % 100, 0) << s;
    }
}

TEST(MarketTest, BandsAreFivePercentAroundTheReferenceOnTheTickGrid) {
    Market m("ABAT", 1, 50'000);  // $5.00
    EXPECT_EQ(m.reference(), 50'000);
    EXPECT_EQ(m.limit_up(), 52'500);
    EXPECT_EQ(m.limit_down(), 47'500);
    Market cheap("PENY", 1, 8'521);  // $0.8521
    // 8521 * 1.05 = 8947.05 and 8521 * 0.95 = 8094.95, so both limits round to the nearest unit,
    // here one down and one up.
    EXPECT_EQ(cheap.limit_up(), 8'947);
    EXPECT_EQ(cheap.limit_down(), 8'095);
}

TEST(FrameTest, HeaderLengthFollowsThePayloadSize) {
    for (std::size_t n : {0UL, 125UL, 126UL, 65535UL, 65536UL}) {
        Buffer b;
        // Bytes already in the buffer show that the frame is appended after them; the offsets
        // below start at 2 for this reason.
        b.append("xy");
        ws::append_frame(b, ws::Opcode::binary, std::string(n, 'a'));
        // The sizes sit on both sides of each switch: up to 125 the length fits the second byte,
        // 126 announces a 16-bit length and 127 a 64-bit one.
        const std::size_t header = n < 126 ? 2 : n < 65536 ? 4 : 10;
        ASSERT_EQ(b.size(), 2 + header + n) << n;
        EXPECT_EQ(b.data()[2], 0x82);
        EXPECT_EQ(b.data()[3] & 0x7f, n < 126 ? n : n < 65536 ? 126 : 127);
        if (n > 0) {
            EXPECT_EQ(b.data()[2 + header], 'a');
        }
    }
}

// Client frames: masked, possibly fragmented, possibly split across reads.
std::string client_frame(std::uint8_t first, std::string_view payload, bool masked = true) {
    // The first byte carries the final-fragment bit and the opcode, so callers can build fragments
    // and invalid frames.
    std::string f;
    f += static_cast<char>(first);
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
        f += static_cast<char>(mask_bit | payload.size());
    } else {
        f += static_cast<char>(mask_bit | 126);
        // High byte first: 300 becomes 0x01 0x2c. There is no 64-bit form here, so payloads must
        // stay below 65536 bytes.
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xff);
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    if (masked) f.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return f;
}

TEST(FrameTest, ReaderJoinsFragmentsAndInterleavedControlFrames) {
    ws::MessageReader r;
    // A text message in two fragments with a ping between them, then a 300-byte text that needs
    // the 16-bit length.
    const std::string bytes = client_frame(0x01, "{\"action\":") + client_frame(0x89, "abc") +
                              client_frame(0x80, "\"pong\"}") + client_frame(0x81, std::string(300, 'z'));
    ws::Message m;
    std::vector<std::pair<ws::Opcode, std::string>> got;
    for (char c : bytes) {  // one byte at a time: every split point
        r.feed(&c, 1);
        while (r.next(m) == ws::MessageReader::Next::message) got.emplace_back(m.opcode, m.payload);
    }
    ASSERT_EQ(got.size(), 3U);
    // The ping comes out first because it is complete before the text message's last fragment
    // arrives.
    EXPECT_EQ(got[0], std::make_pair(ws::Opcode::ping, std::string("abc")));
    EXPECT_EQ(got[1], std::make_pair(ws::Opcode::text, std::string("{\"action\":\"pong\"}")));
    EXPECT_EQ(got[2], std::make_pair(ws::Opcode::text, std::string(300, 'z')));
}

TEST(FrameTest, ReaderRejectsProtocolErrors) {
    struct Bad {
        const char* name;
        std::string bytes;
        std::uint16_t code;
    };
    // The first bytes select the error: 0xc1 sets a reserved bit, 0x09 is a ping without the final
    // bit, 0x80 continues a message that never began, and 0x83 uses an undefined opcode.
    const Bad cases[] = {
        {"unmasked", client_frame(0x81, "hi", false), ws::close_code::protocol_error},
        {"reserved bit", client_frame(0xc1, "hi"), ws::close_code::protocol_error},
        {"fragmented ping", client_frame(0x09, "hi"), ws::close_code::protocol_error},
        {"lone continuation", client_frame(0x80, "hi"), ws::close_code::protocol_error},
        {"unknown opcode", client_frame(0x83, "hi"), ws::close_code::protocol_error},
        {"too big", client_frame(0x81, std::string(70'000 % 65'536, 'a')) , 0},
    };
    for (const Bad& b : cases) {
        // Code 0 marks the size case: its payload is 70000 % 65536 = 4464 bytes, over the limit of
        // 1000 given here. The other cases get 64 KiB, so size cannot be what rejects them.
        ws::MessageReader r(b.code == 0 ? 1000 : 64 * 1024);
        r.feed(b.bytes.data(), b.bytes.size());
        ws::Message m;
        EXPECT_EQ(r.next(m), ws::MessageReader::Next::error) << b.name;
        EXPECT_EQ(r.error_code(), b.code == 0 ? ws::close_code::too_big : b.code) << b.name;
    }
}

TEST(FeedTest, GapEverySkipsOneNumberAndCountsEnvelopes) {
    FeedOptions o;
    o.gap_every = 3;
    Feed f(o);
    f.subscribe("ABAT");
    Buffer b;
    // Braced initialisers run left to right, so contract_info takes number 1 and snapshot number
    // 2.
    std::vector<std::uint64_t> seqs{f.contract_info(b).seq, f.snapshot(b).seq};
    for (int i = 0; i < 5; ++i) seqs.push_back(f.next(b).seq);
    // The third and sixth envelopes each skip a number, so 3 and 7 are missing; seven envelopes
    // therefore end at 9.
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 4, 5, 6, 8, 9}));
    EXPECT_EQ(f.envelopes(), 7U);
    f.subscribe("XYZ");
    EXPECT_EQ(f.contract_info(b).seq, 10U) << "numbers go on across a symbol switch";
}

}  // namespace
}  // namespace quandrel::sim
