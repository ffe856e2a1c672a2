/*
 * Checks an order book that stores rows by position on a bid and an ask side, and the price
 * ladders built from those rows. Small helpers build updates, which the tests apply before they
 * read back rows, counters, best prices and aggregated levels. Fixed tables cover rounding,
 * removal, the row bound, clearing, saturation and non-finite prices. The last part applies one
 * random stream of changes both to the book and to a simple model made of hash maps, and compares
 * the two at intervals.
 */
#include "book.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using quandrel::AggregatedLevel;
using quandrel::AggregateScratch;
using quandrel::DepthUpdate;
using quandrel::L2Book;
using quandrel::L2Entry;
using quandrel::price_key;
using quandrel::Side;
namespace depth_op = quandrel::depth_op;

// NaN is not equal to itself, so results that hold it are checked with std::isnan and not with
// EXPECT_EQ on the price or the level.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The value at which price keys and level totals stop instead of overflowing; kMin is the same at
// the other end.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The general builder behind bid() and ask(). Tests call it directly when both the side and the
// operation matter, as in the removal cases.
DepthUpdate change(Side side, std::uint8_t op, std::int32_t position, std::string exchange,
                   double price, std::int64_t size) {
    DepthUpdate u;
    u.side = side;
    u.operation = op;
    u.position = position;
    u.exchange = std::move(exchange);
    u.price = price;
    u.size = size;
    return u;
}

// Inserts unless another operation is given. A call with size 0 removes the row whatever the
// operation, so a stored row needs a size other than 0.
DepthUpdate bid(std::int32_t position, std::string exchange, double price, std::int64_t size,
                std::uint8_t op = depth_op::insert) {
    return change(Side::bid, op, position, std::move(exchange), price, size);
}

DepthUpdate ask(std::int32_t position, std::string exchange, double price, std::int64_t size,
                std::uint8_t op = depth_op::insert) {
    return change(Side::ask, op, position, std::move(exchange), price, size);
}

// Sets only the operation. Side, position and the rest keep their defaults, since a clear applies
// to both sides.
DepthUpdate clear_book() {
    DepthUpdate u;
    u.operation = depth_op::clear_book;
    return u;
}

using Venues = std::vector<std::pair<std::string, std::int64_t>>;

// The venues must be listed in the expected order, largest size first, because levels are compared
// as a whole and the vector's order counts.
AggregatedLevel level(double price, std::int64_t total, Venues venues) {
    return AggregatedLevel{price, total, std::move(venues)};
}

// ---------------------------------------------------------------------------------------------
// price_key

TEST(BookTest, PriceKeyRoundsHalvesAwayFromZeroAndSaturates) {
    // The key is the price times 10000, rounded to an integer: 10.00004 gives 100000.4 and so
    // 100000, while 10.0001 gives 100001. NaN has key 0. Out-of-range values must be caught before
    // the conversion, because casting a double that does not fit into an int64 is undefined in
    // C++.
    struct Case {
        double price;
        std::int64_t want;
    };
    const Case cases[] = {
        {10.0, 100000},
        {10.00004, 100000},
        {10.00001, 100000},
        {10.0001, 100001},
        {0.00005, 1},  // exactly half after scaling: away from zero
        {-0.00005, -1},
        {0.000049, 0},
        {-0.000049, 0},
        {0.0, 0},
        {-0.0, 0},
        {2.5e-5, 0},  // 0.25
        {7.5e-5, 1},  // 0.75
        {-7.5e-5, -1},
        {kNaN, 0},
        {kInf, kMax},
        {-kInf, kMin},
        {1e300, kMax},
        {-1e300, kMin},
        {9.2233720368547758e14, kMax},  // × 10000 = 2^63: just out of range
        {-9.2233720368547758e14, kMin},  // × 10000 = -2^63: fits exactly
        {4.5035996273704960e11, 4503599627370496},  // 2^52 after scaling: already an integer
    };
    for (const auto& c : cases) {
        EXPECT_EQ(price_key(c.price), c.want) << c.price;
    }
}

// ---------------------------------------------------------------------------------------------
// apply

TEST(BookTest, StartsEmptyWithItsSymbol) {
    // Declared const, so the accessors used here must stay callable on a const book.
    const L2Book book("AAPL");
    EXPECT_EQ(book.symbol(), "AAPL");
    EXPECT_EQ(book.update_count(), 0U);
    EXPECT_TRUE(book.bids().empty());
    EXPECT_TRUE(book.asks().empty());
    // An empty side has no best price at all. This differs from a side holding only NaN prices,
    // whose best price is present but NaN.
    EXPECT_EQ(book.best_bid(), std::nullopt);
    EXPECT_EQ(book.best_ask(), std::nullopt);
    EXPECT_TRUE(L2Book::aggregate(book.bids(), 10, true).empty());
    EXPECT_TRUE(L2Book::aggregate(book.asks(), 10, false).empty());
}

