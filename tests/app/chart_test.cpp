/*
 * Checks how chart columns are built, kept and packed, in three layers. The first tests feed book
 * views and prints straight to a ChartHistory and compare the columns it closes, then the ring's
 * wrap and memory. The next decode chart_json with a reader written here (base 64, then varints,
 * then deltas) and compare plain numbers. The last run the depth and trades forwarders as tasks on
 * a thread pool, fed through channels, and read back the shared state's history and the events a
 * recording handle received. Those wait on conditions where they can, because columns are closed
 * by a clock and not by the updates.
 */
#include "chart.hpp"

#include "async/task.hpp"
#include "commands.hpp"
#include "forwarders.hpp"
#include "session_support.hpp"
#include "startup.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <thread>

namespace quandrel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::wait_until;

// For levels and prints whose price is not a number; they must leave neither a cell nor a best
// price behind.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Cell sizes are 32 bits wide while book and print sizes are 64, so this is the value at which
// sums have to stop instead of wrapping round.
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

DepthUpdate row(Side side, std::int32_t position, double price, std::int64_t size,
                std::string venue = "NSDQ", std::uint8_t op = depth_op::insert) {
    // The parameters come in the order a test reads best, so they are reordered here to the field
    // order of DepthUpdate; price and size sit next to each other and would convert silently if
    // swapped.
    return DepthUpdate{std::move(venue), price, size, position, side, op};
}

// ---- chart_json read back, independently of the page: the lists unpacked into plain numbers,
// ticks and best prices relative to base as in { time, flags, best_bid, best_ask (tick - base or
// null), counts, cells: [tick - base, size, ...] }.

std::vector<std::uint8_t> from_base64(const std::string& text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> out;
    // Collects 6 bits per character and gives up 8 at a time. Old bits run off the top of the 32,
    // which is harmless: fewer than 8 are ever pending before a character is added, and the mask
    // keeps just the byte being taken.
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char ch : text) {
        // Padding ends the text. The bits still pending at that point are filler of the encoding
        // and are dropped, which is why nothing is flushed after the loop.
        if (ch == '=') break;
        const auto at = alphabet.find(ch);
        if (at == std::string::npos) throw std::runtime_error("not base64");
        acc = (acc << 6) | static_cast<std::uint32_t>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// Unpacks base-64 text into integers stored in groups of 7 bits, lowest group first, where a set
// top bit means another byte follows. Example: 0xC8 0x01 gives 72 + (1 << 7) = 200. Signed lists
// are zigzag coded on top of that, so 200 reads as 100, and 1 reads as -1.
std::vector<std::int64_t> varints(const json& text, bool is_signed) {
    std::vector<std::int64_t> out;
    const auto bytes = from_base64(text.get<std::string>());
    std::uint64_t v = 0;
    int shift = 0;
    for (const auto b : bytes) {
        v |= std::uint64_t{b & 0x7fu} << shift;
        shift += 7;
        if (b & 0x80) continue;
        // Zigzag undone without a branch: the low bit is the sign, and ~(v & 1) + 1 is all zeros
        // for an even v and all ones for an odd one, so the xor either keeps the halved value or
        // inverts it.
        out.push_back(is_signed ? static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1)) : static_cast<std::int64_t>(v));
        v = 0;
        shift = 0;
    }
    // The shift goes back to 0 after each complete value, so anything else here means that the
    // last byte announced a continuation which never came.
    if (shift != 0) throw std::runtime_error("a varint cut short");
    return out;
}

