/*
 * Pins the JSON text that to_json gives for the page's payloads, and the rule by which quote_of
 * places a trade against the best prices. Most checks compare whole strings, so member order,
 * number format and the difference between null and an absent member all count. Text is parsed
 * back only where a venue list is too long to write out. There is no shared fixture: each test
 * fills in the members it cares about and relies on the defaults for the rest.
 */
#include "payloads.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include <limits>

namespace quandrel::app {
namespace {

// JSON has no notation for NaN or infinity, so the tests below expect null wherever one of these
// is stored.
constexpr double quiet_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(PayloadsTest, DepthUpdateInDeclarationOrderWithLevelsAndNulls) {
    DepthUpdatePayload p;
    // A venue with an empty name keeps its entry, and venues stay in the order given.
    p.bids = {AggregatedLevel{10.5, 300, {{"NSDQ", 200}, {"", 100}}}};
    p.asks = {AggregatedLevel{11.0, 7, {{"ARCA", 7}}}, AggregatedLevel{12.25, 0, {}}};
    p.spread = 0.5;
    p.best_bid = 10.5;
    p.best_ask = 11.0;
    // This is the largest 64-bit unsigned value. It must be written as an integer: passed through
    // a double it would round up to 18446744073709551616.
    p.update_count = 18446744073709551615ull;
    p.pressure = 1.0;
    p.pressure_z = std::nullopt;
    p.cumulative_delta = -0.125;
    p.upticks = 4294967295u;
    p.downticks = 0;
    p.total_volume = 1e21;
    // The next double after 3.0, which needs all 17 significant digits. Fewer digits would print
    // it as 3.0 and lose the difference.
    p.vwap = 3.0000000000000004;
    EXPECT_EQ(to_json(p),
              R"({"bids":[{"price":10.5,"total_size":300,"exchanges":[["NSDQ",200],["",100]]}],)"
              R"("asks":[{"price":11.0,"total_size":7,"exchanges":[["ARCA",7]]},)"
              R"({"price":12.25,"total_size":0,"exchanges":[]}],)"
              R"("spread":0.5,"best_bid":10.5,"best_ask":11.0,)"
              R"("update_count":18446744073709551615,"pressure":1.0,"pressure_z":null,)"
              R"("cumulative_delta":-0.125,"upticks":4294967295,"downticks":0,)"
              R"("total_volume":1e+21,"vwap":3.0000000000000004})");
}

// A level shows its first 50 venues; the rest become one "+N more" entry with their sizes
// summed. 50 venues exactly need no such entry.
TEST(PayloadsTest, ALevelShowsItsFirstFiftyVenuesThenOneEntryForTheRest) {
    // Sizes cycle from 100 down to 94, so the sum of the folded venues depends on which ones were
    // folded. The level's total stays 0 because this test does not look at it.
    auto level_of = [](std::size_t venues) {
        AggregatedLevel l{10.0, 0, {}};
        for (std::size_t i = 0; i < venues; ++i) l.exchanges.emplace_back("V" + std::to_string(i), 100 - i % 7);
        return l;
    };
    // The boundary, one past it, and a very long list. At 51 the single extra venue is still
    // folded into "+1 more", so 51 entries show; at 100000 the last entry reads "+99950 more" and
    // there are still 51.
    for (const std::size_t n : {std::size_t{50}, std::size_t{51}, std::size_t{100000}}) {
        SCOPED_TRACE(n);
        DepthUpdatePayload p;
        p.bids = {level_of(n)};
        const auto parsed = nlohmann::json::parse(to_json(p));
        const auto& shown = parsed["bids"][0]["exchanges"];
        ASSERT_EQ(shown.size(), std::min<std::size_t>(n, 51));
        EXPECT_EQ(shown[49][0], "V49");
        if (n > 50) {
            std::int64_t rest = 0;
            // Recomputes the sizes from index 50 on with the same formula as level_of. For 51
            // venues that is the one venue V50, 100 - 50 % 7 = 99.
            for (std::size_t i = 50; i < n; ++i) rest += static_cast<std::int64_t>(100 - i % 7);
            EXPECT_EQ(shown[50][0], "+" + std::to_string(n - 50) + " more");
            EXPECT_EQ(shown[50][1], rest);
        }
    }
    DepthUpdatePayload huge;  // sizes past the int64 range saturate, as the level's total does
    huge.asks = {level_of(52)};
    // With 52 venues, V50 and V51 are folded together. V51 has size 98, so adding it to the
    // maximum would overflow; the sum must stop at the maximum.
    huge.asks[0].exchanges[50].second = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(nlohmann::json::parse(to_json(huge))["asks"][0]["exchanges"][50][1],
              std::numeric_limits<std::int64_t>::max());
}

// With Flow on, the two flow members follow everything else; a level without a total five
// seconds ago is null. Empty columns stay arrays.
TEST(PayloadsTest, DepthUpdateWithFlowEndsWithTheTwoColumns) {
    DepthUpdatePayload p;
    p.bids = {AggregatedLevel{10.5, 300, {{"NSDQ", 300}}}, AggregatedLevel{10.25, 5, {{"ARCA", 5}}}};
    p.vwap = 1.5;
    // One entry per bid level, in the order of the ladder: the level at 10.5 changed by -800, the
    // one at 10.25 has nothing to compare with.
    p.bid_flow.value = {{-800, std::nullopt}};
    // emplace() makes a column that is present but empty, written as []. A column that was never
    // set is left out of the text altogether.
    p.ask_flow.value.emplace();
    EXPECT_EQ(to_json(p),
              R"({"bids":[{"price":10.5,"total_size":300,"exchanges":[["NSDQ",300]]},)"
              R"({"price":10.25,"total_size":5,"exchanges":[["ARCA",5]]}],"asks":[],)"
              R"("spread":null,"best_bid":null,"best_ask":null,"update_count":0,"pressure":0.0,)"
              R"("pressure_z":null,"cumulative_delta":0.0,"upticks":0,"downticks":0,)"
              R"("total_volume":0.0,"vwap":1.5,"bid_flow":[-800,null],"ask_flow":[]})");
    // Off again: the payload as it always was.
    p.bid_flow.value.reset();
    p.ask_flow.value.reset();
    EXPECT_EQ(to_json(p).find("flow"), std::string::npos);
    // The last 11 characters are exactly the vwap member and the closing brace, so nothing, not
    // even a comma, may follow vwap once the columns are gone.
    EXPECT_EQ(to_json(p).substr(to_json(p).size() - 11), R"("vwap":1.5})");
}

TEST(PayloadsTest, TradeCarriesItsQuoteOnlyWhenDecided) {
    // The empty braces leave the quote undecided, and the member is then missing from the text
    // rather than null.
    TradeUpdatePayload p{"09:30:00", 10.0, 100, "ARCA", {}};
    EXPECT_EQ(to_json(p), R"({"time":"09:30:00","price":10.0,"size":100,"exchange":"ARCA"})");
    for (const auto& [q, text] : {std::pair{Quote::up, "up"}, std::pair{Quote::down, "down"},
                                  std::pair{Quote::flat, "flat"}}) {
        p.quote.value = q;
        EXPECT_EQ(to_json(p), std::string(R"({"time":"09:30:00","price":10.0,"size":100,)"
                                          R"("exchange":"ARCA","quote":")") + text + "\"}");
    }
}

TEST(PayloadsTest, QuoteAgainstTheBestPrices) {
    struct Case {
        double price;
        std::optional<double> bid;
        std::optional<double> ask;
        Quote expected;
    };
    // Up needs a price at or above the ask and not at or below the bid; down is the mirror image.
    // When both hold, the result is flat: in the crossed book 10.01 is above the ask of 10.00 and
    // also below the bid of 10.02. A side that is empty or NaN makes the result flat, however far
    // the price lies from the other side.
    const std::vector<Case> cases = {
        {10.02, 10.00, 10.02, Quote::up},      // at the ask
        {10.05, 10.00, 10.02, Quote::up},      // above it
        {10.00, 10.00, 10.02, Quote::down},    // at the bid
        {9.90, 10.00, 10.02, Quote::down},     // below it
        {10.01, 10.00, 10.02, Quote::flat},    // inside the spread
        {10.05, std::nullopt, 10.02, Quote::flat},  // one side empty
        {9.90, 10.00, std::nullopt, Quote::flat},
        {10.00, std::nullopt, std::nullopt, Quote::flat},
        {10.00, 10.00, 10.00, Quote::flat},    // locked book, at both
        {10.01, 10.00, 10.00, Quote::up},      // locked, above
        {9.99, 10.00, 10.00, Quote::down},     // locked, below
        {10.01, 10.02, 10.00, Quote::flat},    // crossed, between the two
        {10.03, 10.02, 10.00, Quote::up},      // crossed, above both
        {9.99, 10.02, 10.00, Quote::down},     // crossed, below both
        {quiet_nan, 10.00, 10.02, Quote::flat},
        {10.05, quiet_nan, 10.02, Quote::flat},      // a NaN best bid cannot say "not at the bid"
    };
    for (const auto& c : cases) {
        // The -1 stands for an empty side in the failure message only; quote_of gets the optionals
        // themselves.
        EXPECT_EQ(quote_of(c.price, c.bid, c.ask), c.expected)
            << c.price << " bid " << c.bid.value_or(-1) << " ask " << c.ask.value_or(-1);
    }
}

TEST(PayloadsTest, EmptyBookHasEmptyLaddersAndNullPrices) {
    DepthUpdatePayload p;
    // These three are plain doubles, not optionals, yet must still come out as null. vwap is left
    // at its default and shows that an ordinary zero stays 0.0.
    p.pressure = quiet_nan;
    p.cumulative_delta = inf;
    p.total_volume = -inf;
    EXPECT_EQ(to_json(p),
              R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,)"
              R"("update_count":0,"pressure":null,"pressure_z":null,"cumulative_delta":null,)"
              R"("upticks":0,"downticks":0,"total_volume":null,"vwap":0.0})");
}

TEST(PayloadsTest, NonFiniteOptionalIsNullToo) {
    DepthUpdatePayload p;
    // An optional that holds a non-finite number must look the same as an empty one. The searches
    // include the member names, so leaving a member out would fail as well.
    p.spread = quiet_nan;
    p.best_bid = inf;
    p.pressure_z = -inf;
    const auto j = to_json(p);
    EXPECT_NE(j.find(R"("spread":null,"best_bid":null,)"), std::string::npos) << j;
    EXPECT_NE(j.find(R"("pressure_z":null,)"), std::string::npos) << j;
}

TEST(PayloadsTest, SmallPayloads) {
    // json holds text that is already converted: to_json runs while the table is built, which lets
    // one table mix different payload types.
    struct Case {
        std::string json;
        const char* want;
    };
    // Besides the member order, the rows cover a negative size kept as it is, quotes and a newline
    // escaped inside strings, and 1e-7 written as 1e-07. The first StatePayload stops after eight
    // values, so its recording and feed health members show their defaults, false and null. The
    // second fills them and nests the company and feed health objects. Transport::websocket is
    // written as "ws".
    const Case cases[] = {
        {to_json(TradeUpdatePayload{"09:30:00.123", 2.0, -5, ""}),
         R"({"time":"09:30:00.123","price":2.0,"size":-5,"exchange":""})"},
        {to_json(CompanyInfoPayload{"A \"B\" Inc\n", "Tech", "Semis"}),
         R"({"long_name":"A \"B\" Inc\n","industry":"Tech","category":"Semis"})"},
        {to_json(ConnectionStatusPayload{true, "ABAT", 10}),
         R"({"connected":true,"symbol":"ABAT","ibkr_rows":10})"},
        {to_json(ConnectionStatusPayload{false, std::nullopt, -1}),
         R"({"connected":false,"symbol":null,"ibkr_rows":-1})"},
        {to_json(LuldUpdatePayload{"ABAT", 1.5, 0.0, std::nullopt}),
         R"({"symbol":"ABAT","limit_up":1.5,"limit_down":0.0,"indicator":null})"},
        {to_json(LuldUpdatePayload{"", 1e-7, 100.0, "A"}),
         R"({"symbol":"","limit_up":1e-07,"limit_down":100.0,"indicator":"A"})"},
        {to_json(LuldConnectionStatusPayload{false}), R"({"connected":false})"},
        {to_json(SettingsPayload{"ws://h/l2", "", "ws://h/luld"}),
         R"({"remote":"ws://h/l2","api_key":"","luld_ws_url":"ws://h/luld"})"},
        {to_json(StatePayload{std::nullopt, false, 15, 10, std::nullopt, true, false, false}),
         R"({"symbol":null,"connected":false,"depth":15,"ibkr_rows":10,"company_info":null,)"
         R"("stats_visible":true,"always_on_top":false,"luld_enabled":false,)"
         R"("recording":false,"recording_file":null,"recording_error":null,"feed_health":null})"},
        {to_json(StatePayload{"ABAT", true, 50, 20, CompanyInfoPayload{"L", "I", "C"}, false, true, true, true,
                              "/r/ABAT.qrec", "disk \"full\"",
                              FeedHealthPayload{FeedState::stale, 0, 4200, 1, 3, 2, Transport::quic,
                                                1765760000123, std::nullopt}}),
         R"({"symbol":"ABAT","connected":true,"depth":50,"ibkr_rows":20,)"
         R"("company_info":{"long_name":"L","industry":"I","category":"C"},)"
         R"("stats_visible":false,"always_on_top":true,"luld_enabled":true,)"
         R"("recording":true,"recording_file":"/r/ABAT.qrec","recording_error":"disk \"full\"",)"
         R"("feed_health":{"state":"stale","rate":0,"age_ms":4200,"gaps":1,"missed":3,"reconnects":2,)"
         R"("transport":"quic","since":1765760000123,"retry_ms":null}})"},
        // Between connections, before any data, waiting out the pause.
        {to_json(FeedHealthPayload{FeedState::down, 0, std::nullopt, 0, 0, 0, Transport::websocket,
                                   std::nullopt, 4000}),
         R"({"state":"down","rate":0,"age_ms":null,"gaps":0,"missed":0,"reconnects":0,)"
         R"("transport":"ws","since":null,"retry_ms":4000})"},
        {to_json(FeedHealthPayload{FeedState::live, 1234, 0, 0, 0, 0, Transport::websocket, 1,
                                   std::nullopt}),
         R"({"state":"live","rate":1234,"age_ms":0,"gaps":0,"missed":0,"reconnects":0,)"
         R"("transport":"ws","since":1,"retry_ms":null})"},
        {to_json(RecordingStatusPayload{true, std::nullopt, std::nullopt}),
         R"({"recording":true,"file":null,"error":null})"},
    };
    // The table carries no labels; a failure prints both texts, and the member names in them tell
    // which payload it was.
    for (const auto& c : cases) EXPECT_EQ(c.json, c.want);
}

}  // namespace
}  // namespace quandrel::app