TEST(BookTest, InsertAndUpdateBothStoreTheRowAndEveryChangeCounts) {
    struct Case {
        const char* name;
        std::uint8_t first_op;
        std::uint8_t second_op;
    };
    const Case cases[] = {
        {"insert then insert", depth_op::insert, depth_op::insert},
        {"update creates, update replaces", depth_op::update, depth_op::update},
        {"insert then update", depth_op::insert, depth_op::update},
        {"update then insert", depth_op::update, depth_op::insert},
    };
    // Position 3 is written twice in each case. The second write replaces the venue, price and
    // size, whichever of the two operations it uses, so the side still has one row while the
    // counter reaches 2.
    for (const auto& c : cases) {
        L2Book book("X");
        book.apply(bid(3, "ARCA", 10.0, 100, c.first_op));
        ASSERT_EQ(book.bids().find(3), (L2Entry{"ARCA", 10.0, 100})) << c.name;
        book.apply(bid(3, "NSDQ", 10.5, 200, c.second_op));
        EXPECT_EQ(book.bids().find(3), (L2Entry{"NSDQ", 10.5, 200})) << c.name;
        EXPECT_EQ(book.bids().size(), 1U) << c.name;
        EXPECT_TRUE(book.asks().empty()) << c.name;
        EXPECT_EQ(book.update_count(), 2U) << c.name;
    }
}

TEST(BookTest, DeleteAndSizeZeroRemoveTheRowAndCountEvenWhenNothingIsThere) {
    struct Case {
        const char* name;
        std::uint8_t op;
        std::int64_t size;
    };
    const Case cases[] = {
        {"delete", depth_op::remove, 100},
        {"insert with size 0", depth_op::insert, 0},
        {"update with size 0", depth_op::update, 0},
        {"unknown operation", 9, 100},
    };
    // An operation value the book does not know, 9 here, acts as a removal even though its size is
    // 100. The neighbour at position 8 must keep its place, so a removal does not close the gap.
    for (const auto& c : cases) {
        L2Book book("X");
        book.apply(ask(7, "ARCA", 10.0, 100));
        book.apply(ask(8, "BATS", 10.1, 100));
        book.apply(change(Side::ask, c.op, 7, "ARCA", 10.0, c.size));
        EXPECT_EQ(book.asks().find(7), std::nullopt) << c.name;
        EXPECT_EQ(book.asks().find(8), (L2Entry{"BATS", 10.1, 100})) << c.name;
        // Two inserts and one removal. The repeated removal below finds nothing and still brings
        // the count to 4.
        EXPECT_EQ(book.update_count(), 3U) << c.name;
        // Again, now that the position is empty: nothing to remove, still counted.
        book.apply(change(Side::ask, c.op, 7, "ARCA", 10.0, c.size));
        EXPECT_EQ(book.asks().size(), 1U) << c.name;
        EXPECT_EQ(book.update_count(), 4U) << c.name;
    }
}

TEST(BookTest, ChangesNeverMoveOtherRows) {
    L2Book book("X");
    // Fills positions 0 to 4 with prices 10, 9, 8, 7 and 6.
    for (std::int32_t p = 0; p < 5; ++p) book.apply(bid(p, "V" + std::to_string(p), 10.0 - p, 100));
    // Leaves a hole at position 2; rows 3 and 4 do not slide down into it.
    book.apply(bid(2, "", 0.0, 0, depth_op::remove));
    // A price of 20 makes this the best bid, yet it stays at position 1. A position is only the
    // key of a row, not its rank by price.
    book.apply(bid(1, "NEW", 20.0, 5, depth_op::insert));
    EXPECT_EQ(book.bids().find(0), (L2Entry{"V0", 10.0, 100}));
    EXPECT_EQ(book.bids().find(1), (L2Entry{"NEW", 20.0, 5}));
    EXPECT_EQ(book.bids().find(2), std::nullopt);
    EXPECT_EQ(book.bids().find(3), (L2Entry{"V3", 7.0, 100}));
    EXPECT_EQ(book.bids().find(4), (L2Entry{"V4", 6.0, 100}));
}

TEST(BookTest, ASnapshotNamingFewerPositionsLeavesTheOtherRows) {
    L2Book book("X");
    for (std::int32_t p = 0; p < 4; ++p) book.apply(bid(p, "OLD", 10.0 - p, 100));
    // A second snapshot arrives as inserts for positions 0 and 1 only.
    book.apply(bid(0, "NEW", 11.0, 300));
    book.apply(bid(1, "NEW", 10.5, 200));
    // Positions 0 and 1 were replaced and 2 and 3 kept their old rows. A sender that wants old
    // rows gone has to remove them or clear the book.
    EXPECT_EQ(book.bids().size(), 4U);
    EXPECT_EQ(book.bids().find(3), (L2Entry{"OLD", 7.0, 100}));
    EXPECT_EQ(book.best_bid(), 11.0);
}