// Turns the packed lists into plain ones in a copy of the object, so scalars such as symbol, tick
// and t0 pass through unchanged. Times stay as steps between columns, while prices become offsets
// from base. The size checks in here are expectations, so each test that reads a chart through
// this function also verifies that its lists agree in length.
json unpacked(const json& j) {
    const std::int64_t base = j["base"];
    const std::size_t n = j["columns"];
    json out = j;
    out["time"] = varints(j["time"], true);
    out["flags"] = varints(j["flags"], false);
    for (const char* name : {"best_bid", "best_ask"}) {
        json list = json::array();
        // Best prices are steps from the last price present, starting at base; a missing one does
        // not move it. With base 499, asks of 502, none, 502 are stored as 7, 0, 1: the step 3 is
        // zigzagged to 6 and raised by one, and the final step of 0 becomes 1.
        std::int64_t previous = base;
        for (const auto u : varints(j[name], false)) {
            // Zero is reserved for "no best price", which is why real steps are stored one higher
            // and reduced by one below.
            if (u == 0) {
                list.push_back(nullptr);
                continue;
            }
            const auto z = static_cast<std::uint64_t>(u - 1);
            previous += static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
            list.push_back(previous - base);
        }
        out[name] = list;
    }
    out["counts"] = varints(j["counts"], false);
    const auto ticks = varints(j["ticks"], true);
    const auto sizes = varints(j["sizes"], false);
    EXPECT_EQ(ticks.size(), sizes.size());
    EXPECT_EQ(ticks.size(), j["cell_count"].get<std::size_t>());
    EXPECT_EQ(out["time"].size(), n);
    // Five runs per column, in the order bids, asks, sell prints, buy prints, mid prints. The
    // cells themselves carry no column number, so these counts are the only way to split them up.
    EXPECT_EQ(out["counts"].size(), 5 * n);
    json cells = json::array();
    // One running tick for the whole chart, not reset at a new column or run. Offsets 3, 6, 3 in
    // one column and 0, 3, 6 in the next therefore come from the steps 3, 3, -3, -3, 3, 3.
    std::int64_t tick = base;
    // Bounded by both lists, so that a length mismatch is reported by the expectation above and
    // does not become a read past the end.
    for (std::size_t i = 0; i < ticks.size() && i < sizes.size(); ++i) {
        tick += ticks[i];
        cells.push_back(tick - base);
        cells.push_back(sizes[i]);
    }
    out["cells"] = cells;
    return out;
}

// The view the depth forwarder would hand over for `book` at `depth`.
ChartView view_of(const L2Book& book, std::size_t depth) {
    // The number of levels follows from the display depth but is not equal to it, so a test
    // passing 15 still gets up to 50 levels a side.
    const std::size_t levels = chart_levels(depth);
    ChartView v;
    v.symbol = book.symbol();
    fill_chart_view(L2Book::aggregate(book.bids(), levels, true), L2Book::aggregate(book.asks(), levels, false),
                    levels, v);
    v.best_bid = book.best_bid();
    v.best_ask = book.best_ask();
    return v;
}

// Closes one column and returns it alone, checking that close_column hands back just the new
// column and not the history. The fixed default time suits tests that do not look at times.
ChartColumn close(ChartHistory& h, const ChartView& v, std::uint8_t flags = 0, std::int64_t t = 1000) {
    const ChartSnapshot one = h.close_column(v, t, flags);
    EXPECT_EQ(one.size(), 1u);
    return one.column(0);
}

TEST(ChartColumnTest, BookLevelsBecomeCellsInTicks) {
    struct Case {
        std::string name;
        std::vector<DepthUpdate> rows;
        std::vector<ChartCell> bids;
        std::vector<ChartCell> asks;
        std::int32_t best_bid;
        std::int32_t best_ask;
    };
    // Above $1 a tick is 0.01, so 5.00 is tick 500. Off the grid, 5.004 and 4.996 both round to
    // 500 and share a cell of 10 + 5, while 4.994 goes to 499. Best prices come from the book and
    // not from the cells: the bid of size -10 at 5.00 makes no cell, yet 500 remains the best bid.
    // In the saturation case neither ask is too large alone; their sum is.
    const std::vector<Case> cases = {
        {"venues at one price are summed",
         {row(Side::bid, 0, 5.00, 300, "ARCA"), row(Side::bid, 1, 5.00, 200, "NSDQ"), row(Side::ask, 0, 5.01, 100)},
         {{500, 500}}, {{501, 100}}, 500, 501},
        {"gaps in price stay gaps",
         {row(Side::bid, 0, 5.00, 1), row(Side::bid, 1, 4.97, 2), row(Side::ask, 0, 5.03, 3), row(Side::ask, 1, 5.10, 4)},
         {{500, 1}, {497, 2}}, {{503, 3}, {510, 4}}, 500, 503},
        {"a crossed book keeps both sides",
         {row(Side::bid, 0, 5.02, 10), row(Side::ask, 0, 5.00, 20)}, {{502, 10}}, {{500, 20}}, 502, 500},
        {"a locked book has a bid and an ask cell at one tick",
         {row(Side::bid, 0, 5.01, 10), row(Side::ask, 0, 5.01, 20)}, {{501, 10}}, {{501, 20}}, 501, 501},
        {"prices off the grid round to the nearest tick, sharing its cell",
         {row(Side::bid, 0, 5.004, 10), row(Side::bid, 1, 4.996, 5), row(Side::bid, 2, 4.994, 1)},
         {{500, 15}, {499, 1}}, {}, 500, no_tick},
        {"a NaN level makes no cell and a NaN side no best price",
         {row(Side::bid, 0, 5.00, 10), row(Side::bid, 1, nan, 99), row(Side::ask, 0, nan, 7)},
         {{500, 10}}, {}, 500, no_tick},
        {"sizes saturate at 32 bits, also when venues add up",
         {row(Side::bid, 0, 5.00, std::int64_t{u32_max} + 5), row(Side::ask, 0, 5.01, u32_max - 1),
          row(Side::ask, 1, 5.01, 3)},
         {{500, u32_max}}, {{501, u32_max}}, 500, 501},
        {"negative sizes and infinite prices make no cell",
         {row(Side::bid, 0, 5.00, -10), row(Side::bid, 1, 4.99, 10), row(Side::ask, 0, INFINITY, 3)},
         {{499, 10}}, {}, 500, no_tick},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        L2Book book("ABAT");
        for (const auto& u : c.rows) book.apply(u);
        // A fresh history for each case, so no grid, print or earlier column carries over from the
        // case before.
        ChartHistory h;
        const ChartColumn col = close(h, view_of(book, 15));
        EXPECT_EQ(col.bids, c.bids);
        EXPECT_EQ(col.asks, c.asks);
        EXPECT_EQ(col.best_bid, c.best_bid);
        EXPECT_EQ(col.best_ask, c.best_ask);
    }
}

