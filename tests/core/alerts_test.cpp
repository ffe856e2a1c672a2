/*
 * Feeds small scripts of trades, quotes, price limits and symbol changes to an alert evaluator and
 * compares the ids that fire at each step with the expected ones. The same helpers build alert
 * JSON text and parse it, so a script depends on the JSON reader as well as on the evaluator.
 * Further tests check the reader itself: the messages it gives for refused input, the exact text
 * written back, the rules for a list, and the short expression form, whose results must equal
 * alerts parsed from JSON.
 */
#include "alerts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quandrel {
namespace {

// In a quote step this marks a missing side and is turned into nullopt. In a trade step it reaches
// the evaluator unchanged, as a price that is not a number.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// For text that must be accepted. A refusal is recorded as a non-fatal failure and a default Alert
// is returned, so the calling test runs on instead of reading a value that is not there. Text that
// is not JSON at all makes nlohmann::json::parse throw before that.
Alert parse(const std::string& text) {
    auto a = alert_from_json(nlohmann::json::parse(text));
    if (!a) ADD_FAILURE() << text << ": " << a.error();
    return a ? a.value() : Alert{};
}

// One input to the evaluator.
struct Step {
    // The enumerators share their names with the builder functions below, so the builders and the
    // switch must write Step::trade and so on to mean the kind.
    enum Kind { trade, quote, bands, symbol } kind;
    double a = 0;  // trade price, best bid, upper limit
    double b = 0;  // trade size, best ask, lower limit
    std::string name;  // the new symbol
    std::string fired;  // ids that fire, comma-separated
};

// Leaving out the expected ids states that nothing may fire at this step; it does not skip the
// check.
Step trade(double price, std::string fired = "", double size = 100) {
    return {Step::trade, price, size, {}, std::move(fired)};
}
// A print is an ordinary trade step at a fixed price of 5.0, so that only the size decides whether
// an alert fires.
Step print(double size, std::string fired = "") { return {Step::trade, 5.0, size, {}, std::move(fired)}; }
// Pass nan for a side without a best price; the runner hands it on as nullopt.
Step quote(double bid, double ask, std::string fired = "") {
    return {Step::quote, bid, ask, {}, std::move(fired)};
}
// Carries no expected ids, because the evaluator's on_bands has no output for fired alerts. A new
// limit shows its effect at the next trade.
Step bands(double up, double down) { return {Step::bands, up, down, {}, {}}; }
Step symbol(std::string s) { return {Step::symbol, 0, 0, std::move(s), {}}; }

// Pastes the id and the members into the text without escaping, so both must already be valid JSON
// content. With id p and a body of "when":"print","size":5 the result is
// {"id":"p","symbol":"ABAT","when":"print","size":5}. The symbol is fixed to the one the tests
// select.
std::string alert(const std::string& id, const std::string& body) {
    return R"({"id":")" + id + R"(","symbol":"ABAT",)" + body + "}";
}

// The steps of a case run in order against one evaluator, so an alert that fired or limits that
// were set still count in later steps.
struct Case {
    std::string name;
    std::vector<std::string> alerts;
    std::vector<Step> steps;
};

TEST(AlertEvaluatorTest, FiresAsTheTableSays) {
    const std::string above = alert("a", R"("when":"last","op":">=","price":5.2)");
    const std::string below = alert("b", R"("when":"last","op":"<=","price":5.2)");
    // An absent best price is NaN here; on_quote gets nullopt for it.
    const std::vector<Case> cases = {
        {"crossing from below", {above}, {trade(5.0), trade(5.1), trade(5.2, "a"), trade(5.3)}},
        {"crossing from above", {below}, {trade(5.5), trade(5.3), trade(5.2, "b"), trade(5.1)}},
        {"both directions", {above, below}, {trade(5.0, "b"), trade(5.2, "a"), trade(5.0)}},
        {"equal on the first trade", {above}, {trade(5.2, "a")}},
        {"a gap over the level", {above}, {trade(5.0), trade(5.9, "a")}},
        {"a gap under the level", {below}, {trade(6.0), trade(4.1, "b")}},
        {"once stays off", {above}, {trade(5.3, "a"), trade(5.0), trade(5.3)}},
        {"repeat re-arms just past the level",
         {alert("a", R"("when":"last","op":">=","price":5.2,"repeat":true)")},
         {trade(5.2, "a"), trade(5.3), trade(5.2), trade(5.19), trade(5.2, "a")}},
        {"repeat by a distance",
         {alert("a", R"("when":"last","op":">=","price":5.2,"repeat":0.1)")},
         {trade(5.2, "a"), trade(5.15), trade(5.25), trade(5.1), trade(5.2, "a")}},
        {"repeat below by a distance",
         {alert("b", R"("when":"last","op":"<=","price":5.2,"repeat":0.3)")},
         {trade(5.0, "b"), trade(5.4), trade(5.1), trade(5.5), trade(5.2, "b")}},
        {"NaN neither fires nor re-arms",
         {alert("a", R"("when":"last","op":">=","price":5.2,"repeat":true)")},
         {trade(nan), trade(5.3, "a"), trade(nan), trade(5.3), trade(std::numeric_limits<double>::infinity()),
          trade(5.0), trade(5.2, "a")}},
        {"bid and ask", {alert("bid", R"("when":"bid","op":">=","price":5.2)"),
                         alert("ask", R"("when":"ask","op":"<=","price":5.25)")},
         {quote(5.1, 5.3), quote(nan, nan), quote(5.2, 5.3, "bid"), quote(5.1, 5.25, "ask")}},
        {"a trade does not move the bid", {alert("bid", R"("when":"bid","op":">=","price":5.2)")},
         {trade(6.0), quote(5.0, 5.1), quote(5.21, 5.3, "bid")}},
        {"print of at least N", {alert("p", R"("when":"print","size":10000)")},
         {print(9999), print(10000, "p"), print(20000)}},
        {"print repeating", {alert("p", R"("when":"print","size":10000,"repeat":true)")},
         {print(10000, "p"), print(500), print(15000, "p")}},
        {"luld waits for the limits", {alert("u", R"("when":"luld","percent":1)")},
         {trade(9.95), bands(10, 8), trade(9.8), trade(9.91, "u")}},
        {"luld lower limit only", {alert("l", R"("when":"luld","op":"<=","percent":1)")},
         {bands(10, 8), trade(9.99), trade(8.05, "l")}},
        {"luld repeat", {alert("u", R"("when":"luld","op":">=","percent":1,"repeat":true)")},
         {bands(10, 8), trade(9.95, "u"), trade(9.92), trade(9.85), trade(10.0, "u")}},
        {"bad limits are ignored", {alert("u", R"("when":"luld","percent":1)")},
         {bands(nan, 8), bands(8, 10), bands(10, 0), trade(9.99)}},
        {"another symbol rests", {above},
         {symbol("XYZ"), trade(6.0), symbol("ABAT"), trade(6.0, "a")}},
        {"a change of symbol re-arms and forgets the limits",
         {alert("a", R"("when":"last","op":">=","price":5.2,"repeat":true)"),
          alert("u", R"("when":"luld","percent":1,"repeat":true)")},
         {bands(10, 8), trade(9.95, "a,u"), trade(9.96), symbol("XYZ"), symbol("ABAT"),
          trade(9.97, "a")}},
        {"switched off", {alert("a", R"("when":"last","op":">=","price":5.2,"enabled":false)")},
         {trade(6.0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new evaluator per case, so that no armed state or limits leak from one row of the
        // table into the next.
        AlertEvaluator e;
        std::vector<Alert> alerts;
        for (const auto& text : c.alerts) alerts.push_back(parse(text));
        e.set_alerts(alerts);
        // The alerts are for ABAT, so this must be the current symbol before the first step;
        // otherwise they would rest, as in the case that starts with XYZ.
        e.set_symbol("ABAT");
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            // Created afresh for each step, so the ids compared below belong to this step alone.
            std::vector<FiredAlert> fired;
            const auto opt = [](double v) { return std::isnan(v) ? std::nullopt : std::optional(v); };
            switch (s.kind) {
                // The price goes in as it is, NaN and infinity included. The size is held as a
                // double in the step and must be a whole number to survive the cast.
                case Step::trade: e.on_trade(s.a, static_cast<std::int64_t>(s.b), fired); break;
                case Step::quote: e.on_quote(opt(s.a), opt(s.b), fired); break;
                // This kind and the next leave fired empty, which matches the empty expectation
                // their builders set.
                case Step::bands: e.on_bands(s.a, s.b); break;
                case Step::symbol: e.set_symbol(s.name); break;
            }
            // Joins the ids in the order the evaluator reported them, so "a,u" and "u,a" are
            // different results.
            std::string ids;
            for (const auto& f : fired) ids += (ids.empty() ? "" : ",") + f.alert.id;
            EXPECT_EQ(ids, s.fired) << "step " << i + 1;
        }
    }
}

// One trade of 1500 shares at 5.21 meets three conditions: the price is over 5.2, the size is over
// 1000, and 2 percent below the limit of 5.3 is 5.194, which 5.21 exceeds. The alerts fire in the
// order they were set.
TEST(AlertEvaluatorTest, OnceAlertSwitchesItselfOffAndSaysWhat) {
    AlertEvaluator e;
    e.set_alerts({parse(alert("a", R"("when":"last","op":">=","price":5.2)")),
                  parse(alert("p", R"("when":"print","size":1000,"repeat":true)")),
                  parse(alert("u", R"("when":"luld","percent":2)"))});
    e.set_symbol("ABAT");
    e.on_bands(5.3, 4.5);
    std::vector<FiredAlert> fired;
    e.on_trade(5.21, 1500, fired);
    // Must stop the test on a mismatch, since the lines below index three elements.
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0].what, "last 5.21 at or above 5.2");
    EXPECT_DOUBLE_EQ(fired[0].value, 5.21);
    // The reported alert already shows the state after firing: off for a once alert, still on for
    // a repeating one. The evaluator's own list must agree, which is checked further down.
    EXPECT_FALSE(fired[0].alert.enabled);
    EXPECT_EQ(fired[1].what, "print of 1500 shares at 5.21");
    EXPECT_TRUE(fired[1].alert.enabled);
    EXPECT_EQ(fired[2].what, "last 5.21 within 2% of the upper limit 5.3");
    EXPECT_FALSE(e.alerts()[0].enabled);
    EXPECT_TRUE(e.alerts()[1].enabled);
    // Only the repeating print alert is left to watch trades.
    EXPECT_TRUE(e.wants_trades());
    // No alert in the list watches the bid or the ask, so quotes are not needed even though an
    // alert is still enabled.
    EXPECT_FALSE(e.wants_quotes());
}

TEST(AlertJsonTest, RefusesAMalformedAlertNamingTheMember) {
    // Pairs of a JSON text and the beginning of its error message. The space after a member name
    // makes the whole word match, so a longer name with the same beginning would not pass.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"([])", "alert must be an object"},
        {R"({"symbol":"ABAT","when":"last","op":">=","price":5})", "id "},
        {R"({"id":"","symbol":"ABAT","when":"last","op":">=","price":5})", "id "},
        {R"({"id":")" + std::string(65, 'x') + R"(","symbol":"A","when":"last","op":">=","price":5})", "id "},
        {R"({"id":"a","symbol":"  ","when":"last","op":">=","price":5})", "symbol "},
        {R"({"id":"a","symbol":7,"when":"last","op":">=","price":5})", "symbol "},
        {R"({"id":"a","symbol":"ABAT","when":"volume","op":">=","price":5})", "when "},
        {R"({"id":"a","symbol":"ABAT","when":"last","price":5})", "op "},
        {R"({"id":"a","symbol":"ABAT","when":"last","op":">","price":5})", "op "},
        {R"({"id":"a","symbol":"ABAT","when":"bid","op":">=","price":0})", "price "},
        {R"({"id":"a","symbol":"ABAT","when":"ask","op":">=","price":"5"})", "price "},
        {R"({"id":"a","symbol":"ABAT","when":"last","op":">=","price":5,"size":3})", "size "},
        {R"({"id":"a","symbol":"ABAT","when":"print","size":1.5})", "size "},
        {R"({"id":"a","symbol":"ABAT","when":"print","size":0})", "size "},
        {R"({"id":"a","symbol":"ABAT","when":"print","size":1e13})", "size "},
        {R"({"id":"a","symbol":"ABAT","when":"print","op":">=","size":100})", "op "},
        {R"({"id":"a","symbol":"ABAT","when":"print","size":100,"price":5})", "price "},
        {R"({"id":"a","symbol":"ABAT","when":"print","size":100,"repeat":5})", "repeat "},
        {R"({"id":"a","symbol":"ABAT","when":"luld","percent":0})", "percent "},
        {R"({"id":"a","symbol":"ABAT","when":"luld","percent":101})", "percent "},
        {R"({"id":"a","symbol":"ABAT","when":"last","op":">=","price":5,"percent":1})", "percent "},
        {R"({"id":"a","symbol":"ABAT","when":"last","op":">=","price":5,"repeat":-1})", "repeat "},
        {R"({"id":"a","symbol":"ABAT","when":"last","op":">=","price":5,"repeat":"yes"})", "repeat "},
        {R"({"id":"a","symbol":"ABAT","when":"last","op":">=","price":5,"enabled":1})", "enabled "},
    };
    for (const auto& [text, member] : cases) {
        const auto a = alert_from_json(nlohmann::json::parse(text));
        // Stops here if the text was accepted, because error() is read next and only a refused
        // result has one.
        ASSERT_FALSE(a.ok()) << text;
        // rfind with position 0 can match only at the start, so it returns 0 exactly when the
        // message begins with the member name.
        EXPECT_EQ(a.error().rfind(member, 0), 0u) << text << " → " << a.error();
    }
}