TEST(BookTest, AnyThirtyTwoBitPositionWorks) {
    // Takes neighbours on both sides of 64 and of 1024, where the table part of a side ends, then
    // far, negative and extreme values, which go to the hash map.
    const std::int32_t positions[] = {0,     1,     63,    64,    1023,      1024,     4096,
                                      65535, -1,    -1024, 1 << 20, std::numeric_limits<std::int32_t>::max(),
                                      std::numeric_limits<std::int32_t>::min()};
    L2Book book("X");
    for (std::int32_t p : positions) {
        // The mask gives 0 to 255 for negative positions as well, so prices lie between 10.00 and
        // 12.55. The same expression is evaluated again for the check below and gives the same
        // double.
        book.apply(ask(p, "P" + std::to_string(p), 10.0 + (p & 0xFF) * 0.01, 100));
    }
    ASSERT_EQ(book.asks().size(), std::size(positions));
    for (std::int32_t p : positions) {
        EXPECT_EQ(book.asks().find(p), (L2Entry{"P" + std::to_string(p), 10.0 + (p & 0xFF) * 0.01, 100}))
            << p;
    }
    // These positions lie beside filled ones or mirror them in sign, so a lookup that mixed up
    // keys would find a row here.
    EXPECT_EQ(book.asks().find(2), std::nullopt);
    EXPECT_EQ(book.asks().find(-2), std::nullopt);
    EXPECT_EQ(book.asks().find(1025), std::nullopt);
    for (std::int32_t p : positions) book.apply(ask(p, "", 0.0, 0, depth_op::remove));
    EXPECT_TRUE(book.asks().empty());
    EXPECT_EQ(book.best_ask(), std::nullopt);
    // Thirteen inserts and thirteen removals, 26 changes.
    EXPECT_EQ(book.update_count(), 2 * std::size(positions));
}

// A side holds at most the row bound: a new position beyond it is refused and counted (not a
// change), while rows already there still update and delete, a freed place takes a new row,
// and a clear lets the side fill again.
TEST(BookTest, ASideHoldsAtMostTheRowBound) {
    // Must equal the limit built into the book. If that limit changes, this number has to follow,
    // and so do the positions chosen below.
    constexpr std::int32_t bound = 10000;
    L2Book book("X");
    // Table positions first, then far positions, both signs.
    for (std::int32_t i = 0; i < bound; ++i) {
        // Positions 0 to 999 are used directly. After that an even i gives a large positive
        // position and an odd i a negative one: 1000 becomes 1001000 and 1001 becomes -1001. No
        // position repeats, so the side ends with exactly the bound.
        const std::int32_t p = i < 1000 ? i : (i % 2 == 0 ? 1'000'000 + i : -i);
        book.apply(bid(p, "V", 10.0, 1));
    }
    ASSERT_EQ(book.bids().size(), static_cast<std::size_t>(bound));
    ASSERT_EQ(book.refused_rows(), 0U);
    // Kept to show that refused rows do not add to the update count.
    const std::uint64_t updates = book.update_count();

    // Three new far positions on a full side. The third, 1020001, is also unused, as the fill
    // above went no higher than 1009998.
    for (const std::int32_t p : {5'000'000, -5'000'000, 1'000'000 + 20001}) book.apply(bid(p, "NEW", 11.0, 1));
    EXPECT_EQ(book.bids().size(), static_cast<std::size_t>(bound));
    EXPECT_EQ(book.refused_rows(), 3U);
    EXPECT_EQ(book.update_count(), updates);
    EXPECT_EQ(book.bids().find(5'000'000), std::nullopt);
    // The table's own positions (below 1024) always have their place, so they never count as
    // refused: a side holds at most the bound plus those.
    book.apply(bid(1001, "TBL", 11.0, 1));
    EXPECT_EQ(book.bids().find(1001), (L2Entry{"TBL", 11.0, 1}));
    // Takes the extra table row out again, so the side is back at exactly the bound for the checks
    // that follow.
    book.apply(bid(1001, "", 0.0, 0, depth_op::remove));

    // This row was stored at i = 2000. A full side refuses only new positions, so replacing an
    // existing row works.
    book.apply(bid(1'000'000 + 2000, "UPD", 12.0, 7, depth_op::update));  // an existing far row
    EXPECT_EQ(book.bids().find(1'000'000 + 2000), (L2Entry{"UPD", 12.0, 7}));
    book.apply(ask(5'000'000, "ASK", 13.0, 1));  // the other side has room
    EXPECT_EQ(book.asks().size(), 1U);
    // Position -1001 was filled at i = 1001. Removing it frees one place, which the position
    // refused earlier can now take.
    book.apply(bid(-1001, "", 0.0, 0, depth_op::remove));
    book.apply(bid(5'000'000, "NEW", 11.0, 1));
    EXPECT_EQ(book.bids().find(5'000'000), (L2Entry{"NEW", 11.0, 1}));
    EXPECT_EQ(book.refused_rows(), 3U);

    book.apply(clear_book());
    // After the clear the side takes a full load of far rows again. The refused counter still
    // reads 3, so a clear does not reset it and none of these rows was turned away.
    for (std::int32_t i = 0; i < bound; ++i) book.apply(bid(2'000'000 + i, "V", 10.0, 1));
    EXPECT_EQ(book.bids().size(), static_cast<std::size_t>(bound));
    EXPECT_EQ(book.refused_rows(), 3U);
}