TEST(ChartColumnTest, LevelsPerSideAreTheDisplayDepthFromFiftyToAHundred) {
    L2Book book("ABAT");
    // More levels than the largest number a column takes, so the depth setting limits the cells
    // and not the book. Each level's size tells its position: level i holds 100 + i.
    for (int i = 0; i < 150; ++i) {
        book.apply(row(Side::bid, i, 50.00 - 0.01 * i, 100 + i));
        book.apply(row(Side::ask, i, 50.01 + 0.01 * i, 100 + i));
    }
    // Pairs of display depth and expected cells per side: 15 is raised to 50, 70 is used as it is,
    // and 500 is cut to 100. For 70 the last bid is tick 4931 and the last ask is tick 5070 with
    // size 169.
    for (const auto& [depth, cells] : {std::pair{15, 50}, std::pair{50, 50}, std::pair{70, 70}, std::pair{500, 100}}) {
        SCOPED_TRACE(depth);
        ChartHistory h;
        const ChartColumn col = close(h, view_of(book, depth));
        ASSERT_EQ(col.bids.size(), static_cast<std::size_t>(cells));
        ASSERT_EQ(col.asks.size(), static_cast<std::size_t>(cells));
        // The best levels, best first.
        EXPECT_EQ(col.bids.front(), (ChartCell{5000, 100}));
        EXPECT_EQ(col.bids.back().tick, 5000 - (cells - 1));
        EXPECT_EQ(col.asks.back(), (ChartCell{5001 + (cells - 1), static_cast<std::uint32_t>(100 + cells - 1)}));
    }
}

TEST(ChartColumnTest, PrintsAreSummedByPriceAndSideIntoTheOpenColumnOnly) {
    L2Book book("ABAT");
    book.apply(row(Side::bid, 0, 0.5120, 10));
    book.apply(row(Side::ask, 0, 0.5125, 10));
    ChartHistory h;
    // Prints arrive before any column has been closed, so no grid exists yet. The book under $1 at
    // the first close sets it, and the prints still have to come out in its ticks of 0.0001.
    h.add_print(0.5125, 100, PrintSide::buy);
    h.add_print(0.5125, 50, PrintSide::buy);
    h.add_print(0.5125, 7, PrintSide::mid);  // same price, other side: its own sum
    h.add_print(0.5120, 30, PrintSide::sell);
    // This print and the next, one without a price and one without a size, must not show up: the
    // sell side ends with the 30 shares alone.
    h.add_print(nan, 30, PrintSide::sell);
    h.add_print(0.5120, 0, PrintSide::sell);
    // Two of these together exceed even 64 bits, so the sum must be held at the limit while adding
    // and not only when the cell is written.
    h.add_print(0.5120, std::numeric_limits<std::int64_t>::max(), PrintSide::mid);
    h.add_print(0.5120, std::numeric_limits<std::int64_t>::max(), PrintSide::mid);
    ChartColumn col = close(h, view_of(book, 15));
    EXPECT_EQ(col.bids, (std::vector<ChartCell>{{5120, 10}}));  // below $1: ticks of 0.0001
    EXPECT_EQ(col.prints[0], (std::vector<ChartCell>{{5120, 30}}));
    EXPECT_EQ(col.prints[1], (std::vector<ChartCell>{{5125, 150}}));
    // Prints keep the order in which their prices first traded: 0.5125 came before 0.5120, so no
    // sorting by tick is expected.
    EXPECT_EQ(col.prints[2], (std::vector<ChartCell>{{5125, 7}, {5120, u32_max}}));
    EXPECT_DOUBLE_EQ(h.snapshot().scale.tick_size(), 0.0001);

    col = close(h, view_of(book, 15));
    for (const auto& side : col.prints) EXPECT_TRUE(side.empty()) << "prints belong to one column";

    // A hundred different prices on one side, from 0.5000 to 0.5099, to exceed the limit on print
    // cells per side. The first price seen must still be in front afterwards, so later ones may
    // not push it out.
    for (int i = 0; i < 100; ++i) h.add_print(0.5000 + 0.0001 * i, 1, PrintSide::buy);
    col = close(h, view_of(book, 15));
    EXPECT_EQ(col.prints[1].size(), chart_max_prints);
    EXPECT_EQ(col.prints[1].front(), (ChartCell{5000, 1}));
}