TEST(AlertJsonTest, WritesTheFileShapeAndReadsItBack) {
    // The comparison is byte for byte, so member order counts too. The keys are not in
    // alphabetical order, which is what a plain nlohmann::json object would print, and members a
    // kind does not use are written as null. Reading must in turn accept null as absent.
    const std::vector<std::string> texts = {
        R"({"id":"a1","symbol":"ABAT","when":"last","op":">=","price":5.2,"size":null,"percent":null,"repeat":false,"enabled":true})",
        R"({"id":"b","symbol":"ABAT","when":"bid","op":"<=","price":4.75,"size":null,"percent":null,"repeat":0.05,"enabled":false})",
        R"({"id":"p","symbol":"ABAT","when":"print","op":null,"price":null,"size":10000,"percent":null,"repeat":true,"enabled":true})",
        R"({"id":"u","symbol":"ABAT","when":"luld","op":null,"price":null,"size":null,"percent":1.5,"repeat":false,"enabled":true})",
    };
    for (const auto& text : texts) {
        EXPECT_EQ(to_json(parse(text)).dump(), text);
    }
    // Members a kind does not use may be left out; the symbol is normalised.
    const Alert a = parse(R"({"id":"x","symbol":" abat ","when":"print","size":2e3})");
    EXPECT_EQ(a.symbol, "ABAT");
    // 2e3 is a floating-point number in JSON but has a whole value, so it is accepted as a size,
    // while 1.5 is refused in the test above.
    EXPECT_EQ(a.size, 2000);
    // Without "repeat" the alert fires once, and without "enabled" it starts switched on.
    EXPECT_FALSE(a.rearm);
    EXPECT_TRUE(a.enabled);
}