TEST(BookTest, VenueTextsOfAnyLengthAreKeptExactly) {
    // Lengths run from empty to far beyond 16 characters. The text with an embedded NUL is built
    // with an explicit length of 6, because the constructor taking only a literal would stop at
    // the NUL.
    const std::string texts[] = {"",
                                 "A",
                                 "ARCA",
                                 std::string("NUL\0IN", 6),
                                 "FIFTEEN_CHARS__",
                                 "SIXTEEN_CHARS___",
                                 "A MARKET MAKER NAME THAT IS MUCH LONGER THAN THE OTHERS"};
    L2Book book("X");
    // Counts the texts: each is stored at p in the table part and at p + 2000 in the hash map
    // part.
    std::int32_t p = 0;
    for (const auto& text : texts) {
        book.apply(bid(p, text, 10.0, 100));  // copied
        DepthUpdate moved = bid(p + 2000, text, 10.0, 100);
        book.apply(std::move(moved));  // moved, in the hash map part
        ++p;
    }
    p = 0;
    for (const auto& text : texts) {
        EXPECT_EQ(book.bids().find(p)->exchange, text);
        EXPECT_EQ(book.bids().find(p + 2000)->exchange, text);
        ++p;
    }
    // A long text replaced by a short one, and back.
    book.apply(bid(0, texts[6], 10.0, 100));
    // Goes from long to short and then back to long at the same position, so leftovers of the
    // previous text or a stale length would show.
    book.apply(bid(0, "IEX", 10.0, 100));
    EXPECT_EQ(book.bids().find(0)->exchange, "IEX");
    book.apply(bid(0, texts[6], 10.0, 100));
    EXPECT_EQ(book.bids().find(0)->exchange, texts[6]);

    const auto ladder = L2Book::aggregate(book.bids(), 1, true);
    ASSERT_EQ(ladder.size(), 1U);
    // Seven texts stored twice make 14 rows of 100 shares at one price.
    EXPECT_EQ(ladder[0].total_size, 1400);
    // The sizes are equal, so venues keep the order in which the rows are met, and for hash map
    // rows that order is not fixed. A multiset compares the names without it and still counts
    // repeats.
    std::multiset<std::string> listed;
    for (const auto& [name, size] : ladder[0].exchanges) listed.insert(name);
    std::multiset<std::string> want(std::begin(texts), std::end(texts));
    want.insert(std::begin(texts), std::end(texts));
    // Erases through an iterator, which removes one element. Erasing by value would also drop the
    // empty text still stored at position 2000.
    want.erase(want.find(""));  // position 0 now holds texts[6] instead of ""
    want.insert(texts[6]);
    EXPECT_EQ(listed, want);
}

TEST(BookTest, ClearBookEmptiesBothSidesWithoutCounting) {
    // Fills both kinds of storage on both sides: position 0 lies in the table, 5000 and -3 in the
    // hash map. A clear that missed one of them would leave a row behind.
    L2Book book("X");
    book.apply(bid(0, "ARCA", 10.0, 100));
    book.apply(bid(5000, "FAR", 9.0, 100));
    book.apply(ask(0, "BATS", 10.1, 100));
    book.apply(ask(-3, "NEG", 10.2, 100));
    book.apply(clear_book());
    EXPECT_TRUE(book.bids().empty());
    EXPECT_TRUE(book.asks().empty());
    EXPECT_EQ(book.bids().find(0), std::nullopt);
    EXPECT_EQ(book.best_bid(), std::nullopt);
    EXPECT_EQ(book.best_ask(), std::nullopt);
    EXPECT_TRUE(L2Book::aggregate(book.bids(), 10, true).empty());
    // Only the four inserts count; the clear neither adds to the counter nor resets it.
    EXPECT_EQ(book.update_count(), 4U);
    // The book works as before afterwards.
    book.apply(bid(1, "IEX", 9.5, 50));
    EXPECT_EQ(book.bids().size(), 1U);
    EXPECT_EQ(book.best_bid(), 9.5);
    EXPECT_EQ(L2Book::aggregate(book.bids(), 10, true),
              (std::vector{level(9.5, 50, {{"IEX", 50}})}));
    EXPECT_EQ(book.update_count(), 5U);
}

// ---------------------------------------------------------------------------------------------
// aggregate and best prices

TEST(BookTest, RowsAtOnePriceFormOneLevelLargestVenueFirst) {
    // Different sizes at one price: the level sums them to 400 and lists NSDQ first with 300,
    // although ARCA has the lower position.
    L2Book book("X");
    book.apply(bid(0, "ARCA", 10.0, 100));
    book.apply(bid(1, "NSDQ", 10.0, 300));
    EXPECT_EQ(L2Book::aggregate(book.bids(), 10, true),
              (std::vector{level(10.0, 400, {{"NSDQ", 300}, {"ARCA", 100}})}));
}

TEST(BookTest, EqualSizesKeepTheOrderMetAndAVenueMayAppearTwice) {
    // ARCA's 200 goes first and the three rows of 100 follow in position order. The two ARCA rows
    // stay separate entries; sizes are not added up per venue.
    L2Book book("X");
    book.apply(ask(0, "ARCA", 10.0, 100));
    book.apply(ask(1, "ARCA", 10.0, 200));
    book.apply(ask(2, "BATS", 10.0, 100));
    book.apply(ask(3, "", 10.0, 100));
    // Iteration order is position order for small positions.
    EXPECT_EQ(L2Book::aggregate(book.asks(), 10, false),
              (std::vector{level(10.0, 500, {{"ARCA", 200}, {"ARCA", 100}, {"BATS", 100}, {"", 100}})}));
}