TEST(ChartColumnTest, NoDataBreaksAndANewSymbol) {
    L2Book book("ABAT");
    book.apply(row(Side::bid, 0, 5.00, 10));
    ChartHistory h;
    h.add_print(5.00, 10, PrintSide::sell);
    // The first column has nothing to break from.
    EXPECT_EQ(close(h, view_of(book, 15), chart_flag::break_before).flags, 0);
    // The view still holds the bid at 5.00. The flag alone has to empty the column, because a book
    // left over from before a disconnect must not be drawn as current.
    const ChartColumn down = close(h, view_of(book, 15), chart_flag::no_data);
    EXPECT_EQ(down.flags, chart_flag::no_data);
    EXPECT_TRUE(down.bids.empty());
    EXPECT_EQ(down.best_bid, no_tick);
    EXPECT_EQ(close(h, view_of(book, 15), chart_flag::break_before).flags, chart_flag::break_before);
    EXPECT_EQ(h.size(), 3u);

    // A new symbol starts the history over: the three old columns go, and the break asked for
    // below is not kept because nothing precedes the column. At 0.75 the grid also changes, from
    // 0.01 to 0.0001, so old and new ticks could not share one chart.
    L2Book other("XYZ");
    other.apply(row(Side::ask, 0, 0.75, 10));
    h.add_print(5.00, 10, PrintSide::sell);  // cannot be told apart from the old symbol's: dropped
    const ChartColumn first = close(h, view_of(other, 15), chart_flag::break_before);
    EXPECT_EQ(first.flags, 0);
    EXPECT_TRUE(first.prints[0].empty());
    const ChartSnapshot s = h.snapshot();
    EXPECT_EQ(s.size(), 1u);
    EXPECT_EQ(s.symbol, "XYZ");
    EXPECT_DOUBLE_EQ(s.scale.tick_size(), 0.0001) << "a new symbol gets its own grid";
}