TEST(AlertJsonTest, AListIsAllOrNothing) {
    const auto good = R"({"id":"a","symbol":"ABAT","when":"last","op":">=","price":5})";
    const auto bad = R"({"id":"b","symbol":"ABAT","when":"last","op":">=","price":-1})";
    // One bad element refuses the whole list, although the first is valid. The message counts
    // elements from 1.
    auto list = alerts_from_json(nlohmann::json::parse(std::string("[") + good + "," + bad + "]"));
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "Alert 2: price must be a number above 0");
    list = alerts_from_json(nlohmann::json::parse(std::string("[") + good + "," + good + "]"));
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "Alert 2: id a is used by another alert");
    nlohmann::json many = nlohmann::json::array();
    // The condition is <=, so this makes max_alerts + 1 alerts. Each gets its own id, so that the
    // list is refused for its length and not for a repeated id.
    for (std::size_t i = 0; i <= max_alerts; ++i) {
        auto j = nlohmann::json::parse(good);
        j["id"] = std::to_string(i);
        many.push_back(j);
    }
    EXPECT_FALSE(alerts_from_json(many).ok());
    // Removing one element leaves exactly max_alerts, the largest list accepted.
    many.erase(many.begin());
    EXPECT_TRUE(alerts_from_json(many).ok());
    EXPECT_FALSE(alerts_from_json(nlohmann::json::object()).ok());
}