TEST(BookTest, PricesRoundingToOneKeyShareALevelPricedByTheFirstRowMet) {
    struct Case {
        const char* name;
        double first;
        double second;
        std::vector<double> want_prices;  // bid ladder, highest first
    };
    // A level shows the unrounded price of the row met first, not the price its key stands for.
    // For example, 10.000049 gives 100000.49, which rounds to 100000, the key of 10.0, so the
    // level is priced 10.000049. With 10.00005 the key is 100001, shared with 10.0001.
    const Case cases[] = {
        {"10.00001 first", 10.00001, 10.00004, {10.00001}},
        {"10.00004 first", 10.00004, 10.00001, {10.00004}},
        {"distinct by 0.0001", 10.0000, 10.0001, {10.0001, 10.0000}},
        {"just below a half", 10.000049, 10.0, {10.000049}},
        {"half rounds up", 10.00005, 10.0001, {10.00005}},
    };
    for (const auto& c : cases) {
        L2Book book("X");
        book.apply(bid(0, "A", c.first, 1));
        book.apply(bid(1, "B", c.second, 2));
        const auto ladder = L2Book::aggregate(book.bids(), 10, true);
        std::vector<double> prices;
        for (const auto& l : ladder) prices.push_back(l.price);
        EXPECT_EQ(prices, c.want_prices) << c.name;
    }
}