TEST(ChartRingTest, KeepsTheLastColumnsAcrossTheWrapInBoundedMemory) {
    ChartHistory h;
    // Columns of varying size, each recognisable by its time and its cells.
    const auto view_for = [](std::size_t i) {
        ChartView v;
        v.symbol = "ABAT";
        v.best_bid = 5.00;
        v.best_ask = 5.01;
        // Between 0 and 36 bids, so the columns' cell runs start at ever different offsets and
        // cross the end of the storage in different ways. Column 0 has no bids, which keeps its
        // size of 0 from ever being a level.
        const std::size_t n = i % 37;
        for (std::size_t k = 0; k < n; ++k) {
            v.bids.push_back(ChartLevel{5.00 - 0.01 * static_cast<double>(k), static_cast<std::int64_t>(i)});
        }
        // One more than the index, so that column 0 does not get an ask of size zero.
        v.asks.push_back(ChartLevel{5.01, static_cast<std::int64_t>(i + 1)});
        return v;
    };
    // Enough columns to go round the ring twice and then some, so the columns left have all
    // overwritten older ones.
    const std::size_t total = chart_capacity * 2 + 1234;
    std::size_t memory_after_one_round = 0;
    for (std::size_t i = 0; i < total; ++i) {
        // Added before the close, so the print belongs to column i itself. The different period of
        // 53 mixes columns with and without a print among the varying bid counts.
        if (i % 53 == 0) h.add_print(5.01, 1, PrintSide::buy);
        (void)h.close_column(view_for(i), static_cast<std::int64_t>(i) * 100, 0);
        // Measured after one full round plus one cycle of the 37 bid counts. From there on each
        // new column replaces an old one, so the memory at the end has to be exactly the same.
        if (i + 1 == chart_capacity + 37) memory_after_one_round = h.memory_bytes();
        ASSERT_LE(h.size(), chart_capacity);
    }
    EXPECT_EQ(h.size(), chart_capacity);
    EXPECT_EQ(h.memory_bytes(), memory_after_one_round) << "a steady ring does not grow";

    const ChartSnapshot s = h.snapshot();
    ASSERT_EQ(s.size(), chart_capacity);
    // Both ends, the neighbour of the oldest and the middle. Index 0 is the oldest column kept, so
    // j maps to the column closed as number total - chart_capacity + j, and the last j to total -
    // 1.
    for (std::size_t j : {std::size_t{0}, std::size_t{1}, chart_capacity / 2, chart_capacity - 1}) {
        SCOPED_TRACE(j);
        const std::size_t i = total - chart_capacity + j;
        const ChartColumn c = s.column(j);
        EXPECT_EQ(c.time_ms, static_cast<std::int64_t>(i) * 100);
        ASSERT_EQ(c.bids.size(), i % 37);
        for (const auto& cell : c.bids) EXPECT_EQ(cell.size, i);
        EXPECT_EQ(c.asks, (std::vector<ChartCell>{{501, static_cast<std::uint32_t>(i + 1)}}));
        EXPECT_EQ(c.prints[1].size(), i % 53 == 0 ? 1u : 0u);
    }
}

// chart_json read back gives the snapshot it came from: times, flags, best prices with gaps,
// each column's runs, relative to the newest best bid.
TEST(ChartJsonTest, EncodesColumnsRelativeToTheNewestBestBid) {
    ChartHistory h;
    ChartView v;
    v.symbol = "ABAT";
    // No bid at first, so base cannot come from the first column. It has to be taken from the
    // newest one, where the best bid is 4.99, tick 499.
    v.best_ask = 5.02;
    v.asks = {{5.02, 10}, {5.05, 20}};
    h.add_print(5.02, 3, PrintSide::buy);
    (void)h.close_column(v, 1'000'000, 0);
    (void)h.close_column(v, 1'000'100, chart_flag::no_data);
    // The asks stay in the view, so the third column repeats them beside the new bid. With the
    // no-data column empty, that makes 3 + 0 + 3 = 6 cells.
    v.best_bid = 4.99;
    v.bids = {{4.99, 7}};
    (void)h.close_column(v, 1'000'300, chart_flag::break_before);
    const ChartSnapshot s = h.snapshot();
    const std::string text = chart_json(s);
    // The page's decoder is checked against this very text (chart_data.test.mjs).
    EXPECT_EQ(text,
              R"({"symbol":"ABAT","tick":0.01,"base":499,"t0":1000000,"columns":3,"cell_count":6,)"
              R"("time":"AMgBkAM=","flags":"AAIB","best_bid":"AAAB","best_ask":"BwAB",)"
              R"("counts":"AAIAAQAAAAAAAAECAAAA","ticks":"BgYFBQYG","sizes":"ChQDBwoU"})");
    const json j = unpacked(json::parse(text));
    EXPECT_EQ(j["symbol"], "ABAT");
    EXPECT_DOUBLE_EQ(j["tick"].get<double>(), 0.01);
    EXPECT_EQ(j["base"], 499);
    EXPECT_EQ(j["t0"], 1'000'000);
    // Each time is the step from the column before: 1000000, 1000100 and 1000300 give 0, 100 and
    // 200, not 300.
    EXPECT_EQ(j["time"], json::parse("[0,100,200]"));
    EXPECT_EQ(j["flags"], json::parse("[0,2,1]"));
    EXPECT_EQ(j["best_bid"], json::parse("[null,null,0]"));
    EXPECT_EQ(j["best_ask"], json::parse("[3,null,3]"));
    EXPECT_EQ(j["counts"], json::parse("[0,2,0,1,0, 0,0,0,0,0, 1,2,0,0,0]"));
    // Pairs of offset and size. The first column has asks 502 and 505 and the print at 502, so 3,
    // 6, 3 from base 499; the third has the bid at 0 and then the two asks.
    EXPECT_EQ(j["cells"], json::parse("[3,10,6,20,3,3, 0,7,3,10,6,20]"));

    // With no columns there is no symbol or grid to report, but base must still be a number and
    // the lists must be present, or a reader like the one above would fail on them.
    const json empty = unpacked(json::parse(chart_json(ChartHistory().snapshot())));
    EXPECT_TRUE(empty["symbol"].is_null());
    EXPECT_TRUE(empty["tick"].is_null());
    EXPECT_EQ(empty["columns"], 0);
    EXPECT_EQ(empty["time"], json::array());
    EXPECT_EQ(empty["cells"], json::array());
}