TEST(AlertExpressionTest, ReadsTheShortFormIntoTheSameAlerts) {
    // The right-hand text holds only the members the expression itself gives; id and symbol come
    // from the arguments of the call. A luld with ~ leaves op out, while one with <= sets it.
    const std::vector<std::pair<std::string, std::string>> good = {
        {"last>=5.2", R"({"when":"last","op":">=","price":5.2})"},
        {"bid<=4.75,repeat", R"({"when":"bid","op":"<=","price":4.75,"repeat":true})"},
        {"ask>=5,repeat=0.05", R"({"when":"ask","op":">=","price":5,"repeat":0.05})"},
        {"print>=10000", R"({"when":"print","size":10000})"},
        {"luld~1.5", R"({"when":"luld","percent":1.5})"},
        {"luld<=2", R"({"when":"luld","op":"<=","percent":2})"},
    };
    for (const auto& [expr, body] : good) {
        const auto a = alert_from_expression(expr, "ABAT", "7");
        ASSERT_TRUE(a.ok()) << expr << ": " << a.error();
        // Strips the outer braces from the body, since alert() adds its own pair around id, symbol
        // and body. The whole alert is compared, so a wrongly filled extra member fails too.
        EXPECT_EQ(a.value(), parse(alert("7", body.substr(1, body.size() - 2)))) << expr;
    }
    // Pairs of an expression and a piece of its message. The piece may stand anywhere, because the
    // message starts with the quoted expression.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"last", "expected"}, {"last=5", "expected"}, {"last>5", "operator"}, {"bid>=x", "number"},
        {"volume>=5", "when must be"}, {"print<=5", "at least"}, {"last~5", "operator"},
        {"last>=-1", "price must be"}, {"last>=5,again", "after the comma"},
        {"last>=5,repeat=x", "distance must be a number"}, {"print>=5,repeat=2", "repeat must be true or false"},
    };
    for (const auto& [expr, says] : bad) {
        const auto a = alert_from_expression(expr, "ABAT", "1");
        ASSERT_FALSE(a.ok()) << expr;
        EXPECT_NE(a.error().find(says), std::string::npos) << expr << " → " << a.error();
        // Repeating the expression in the message shows which one was refused when several are
        // given.
        EXPECT_EQ(a.error().rfind("alert \"" + expr + "\": ", 0), 0u) << a.error();
    }
}

}  // namespace
}  // namespace quandrel