TEST(BookTest, LaddersRunFromTheBestPriceAndAreCutAtTheDepth) {
    L2Book book("X");
    // Not in price order, so a ladder that merely followed positions would fail.
    const double prices[] = {10.02, 10.05, 10.01, 10.04, 10.03};
    std::int32_t p = 0;
    for (double price : prices) {
        book.apply(bid(p, "B", price, 100));
        book.apply(ask(p, "A", price, 100));
        ++p;
    }
    // Reduces a ladder to its prices, so that the table below states only order and length.
    const auto price_list = [](const std::vector<AggregatedLevel>& ladder) {
        std::vector<double> out;
        for (const auto& l : ladder) out.push_back(l.price);
        return out;
    };
    struct Case {
        std::size_t depth;
        std::vector<double> bids;
        std::vector<double> asks;
    };
    // A depth of 0 gives an empty ladder, and one above the number of levels returns the five that
    // exist, without padding.
    const Case cases[] = {
        {0, {}, {}},
        {1, {10.05}, {10.01}},
        {3, {10.05, 10.04, 10.03}, {10.01, 10.02, 10.03}},
        {5, {10.05, 10.04, 10.03, 10.02, 10.01}, {10.01, 10.02, 10.03, 10.04, 10.05}},
        {50, {10.05, 10.04, 10.03, 10.02, 10.01}, {10.01, 10.02, 10.03, 10.04, 10.05}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(price_list(L2Book::aggregate(book.bids(), c.depth, true)), c.bids) << c.depth;
        EXPECT_EQ(price_list(L2Book::aggregate(book.asks(), c.depth, false)), c.asks) << c.depth;
    }
    EXPECT_EQ(book.best_bid(), 10.05);
    EXPECT_EQ(book.best_ask(), 10.01);
}

TEST(BookTest, TotalsSaturateAndNegativeSizesSortBelowPositive) {
    L2Book book("X");
    // Adding 5 to the largest int64 would overflow, so the total stays at kMax. The level at 9.0
    // does the same at the lower end. At 8.0 nothing saturates: 3 plus -7 is -4, with the positive
    // size listed first.
    book.apply(bid(0, "A", 10.0, kMax));
    book.apply(bid(1, "B", 10.0, 5));
    book.apply(bid(2, "C", 9.0, kMin));
    book.apply(bid(3, "D", 9.0, -5));
    book.apply(bid(4, "E", 8.0, -7));
    book.apply(bid(5, "F", 8.0, 3));
    EXPECT_EQ(L2Book::aggregate(book.bids(), 10, true),
              (std::vector{level(10.0, kMax, {{"A", kMax}, {"B", 5}}),
                           level(9.0, kMin, {{"D", -5}, {"C", kMin}}),
                           level(8.0, -4, {{"F", 3}, {"E", -7}})}));
}

TEST(BookTest, NonFinitePricesGiveDeterministicLaddersAndBestPrices) {
    // Covers keys that coincide by rule and not by nearly equal prices: NaN with 0.0 at key 0, and
    // infinity with 1e300 at the largest key.
    L2Book book("X");
    book.apply(bid(0, "NAN1", kNaN, 1));
    book.apply(bid(1, "INF", kInf, 2));
    book.apply(bid(2, "TEN", 10.0, 3));
    book.apply(bid(3, "NINF", -kInf, 4));
    book.apply(bid(4, "ZERO", 0.0, 5));  // key 0, like the NaN row: same level, NaN met first
    book.apply(bid(5, "NAN2", kNaN, 6));
    book.apply(bid(6, "HUGE", 1e300, 7));  // saturates like +inf: same level, inf met first

    const auto bids = L2Book::aggregate(book.bids(), 10, true);
    ASSERT_EQ(bids.size(), 4U);
    // The level keeps the infinite price of the row met first, while the venues are ordered by
    // size, so HUGE with 7 shares comes before INF with 2.
    EXPECT_EQ(bids[0], level(kInf, 9, {{"HUGE", 7}, {"INF", 2}}));
    EXPECT_EQ(bids[1], level(10.0, 3, {{"TEN", 3}}));
    EXPECT_EQ(bids[2], level(-kInf, 4, {{"NINF", 4}}));
    // The NaN-priced level goes last, in both directions.
    EXPECT_TRUE(std::isnan(bids[3].price));
    // The sizes 1, 5 and 6 of the two NaN rows and the row priced 0.0. Checked member by member,
    // since comparing whole levels would fail on the NaN price.
    EXPECT_EQ(bids[3].total_size, 12);
    EXPECT_EQ(bids[3].exchanges, (Venues{{"NAN2", 6}, {"ZERO", 5}, {"NAN1", 1}}));

    // The same bid rows read in ascending order. Only the numbers change places; the NaN level
    // stays at the end.
    const auto asks = L2Book::aggregate(book.bids(), 10, false);
    ASSERT_EQ(asks.size(), 4U);
    EXPECT_EQ(asks[0].price, -kInf);
    EXPECT_EQ(asks[1].price, 10.0);
    EXPECT_EQ(asks[2].price, kInf);
    EXPECT_TRUE(std::isnan(asks[3].price));

    // It is the first level the depth cuts.
    const auto cut = L2Book::aggregate(book.bids(), 3, true);
    ASSERT_EQ(cut.size(), 3U);
    EXPECT_EQ(cut[2].price, -kInf);

    // NaN rows never win a best price while a number is there.
    EXPECT_EQ(book.best_bid(), kInf);
    L2Book other("Y");
    // One NaN row in the table and one at 9000 in the hash map, so skipping NaN is tested in both
    // parts.
    other.apply(ask(0, "NAN", kNaN, 1));
    other.apply(ask(9000, "NAN", kNaN, 1));
    other.apply(ask(1, "X", 10.5, 1));
    other.apply(ask(2, "Y", 10.25, 1));
    EXPECT_EQ(other.best_ask(), 10.25);
    other.apply(ask(1, "", 0, 0, depth_op::remove));
    other.apply(ask(2, "", 0, 0, depth_op::remove));
    // Only NaN rows left: the side is not empty, its best price is NaN.
    ASSERT_TRUE(other.best_ask().has_value());
    EXPECT_TRUE(std::isnan(*other.best_ask()));
    const auto nan_only = L2Book::aggregate(other.asks(), 5, false);
    // The two NaN rows share one key and so form a single level of 2 shares.
    ASSERT_EQ(nan_only.size(), 1U);
    EXPECT_TRUE(std::isnan(nan_only[0].price));
    EXPECT_EQ(nan_only[0].total_size, 2);
}

TEST(BookTest, BestPricesScanEveryRow) {
    L2Book book("X");
    const double prices[] = {10.02, 9.5, 10.07, 10.01, 9.99, 10.03, 10.07, 8.0, 11.0};
    std::int32_t p = 0;
    for (double price : prices) {
        book.apply(bid(p, "B", price, 1));
        // For p from 0 to 8 the positions run from -7 to 17 in steps of 3, so the first three asks
        // lie in the hash map and the others in the table.
        book.apply(ask(p * 3 - 7, "A", price, 1));  // negative positions: the hash map part
        ++p;
    }
    EXPECT_EQ(book.best_bid(), 11.0);
    EXPECT_EQ(book.best_ask(), 8.0);
    // Removes the best rows, 11.0 at position 8 for the bids and 8.0 at position 14 for the asks.
    // The next best must then be found among the rest; for the asks that is 9.5 at position -4, in
    // the hash map.
    book.apply(bid(8, "", 0, 0, depth_op::remove));
    book.apply(ask(7 * 3 - 7, "", 0, 0, depth_op::remove));
    EXPECT_EQ(book.best_bid(), 10.07);
    EXPECT_EQ(book.best_ask(), 9.5);
}

TEST(BookTest, ScratchReuseGivesTheSameLaddersAsFreshCalls) {
    L2Book book("X");
    // The scratch and the output vector live outside the loop on purpose: anything left in them
    // from the previous round would show as a difference from the fresh call.
    AggregateScratch scratch;
    std::vector<AggregatedLevel> out;
    // A fixed seed, so a failure repeats with the same standard library.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> pos(0, 40);
    std::uniform_int_distribution<int> tick(0, 30);
    // A draw of 0 gives size 0, which removes the row, so the book shrinks as well as grows.
    std::uniform_int_distribution<int> sz(0, 5);
    const char* venues[] = {"ARCA", "NSDQ", "A VERY LONG MARKET MAKER NAME", "", "IEX"};
    for (int round = 0; round < 300; ++round) {
        book.apply(bid(pos(rng), venues[round % 5], 10 + tick(rng) * 0.01, sz(rng) * 100));
        // The depth cycles through 0 to 12 while the direction alternates, so the reused output
        // has to become shorter and longer again.
        const std::size_t depth = static_cast<std::size_t>(round % 13);
        L2Book::aggregate_into(book.bids(), depth, round % 2 == 0, scratch, out);
        ASSERT_EQ(out, L2Book::aggregate(book.bids(), depth, round % 2 == 0)) << round;
    }
}

// ---------------------------------------------------------------------------------------------
// Cross-check against a plain model of the book: hash maps of rows, ladders built by the
// textbook steps (group in a map, stable-sort venues, sort levels, cut). Iteration orders differ
// between the two, so where the order met matters (the price of a level whose rows round to one
// key, the order of equal-size venues) the comparison allows for it.

struct Model {
    // Index 0 holds the bids and index 1 the asks; the checks in the random test rely on this
    // order.
    std::unordered_map<std::int32_t, L2Entry> sides[2];
    std::uint64_t count = 0;

    void apply(const DepthUpdate& u) {
        if (u.operation == depth_op::clear_book) {
            sides[0].clear();
            sides[1].clear();
            // Returns before the counter below, because a clear is not counted as a change.
            return;
        }
        auto& side = sides[u.side == Side::bid ? 0 : 1];
        // Only an insert or update with a size other than 0 stores a row. Everything else erases
        // and is counted even if the position was empty, the same rules the fixed tests set for
        // the book.
        if ((u.operation == depth_op::insert || u.operation == depth_op::update) && u.size != 0) {
            side[u.position] = L2Entry{u.exchange, u.price, u.size};
        } else {
            side.erase(u.position);
        }
        ++count;
    }

    // Collects what the rows of one key have in common without fixing an order, so the comparison
    // accepts whichever row the book met first.
    struct Level {
        std::vector<double> prices;  // of every row: any may be the "first met"
        std::int64_t total = 0;
        std::multiset<std::pair<std::string, std::int64_t>> venues;
    };

    // Levels by key in ladder order (NaN-priced level handled by the caller's comparison).
    static std::vector<std::pair<std::int64_t, Level>> ladder(
        const std::unordered_map<std::int32_t, L2Entry>& side, bool descending) {
        // std::map keeps the keys in ascending order, which is the ask ladder; for bids the
        // finished list is reversed.
        std::map<std::int64_t, Level> levels;
        for (const auto& [p, e] : side) {
            Level& l = levels[price_key(e.price)];
            l.prices.push_back(e.price);
            l.total += e.size;  // the test keeps sizes small: no overflow
            l.venues.emplace(e.exchange, e.size);
        }
        std::vector<std::pair<std::int64_t, Level>> out(levels.begin(), levels.end());
        if (descending) std::reverse(out.begin(), out.end());
        return out;
    }

    // Returns nullopt for an empty side and NaN for a side with only NaN rows, so the two cases
    // stay distinct.
    static std::optional<double> best(const std::unordered_map<std::int32_t, L2Entry>& side,
                                      bool highest) {
        if (side.empty()) return std::nullopt;
        std::optional<double> best;
        for (const auto& [p, e] : side) {
            // Skipped explicitly: if a NaN were taken first, later comparisons with it would be
            // false and it would stay the best.
            if (std::isnan(e.price)) continue;
            if (!best || (highest ? e.price > *best : e.price < *best)) best = e.price;
        }
        return best ? best : std::optional<double>(kNaN);
    }
};

// Compares a ladder from the book with one built from the model's rows. Its ASSERT ends only this
// function, so the caller checks for failures itself.
void expect_same_ladder(const std::vector<AggregatedLevel>& got,
                        const std::unordered_map<std::int32_t, L2Entry>& side, std::size_t depth,
                        bool descending, const std::string& where) {
    auto want = Model::ladder(side, descending);
    // The only rows with key 0 here are NaN-priced: their level goes last.
    const auto zero = std::find_if(want.begin(), want.end(), [](const auto& l) { return l.first == 0; });
    // Moves the level of key 0 to the end and keeps the others in order: inf, 10.00, NaN, -inf
    // becomes inf, 10.00, -inf, NaN.
    if (zero != want.end()) std::rotate(zero, zero + 1, want.end());
    // Has to come after the rotation, so that the NaN level is the first to be cut.
    if (want.size() > depth) want.resize(depth);
    ASSERT_EQ(got.size(), want.size()) << where;
    for (std::size_t j = 0; j < got.size(); ++j) {
        const auto& [key, w] = want[j];
        const AggregatedLevel& g = got[j];
        const std::string at = where + " level " + std::to_string(j);
        // A NaN price is allowed only in the last place, and only if one of the model's rows at
        // that key has it.
        if (std::isnan(g.price)) {
            EXPECT_EQ(j + 1, got.size()) << at;
            EXPECT_TRUE(std::any_of(w.prices.begin(), w.prices.end(), [](double p) { return std::isnan(p); })) << at;
        } else {
            // The price must be exactly that of a stored row, and its key must be the expected
            // one. A rounded or averaged price would fail.
            EXPECT_NE(std::find(w.prices.begin(), w.prices.end(), g.price), w.prices.end()) << at;
            EXPECT_EQ(price_key(g.price), key) << at;
        }
        EXPECT_EQ(g.total_size, w.total) << at;
        // Equal sizes may come in either order, so the venues are compared as a multiset and the
        // falling order of sizes is checked separately.
        std::multiset<std::pair<std::string, std::int64_t>> venues(g.exchanges.begin(), g.exchanges.end());
        EXPECT_EQ(venues, w.venues) << at;
        EXPECT_TRUE(std::is_sorted(g.exchanges.begin(), g.exchanges.end(),
                                   [](const auto& a, const auto& b) { return a.second > b.second; }))
            << at;
    }
}

TEST(BookTest, MatchesAPlainModelOverManyRandomChanges) {
    std::mt19937_64 rng(20240611);
    // A short list, so that positions are hit again and again and changes meet existing rows, with
    // values at the edges of the table and of the int32 range.
    const std::int32_t position_pool[] = {0,  1,  2,   3,    4,    5,     7,      10,
                                          31, 63, 64,  200,  1023, 1024,  5000,   -1,
                                          -9, 99, 100, std::numeric_limits<std::int32_t>::max(),
                                          std::numeric_limits<std::int32_t>::min()};
    const std::string venues[] = {"ARCA", "NSDQ", "BATS", "", "IEX", "A LONG MARKET MAKER NAME"};
    // No finite price here rounds to key 0, so the level of key 0 is NaN-priced whichever of its
    // rows is met first (NaN sharing a level with 0.0 has its own test above).
    const double specials[] = {kNaN, kInf, -kInf, 1e300, -1e300};
    std::uniform_int_distribution<std::size_t> pick_pos(0, std::size(position_pool) - 1);
    std::uniform_int_distribution<int> wide_pos(-100000, 100000);
    std::uniform_int_distribution<int> pct(0, 99);
    std::uniform_int_distribution<int> tick(0, 60);
    // Adds at most 9 × 0.000004 = 0.000036 to a price, or 0.36 of a key step. The key stays that
    // of the plain cent price, so rows with different prices share a level.
    std::uniform_int_distribution<int> sub(0, 9);
    std::uniform_int_distribution<std::size_t> pick_venue(0, std::size(venues) - 1);
    std::uniform_int_distribution<std::size_t> pick_special(0, std::size(specials) - 1);
    // Times 100 this gives sizes from -200 to 4000, including 0, which removes the row.
    std::uniform_int_distribution<int> lots(-2, 40);
    std::uniform_int_distribution<std::size_t> pick_depth(0, 40);

    L2Book book("X");
    Model model;
    AggregateScratch scratch;
    std::vector<AggregatedLevel> out;
    for (int step = 0; step < 40000; ++step) {
        DepthUpdate u;
        const int roll = pct(rng);
        // Needs a roll of 0 and then one below 5, about one step in 2000. Clears stay rare enough
        // for the book to fill up in between.
        if (roll == 0 && pct(rng) < 5) {
            u = clear_book();
        } else {
            u.side = (rng() & 1) != 0 ? Side::bid : Side::ask;
            // About one change in ten takes a wide position, roughly 4000 over the run. This stays
            // well below the bound of 10000 rows per side, which the model does not have.
            u.position = pct(rng) < 90 ? position_pool[pick_pos(rng)] : wide_pos(rng);
            // The thresholds give about 40 percent inserts, 35 percent updates and 25 percent
            // removals.
            const int op = pct(rng);
            u.operation = op < 40 ? depth_op::insert : op < 75 ? depth_op::update : depth_op::remove;
            u.exchange = venues[pick_venue(rng)];
            // Cent prices, some off the grid by less than half a key step, a few non-finite.
            u.price = pct(rng) < 2 ? specials[pick_special(rng)]
                                   : 10.0 + tick(rng) * 0.01 + (pct(rng) < 20 ? sub(rng) * 0.000004 : 0.0);
            u.size = pct(rng) < 5 ? 0 : lots(rng) * 100;
        }
        // Both get the same update before anything is compared, so they differ only if their rules
        // differ.
        book.apply(u);
        model.apply(u);
        // The full comparison is costly, so it runs at every 97th step, 413 times in all.
        if (step % 97 != 0) continue;

        const std::string where = "step " + std::to_string(step);
        ASSERT_EQ(book.update_count(), model.count) << where;
        ASSERT_EQ(book.bids().size(), model.sides[0].size()) << where;
        ASSERT_EQ(book.asks().size(), model.sides[1].size()) << where;
        for (int s = 0; s < 2; ++s) {
            const auto& side = s == 0 ? book.bids() : book.asks();
            // The row counts are already known to be equal, so finding each of the model's rows in
            // the book proves that the book holds no others.
            for (const auto& [p, e] : model.sides[s]) {
                const auto got = side.find(p);
                ASSERT_TRUE(got.has_value()) << where << " position " << p;
                EXPECT_EQ(got->exchange, e.exchange) << where;
                EXPECT_EQ(got->size, e.size) << where;
                EXPECT_TRUE(got->price == e.price || (std::isnan(got->price) && std::isnan(e.price))) << where;
            }
        }
        // Two best prices match if both are absent, both equal, or both NaN; the last needs its
        // own test because NaN equals nothing.
        const auto same_best = [](std::optional<double> a, std::optional<double> b) {
            return a.has_value() == b.has_value() &&
                   (!a || *a == *b || (std::isnan(*a) && std::isnan(*b)));
        };
        EXPECT_TRUE(same_best(book.best_bid(), Model::best(model.sides[0], true))) << where;
        EXPECT_TRUE(same_best(book.best_ask(), Model::best(model.sides[1], false))) << where;

        // From 0 to 40, so some ladders are cut and others are returned whole.
        const std::size_t depth = pick_depth(rng);
        // The scratch and the output are shared between both sides and over all steps, which tests
        // their reuse on ladders of changing length.
        L2Book::aggregate_into(book.bids(), depth, true, scratch, out);
        expect_same_ladder(out, model.sides[0], depth, true, where + " bids");
        L2Book::aggregate_into(book.asks(), depth, false, scratch, out);
        expect_same_ladder(out, model.sides[1], depth, false, where + " asks");
        // EXPECT failures and the ASSERT inside the ladder comparison do not end this test.
        // Stopping here reports the first bad step and not thousands of lines that follow from it.
        ASSERT_FALSE(HasFailure()) << where;
    }
}

}  // namespace