// The extremes of every list survive the packing: the widest ticks and sizes, times that step
// back, and the base-64 tails of one and two bytes.
TEST(ChartJsonTest, PacksExtremeValuesExactly) {
    // Filled by hand and not through a history, so that ticks and times no book would produce
    // reach the encoder.
    ChartSnapshot s;
    s.symbol = "X";
    s.scale = ChartScale{100};
    // One above no_tick, since no_tick itself means that there is no price and reads back as null.
    const std::int32_t lo = no_tick + 1;
    const std::int32_t hi = std::numeric_limits<std::int32_t>::max();
    const auto column = [&](std::int64_t t, std::int32_t bb, std::int32_t ba, std::vector<ChartCell> bids) {
        ChartSnapshot::Header h;
        h.time_ms = t;
        // Taken before the cells are appended, because it is the index where this column's run
        // begins in the shared cell list.
        h.first = s.cells.size();
        h.best_bid = bb;
        h.best_ask = ba;
        h.counts[0] = static_cast<std::uint16_t>(bids.size());
        h.flags = 3;
        s.cells.insert(s.cells.end(), bids.begin(), bids.end());
        s.headers.push_back(h);
    };
    column(1'767'400'000'000, lo, hi, {{hi, u32_max}, {lo, 1}, {0, 0}});
    column(1'767'399'999'000, hi, no_tick, {{lo, u32_max}});
    column(1'767'400'000'100, 0, lo, {});
    const json j = unpacked(json::parse(chart_json(s)));
    const std::int64_t base = j["base"];
    // The newest column's best bid is tick 0, so the offsets checked below are the absolute ticks
    // and can be compared with lo and hi directly.
    EXPECT_EQ(base, 0);
    EXPECT_EQ(j["time"], json::parse("[0,-1000,1100]"));
    EXPECT_EQ(j["best_bid"], (json{lo, hi, 0}));
    EXPECT_EQ(j["best_ask"], (json{hi, nullptr, lo}));
    EXPECT_EQ(j["cells"], (json{hi, u32_max, lo, 1, 0, 0, lo, u32_max}));
    EXPECT_EQ(j["flags"], json::parse("[3,3,3]"));
}

// The depth and trades forwarders against a fresh state, fed through real channels.
class ChartForwardingTest : public ::testing::Test {
protected:
    // The feed is set live from the start, because a column closed while it is down carries no
    // data. The stop signal stays false throughout; the tasks are ended by the destructor.
    ChartForwardingTest() {
        auto signal = async::make_watch(false);
        stop_tx_ = std::move(signal.first);
        stop_ = std::move(signal.second);
        set_feed(FeedState::live);
    }
    // Cancels and then waits for each task, because they use the fixture's handle and state, which
    // are destroyed right after this body. Joining is a coroutine, so it is run on the pool while
    // the test's thread blocks on the future; that thread is not one of the pool's, so the wait
    // cannot starve it.
    ~ChartForwardingTest() override {
        for (auto& t : tasks_) {
            t.cancel();
            boost::asio::co_spawn(pool_, [&t]() -> boost::asio::awaitable<void> { co_await t.join(); },
                                  boost::asio::use_future)
                .get();
        }
    }
    // Replaces the whole payload under its lock and returns only once that is done, so a column
    // tick that begins after the call finds the new state.
    void set_feed(FeedState s) {
        boost::asio::co_spawn(pool_, [this, s]() -> boost::asio::awaitable<void> {
            auto slot = co_await state_->feed_health.lock();
            FeedHealthPayload p;
            p.state = s;
            *slot = p;
        }, boost::asio::use_future).get();
    }
    // Runs a page command through the real dispatcher and returns its parsed answer. A failed
    // command is reported and gives a null value, so the caller's own checks still run.
    json command(const std::string& name, const std::string& args = "{}") {
        auto r = test::call_command(pool_, dispatcher_, handle_, state_, name, args);
        EXPECT_TRUE(r.ok()) << name;
        return r ? json::parse(r.value()) : json();
    }
    // Needs start_depth first, which creates the sender. The channel there has room for 1000
    // updates, so a full one is treated as a failure and not waited for.
    void send(DepthUpdate u) { ASSERT_TRUE(depth_tx_->try_send(u)); }
    void start_depth() {
        auto ch = async::make_channel<DepthUpdate>(1000);
        depth_tx_.emplace(std::move(ch.first));
        tasks_.push_back(async::spawn(pool_.get_executor(),
                                      ws_depth_background(handle_, state_, std::move(ch.second), stop_)));
    }
    // Each event holds a chart of a single column, so its offsets are relative to that column's
    // own best bid and not to a common base.
    std::vector<json> columns() const {
        std::vector<json> out;
        for (const auto& e : handle_.named(events::chart_column)) out.push_back(unpacked(json::parse(e.payload_json)));
        return out;
    }

    // Declared first and so destroyed last: the handle takes its executor from the pool, and the
    // tasks run on it.
    boost::asio::thread_pool pool_{2};
    test::TimedHandle handle_{pool_.get_executor()};
    Dispatcher dispatcher_{page_commands()};
    std::shared_ptr<AppState> state_ =
        make_app_state(AppSettings::merge({}, config::Args::defaults()), config::Args::defaults());
    async::WatchSender<bool> stop_tx_;
    async::WatchReceiver<bool> stop_;
    std::optional<async::Sender<DepthUpdate>> depth_tx_;
    std::vector<async::TaskHandle> tasks_;
};

TEST_F(ChartForwardingTest, AQuietBookGivesAColumnEveryTickAndEventsOnlyWhileShown) {
    start_depth();
    send(row(Side::bid, 0, 5.00, 100));
    // Hidden: the history fills, nothing is sent.
    ASSERT_TRUE(wait_until([&] { return state_->chart.size() >= 5; }));
    EXPECT_EQ(handle_.count(events::chart_column), 0u);
    EXPECT_EQ(handle_.count(events::depth_update), 1u) << "the book is still";

    command("set_chart", R"({"on":true})");
    // Taken after the command, so a few shown columns may already be counted; the later check
    // against the history is a lower bound that allows for columns closed in between.
    const std::size_t before = state_->chart.size();
    ASSERT_TRUE(wait_until([&] { return handle_.count(events::chart_column) >= 6; }));
    command("set_chart", R"({"on":false})");
    std::this_thread::sleep_for(50ms);  // a tick that read the flag before the command
    const std::size_t sent = handle_.count(events::chart_column);
    const std::size_t hidden_at = state_->chart.size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(handle_.count(events::chart_column), sent) << "hidden again: no events";
    // About three ticks fit into 300 ms; asking for two leaves room for one that comes late.
    EXPECT_GE(state_->chart.size(), hidden_at + 2) << "but columns still";

    const auto sent_columns = columns();
    std::int64_t previous = 0;
    for (const auto& c : sent_columns) {
        ASSERT_EQ(c["time"].size(), 1u);
        EXPECT_EQ(c["counts"], json::parse("[1,0,0,0,0]")) << "each column repeats the still book";
        // The only level is the best bid, which is the column's base, hence offset 0.
        EXPECT_EQ(c["cells"], json::parse("[0,100]"));
        const std::int64_t t = c["t0"];
        // One column per 100 ms tick (the grid skips a tick on a stalled machine, never doubles).
        if (previous != 0) {
            // Ticks are 100 ms apart, but a late one shortens the gap to the next: 40 ms late
            // leaves 60. Two columns from the same tick would be far closer.
            EXPECT_GE(t - previous, 60) << "at most one column a tick";
        }
        previous = t;
    }

    // History kept across the toggle: everything since the start, the shown columns among it.
    const json history = unpacked(command("get_chart_history"));
    ASSERT_GE(history["time"].size(), before + sent);
    const std::int64_t t0 = history["t0"];
    EXPECT_LT(t0, sent_columns.front()["t0"].get<std::int64_t>());
    EXPECT_EQ(history["symbol"], "");  // the fixture's book has no symbol
}

TEST_F(ChartForwardingTest, ADisconnectGivesNoDataColumnsAndTheReconnectionABreak) {
    command("set_chart", R"({"on":true})");
    start_depth();
    send(row(Side::bid, 0, 5.00, 100));
    ASSERT_TRUE(wait_until([&] { return handle_.count(events::chart_column) >= 3; }));
    set_feed(FeedState::down);
    // Read after the feed went down, so that columns sent while it was live do not count towards
    // the four awaited.
    const std::size_t at_down = handle_.count(events::chart_column);
    ASSERT_TRUE(wait_until([&] { return handle_.count(events::chart_column) >= at_down + 4; }))
        << "columns go on while the feed is down";
    // The feed client's new connection: the book is cleared and filled again.
    send(row(Side::bid, 0, 0, 0, "", depth_op::clear_book));
    send(row(Side::bid, 0, 5.02, 40));
    // Live again only once both are applied, so no tick sees the cleared book live.
    ASSERT_TRUE(wait_until([&] { return test::book_update_count(pool_, state_) == 2; }));
    set_feed(FeedState::live);
    ASSERT_TRUE(wait_until([&] {
        const auto c = columns();
        // Offset 0 again although the price moved to 5.02, because base moves with the best bid;
        // the size 40 is what tells the new book from the old one's 100.
        return !c.empty() && c.back()["cells"] == json::parse("[0,40]");
    }));
    // Leaves time for a couple more live columns, so that a break repeated on each of them would
    // be caught by the count below.
    std::this_thread::sleep_for(250ms);

    const auto all = columns();
    std::size_t breaks = 0;
    bool seen_down = false;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const int flags = all[i]["flags"][0];
        if (flags & chart_flag::no_data) {
            seen_down = true;
            EXPECT_EQ(all[i]["cells"], json::array());
        }
        if (flags & chart_flag::break_before) {
            ++breaks;
            EXPECT_TRUE(seen_down);
            EXPECT_EQ(all[i]["cells"], json::parse("[0,40]")) << "the break opens the new connection's book";
        }
    }
    EXPECT_TRUE(seen_down);
    EXPECT_EQ(breaks, 1u);
    // The history tells the same.
    const json history = unpacked(command("get_chart_history"));
    const auto& flags = history["flags"];
    // Compares with the bare value 1, so the break has to stand alone, without the no-data bit of
    // value 2 in the same column.
    EXPECT_EQ(std::count(flags.begin(), flags.end(), json(1)), 1);
}

TEST_F(ChartForwardingTest, TradesLandOnTheSideTheyTookInTheTicksColumn) {
    start_depth();
    send(row(Side::bid, 0, 5.00, 100));
    send(row(Side::ask, 0, 5.02, 100));
    // The quotes have to be in the book before the trades task starts, since the updates carry no
    // side and it must be found from the bid at 5.00 and the ask at 5.02.
    ASSERT_TRUE(wait_until([&] { return handle_.count(events::depth_update) >= 1; }));
    auto trades = async::make_channel<TradeUpdate>(100);
    // In order: at the ask, above it, at the bid and between the two, which makes buy, buy, sell
    // and mid.
    for (const auto& [price, size] : {std::pair{5.02, 10}, std::pair{5.03, 5}, std::pair{5.00, 7}, std::pair{5.01, 1}}) {
        TradeUpdate t{"10:00:00", price, size, "NSDQ"};
        ASSERT_TRUE(trades.first.try_send(t));
    }
    tasks_.push_back(async::spawn(pool_.get_executor(),
                                  ws_trades_background(handle_, state_, std::move(trades.second), stop_)));
    ASSERT_TRUE(wait_until([&] { return handle_.count(events::trade_update) == 4; }));
    // Prints sit in the open column, which reaches the history only when it closes, so one more
    // column is awaited after the last trade.
    const std::size_t after = state_->chart.size();
    ASSERT_TRUE(wait_until([&] { return state_->chart.size() > after; }));
    const ChartSnapshot s = state_->chart.snapshot();
    // A tick may fall between two trades and spread them over columns, so the prints are gathered
    // from the whole history, one list per side in order of arrival.
    std::vector<ChartCell> prints[3];
    for (std::size_t i = 0; i < s.size(); ++i) {
        const ChartColumn c = s.column(i);
        for (int side = 0; side < 3; ++side) prints[side].insert(prints[side].end(), c.prints[side].begin(), c.prints[side].end());
    }
    EXPECT_EQ(prints[0], (std::vector<ChartCell>{{500, 7}}));
    EXPECT_EQ(prints[1], (std::vector<ChartCell>{{502, 10}, {503, 5}}));
    EXPECT_EQ(prints[2], (std::vector<ChartCell>{{501, 1}}));
}

}  // namespace
}  // namespace quandrel::app
