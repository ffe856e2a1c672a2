/*
 * Turns JSON or a short expression into checked alerts, writes them back as JSON, and decides from
 * trades, quotes and bands which of them fire. An expression is first built into JSON and then
 * read by alert_from_json, so both inputs pass the same checks. In the evaluator, state_ runs
 * parallel to alerts_, and the two watcher lists hold indices into both. set_alerts and set_symbol
 * re-arm everything and rebuild those lists; on_trade and on_quote walk them, the check methods
 * judge, and fire records the result. A luld alert stays silent until on_bands has supplied limits
 * for the current symbol.
 */
#include "alerts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace quandrel {
namespace {

// Not `json`: that would hide quandrel::json from the sources batched after this one.
using Json = nlohmann::json;

bool finite(std::optional<double> v) { return v && std::isfinite(*v); }

// The member `key`, or nullptr when it is absent or null.
const Json* member(const Json& j, const char* key) {
    // The returned pointer refers into `j`, so it is valid only while `j` lives and is not
    // changed. Treating null like an absent member lets the output of to_json, which writes null
    // for unused members, be read back.
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

Result<Alert> refuse(std::string text) { return Result<Alert>::failure(std::move(text)); }

// With "{}" fmt writes the shortest digits that read back as the same double, so 5.2 appears as
// "5.2" without trailing zeros.
std::string shown(double v) { return fmt::format("{}", v); }

}  // namespace

std::string_view to_text(AlertWhen w) {
    switch (w) {
        case AlertWhen::last: return "last";
        case AlertWhen::bid: return "bid";
        case AlertWhen::ask: return "ask";
        case AlertWhen::print: return "print";
        case AlertWhen::luld: return "luld";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "last";
}

std::string_view to_text(AlertOp o) { return o == AlertOp::at_or_above ? ">=" : "<="; }

std::string ascii_symbol(std::string_view typed) {
    // The range from tab to carriage return also covers line feed, vertical tab and form feed.
    // Explicit ranges, here and in the upper-casing below, do not depend on the locale and leave
    // the bytes of non-ASCII UTF-8 characters as they are.
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!typed.empty() && blank(typed.front())) typed.remove_prefix(1);
    while (!typed.empty() && blank(typed.back())) typed.remove_suffix(1);
    std::string out(typed);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

Result<Alert> alert_from_json(const Json& j, SymbolForm form) {
    if (!j.is_object()) return refuse("alert must be an object");
    Alert a;

    const Json* id = member(j, "id");
    // The type test must come before get_ref, which throws when the value is not a string. The
    // same order is kept for every string member below.
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) {
        return refuse("id must be a non-empty string");
    }
    a.id = id->get<std::string>();
    if (a.id.size() > max_alert_id_length) {
        return refuse(fmt::format("id must be at most {} characters", max_alert_id_length));
    }

    const Json* symbol = member(j, "symbol");
    if (!symbol || !symbol->is_string()) return refuse("symbol must be a string");
    // The form is applied before the checks, so with ascii_symbol a symbol of blanks is refused as
    // empty, and surrounding blanks do not count towards the length limit.
    a.symbol = form(symbol->get_ref<const std::string&>());
    if (a.symbol.empty()) return refuse("symbol cannot be empty");
    if (a.symbol.size() > max_alert_symbol_length) {
        return refuse(fmt::format("symbol must be at most {} characters", max_alert_symbol_length));
    }

    const Json* when = member(j, "when");
    if (!when || !when->is_string()) return refuse("when must be last, bid, ask, print or luld");
    const auto& w = when->get_ref<const std::string&>();
    if (w == "last") a.when = AlertWhen::last;
    else if (w == "bid") a.when = AlertWhen::bid;
    else if (w == "ask") a.when = AlertWhen::ask;
    else if (w == "print") a.when = AlertWhen::print;
    else if (w == "luld") a.when = AlertWhen::luld;
    else return refuse("when must be last, bid, ask, print or luld");
    const bool level = a.when == AlertWhen::last || a.when == AlertWhen::bid || a.when == AlertWhen::ask;

    // Absence of `op` has a meaning per kind: it is required for last, bid and ask, must be absent
    // for print, and for luld leaves a.op empty, which check_luld reads as watching both limits.
    if (const Json* op = member(j, "op")) {
        if (a.when == AlertWhen::print) return refuse("op must be null for a print alert");
        const bool text = op->is_string();
        if (text && op->get_ref<const std::string&>() == ">=") a.op = AlertOp::at_or_above;
        else if (text && op->get_ref<const std::string&>() == "<=") a.op = AlertOp::at_or_below;
        else return refuse("op must be \">=\" or \"<=\"");
    } else if (level) {
        return refuse("op must be \">=\" or \"<=\"");
    }

    const Json* price = member(j, "price");
    if (level) {
        // Written as !(x > 0) rather than x <= 0 so that NaN is refused too, since every ordered
        // comparison with NaN is false.
        if (!price || !price->is_number() || !(price->get<double>() > 0) ||
            !std::isfinite(price->get<double>())) {
            return refuse("price must be a number above 0");
        }
        a.price = price->get<double>();
    } else if (price) {
        return refuse("price must be null for this kind of alert");
    }

    const Json* size = member(j, "size");
    if (a.when == AlertWhen::print) {
        // 1e4 written as a float is still a whole number of shares.
        const bool whole = size && size->is_number() && std::isfinite(size->get<double>()) &&
                           std::floor(size->get<double>()) == size->get<double>();
        // Testing `whole` first keeps a null `size` from being dereferenced. The range is checked
        // while the value is still a double, so the cast below cannot overflow: 1e4 becomes 10000,
        // while 2.5, 0 and 1e13 are refused.
        if (!whole || size->get<double>() < 1 ||
            size->get<double>() > static_cast<double>(max_alert_size)) {
            return refuse(fmt::format("size must be a whole number of shares from 1 to {}", max_alert_size));
        }
        a.size = static_cast<std::int64_t>(size->get<double>());
    } else if (size) {
        return refuse("size must be null for this kind of alert");
    }

    const Json* percent = member(j, "percent");
    if (a.when == AlertWhen::luld) {
        if (!percent || !percent->is_number() || !(percent->get<double>() > 0) ||
            !(percent->get<double>() <= 100)) {
            return refuse("percent must be a number above 0 and at most 100");
        }
        a.percent = percent->get<double>();
    } else if (percent) {
        return refuse("percent must be null for this kind of alert");
    }

    if (const Json* repeat = member(j, "repeat")) {
        if (repeat->is_boolean()) {
            // true is stored as distance 0 and false leaves rearm empty. A numeric 0 is refused
            // below, so a rearm of 0 can only come from true, which lets to_json turn it back into
            // true without ambiguity.
            if (repeat->get<bool>()) a.rearm = 0.0;
        } else if (repeat->is_number() && a.when != AlertWhen::print) {
            const double d = repeat->get<double>();
            if (!(d > 0) || !std::isfinite(d)) return refuse("repeat must be false, true or a distance above 0");
            a.rearm = d;
        } else {
            return refuse(a.when == AlertWhen::print ? "repeat must be true or false"
                                                     : "repeat must be false, true or a distance above 0");
        }
    }

    if (const Json* enabled = member(j, "enabled")) {
        if (!enabled->is_boolean()) return refuse("enabled must be true or false");
        a.enabled = enabled->get<bool>();
    }
    return a;
}

// For example "last<=5.1,repeat=0.05" is cut at the comma, then at the first operator character,
// giving `when` "last", `op` "<=", `price` 5.1 and `repeat` 0.05.
Result<Alert> alert_from_expression(std::string_view expr, std::string_view symbol, std::string id) {
    const auto bad = [&](std::string_view why) {
        return refuse(fmt::format("alert \"{}\": {}", expr, why));
    };
    std::string_view body = expr;
    std::optional<std::string_view> repeat;
    if (const auto comma = body.find(','); comma != std::string_view::npos) {
        repeat = body.substr(comma + 1);
        body = body.substr(0, comma);
    }
    // Whatever stands before the operator is passed on as `when` without a check here; an unknown
    // word, or "last " with a blank, is refused by alert_from_json at the end.
    const auto op_at = body.find_first_of("<>~");
    if (op_at == std::string_view::npos) return bad("expected <when><op><value>, as in last>=5.2");
    const std::string when(body.substr(0, op_at));
    std::string_view rest = body.substr(op_at);
    Json j = {{"id", std::move(id)}, {"symbol", std::string(symbol)}, {"when", when}};
    if (rest.starts_with(">=") || rest.starts_with("<=")) {
        // The operator of a print expression is checked but not stored, because alert_from_json
        // refuses any `op` on a print alert.
        if (when != "print") j["op"] = std::string(rest.substr(0, 2));
        else if (rest.starts_with("<=")) return bad("a print alert is for prints of at least a size (>=)");
        rest.remove_prefix(2);
    } else if (rest.starts_with("~") && when == "luld") {
        rest.remove_prefix(1);
    } else {
        return bad("the operator must be >= or <= (or ~ for luld)");
    }
    // With exceptions off, a syntax error yields a discarded value instead of throwing. The text
    // must follow JSON number syntax, so "1e4" passes but ".5" and "+5" do not.
    const Json value = Json::parse(rest, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_number()) return bad("the value must be a number");
    j[when == "print" ? "size" : when == "luld" ? "percent"
                                                : "price"] = value;
    if (repeat) {
        if (*repeat == "repeat") {
            j["repeat"] = true;
        } else if (repeat->starts_with("repeat=")) {
            const Json d = Json::parse(repeat->substr(7), nullptr, /*allow_exceptions=*/false);
            if (d.is_discarded() || !d.is_number()) return bad("the repeat distance must be a number");
            j["repeat"] = d;
        } else {
            return bad("after the comma: repeat or repeat=<distance>");
        }
    }
    // Ranges, lengths and whole shares are judged here. The refusal is wrapped so that it also
    // quotes the full expression.
    auto a = alert_from_json(j);
    if (!a) return bad(a.error());
    return a;
}

nlohmann::ordered_json to_json(const Alert& a) {
    // ordered_json keeps members in the order they are assigned, so reordering these lines changes
    // the written text.
    nlohmann::ordered_json j;
    j["id"] = a.id;
    j["symbol"] = a.symbol;
    j["when"] = to_text(a.when);
    j["op"] = a.op ? nlohmann::ordered_json(to_text(*a.op)) : nullptr;
    j["price"] = a.price ? nlohmann::ordered_json(*a.price) : nullptr;
    j["size"] = a.size ? nlohmann::ordered_json(*a.size) : nullptr;
    j["percent"] = a.percent ? nlohmann::ordered_json(*a.percent) : nullptr;
    if (!a.rearm) j["repeat"] = false;
    else if (*a.rearm == 0) j["repeat"] = true;
    else j["repeat"] = *a.rearm;
    j["enabled"] = a.enabled;
    return j;
}

Result<std::vector<Alert>> alerts_from_json(const Json& list, SymbolForm form) {
    using R = Result<std::vector<Alert>>;
    if (!list.is_array()) return R::failure("alerts must be a list");
    // Checked before any element is parsed, so an oversized list costs no further work.
    if (list.size() > max_alerts) return R::failure(fmt::format("at most {} alerts", max_alerts));
    std::vector<Alert> out;
    std::set<std::string, std::less<>> ids;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto a = alert_from_json(list[i], form);
        if (!a) return R::failure(fmt::format("Alert {}: {}", i + 1, a.error()));
        // Ids are compared exactly, so "a1" and "A1" are different. insert copies the id, which is
        // still needed for the message and for the move into `out`.
        if (!ids.insert(a->id).second) {
            return R::failure(fmt::format("Alert {}: id {} is used by another alert", i + 1, a->id));
        }
        out.push_back(std::move(a).value());
    }
    return out;
}

nlohmann::ordered_json to_json(const std::vector<Alert>& alerts) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& a : alerts) list.push_back(to_json(a));
    nlohmann::ordered_json j;
    j["alerts"] = std::move(list);
    return j;
}

void AlertEvaluator::set_alerts(std::vector<Alert> alerts) {
    alerts_ = std::move(alerts);
    // Keeps state_ the same length as alerts_; every index used later relies on that. The LULD
    // limits stay, since the symbol has not changed.
    state_.assign(alerts_.size(), Armed{});
    rebuild();
}

void AlertEvaluator::set_symbol(std::string symbol) {
    symbol_ = std::move(symbol);
    // The old symbol's limits must not be compared with the new symbol's prices. Only the armed
    // state is reset below: a once alert that has fired stays switched off.
    limit_up_.reset();
    limit_down_.reset();
    state_.assign(alerts_.size(), Armed{});
    rebuild();
}

// Symbols are matched exactly, so set_symbol must be given the same form the alerts were stored
// in: "abat" would not match "ABAT". A luld alert goes with the trades because it is judged on the
// last price.
void AlertEvaluator::rebuild() {
    trade_watchers_.clear();
    quote_watchers_.clear();
    for (std::size_t i = 0; i < alerts_.size(); ++i) {
        const auto& a = alerts_[i];
        if (!a.enabled || a.symbol != symbol_) continue;
        if (a.when == AlertWhen::bid || a.when == AlertWhen::ask) quote_watchers_.push_back(i);
        else trade_watchers_.push_back(i);
    }
}

void AlertEvaluator::fire(std::size_t i, double value, std::string what, std::vector<FiredAlert>& out) {
    auto& a = alerts_[i];
    // Switched off before the copy is made, so a once alert is reported with `enabled` already
    // false. The watcher lists are left alone here because the caller is still iterating over
    // them.
    if (!a.rearm) a.enabled = false;
    out.push_back(FiredAlert{a, value, std::move(what)});
    state_[i].armed = false;
}

void AlertEvaluator::check_level(std::size_t i, double value, std::vector<FiredAlert>& out) {
    const auto& a = alerts_[i];
    // Relies on `price` being set, which alert_from_json ensures for last, bid and ask.
    const double level = *a.price;
    const bool above = a.op == AlertOp::at_or_above;
    auto& s = state_[i];
    if (!s.armed) {
        // Re-arm once the value is back past the level: strictly, or by at least the distance
        // (within rounding, so that 5.1 counts as 0.1 below 5.2).
        const double d = a.rearm.value_or(0);
        // The slack grows with the level, about 5.2e-9 at 5.2, and is never below 1e-9. Without a
        // distance it is zero and the test strict: ">=" at 5.2 that fired at 5.21 stays disarmed
        // at 5.2 and re-arms at 5.19. With a distance of 0.1, 5.15 is not enough but 5.1 is.
        const double slack = d > 0 ? 1e-9 * std::max(1.0, std::abs(level)) : 0.0;
        const bool back = d > 0 ? (above ? value <= level - d + slack : value >= level + d - slack)
                                : (above ? value < level : value > level);
        if (back) s.armed = true;
        // The same value that re-arms cannot also fire: it lies on the other side.
        return;
    }
    if (above ? value >= level : value <= level) {
        fire(i, value,
             fmt::format("{} {} {} {}", to_text(a.when), shown(value),
                         above ? "at or above" : "at or below", shown(level)),
             out);
    }
}

void AlertEvaluator::check_luld(std::size_t i, double price, std::vector<FiredAlert>& out) {
    if (!limit_up_ || !limit_down_) return;
    const auto& a = alerts_[i];
    // How far the price is from each limit, in percent of that limit; 0 or less at or beyond it.
    const double to_upper = (*limit_up_ - price) / *limit_up_ * 100;
    // With limits 10 and 8 and a price of 9.95, to_upper is 0.5 and to_lower 24.375, so an alert
    // at 1 percent is near the upper limit. on_bands stores only limits above 0, so neither
    // division is by zero.
    const double to_lower = (price - *limit_down_) / *limit_down_ * 100;
    const bool upper = !a.op || *a.op == AlertOp::at_or_above;
    const bool lower = !a.op || *a.op == AlertOp::at_or_below;
    const double percent = *a.percent;
    auto& s = state_[i];
    if (!s.armed) {
        const double d = a.rearm.value_or(0);
        // A side that is not watched counts as clear; when both are watched, both must be clear.
        // With percent 1 and distance 0.5, the price must be more than 1.5 percent from each.
        const bool clear_up = !upper || to_upper > percent + d;
        const bool clear_down = !lower || to_lower > percent + d;
        if (clear_up && clear_down) s.armed = true;
        return;
    }
    const bool near_up = upper && to_upper <= percent;
    const bool near_down = lower && to_lower <= percent;
    if (!near_up && !near_down) return;
    // When the bands are so narrow that both limits are near, the nearer one is named, and a tie
    // goes to the upper.
    const bool which_up = near_up && (!near_down || to_upper <= to_lower);
    fire(i, price,
         fmt::format("last {} within {}% of the {} limit {}", shown(price), shown(percent),
                     which_up ? "upper" : "lower", shown(which_up ? *limit_up_ : *limit_down_)),
         out);
}

void AlertEvaluator::on_trade(double price, std::int64_t size, std::vector<FiredAlert>& out) {
    if (trade_watchers_.empty() || !std::isfinite(price)) return;
    const std::size_t before = out.size();
    for (const std::size_t i : trade_watchers_) {
        const auto& a = alerts_[i];
        switch (a.when) {
            case AlertWhen::last: check_level(i, price, out); break;
            case AlertWhen::luld: check_luld(i, price, out); break;
            case AlertWhen::print:
                // The armed flag is not consulted for prints. A once alert is stopped by the
                // rebuild after the loop, which drops it from the list.
                if (size >= *a.size) {
                    fire(i, static_cast<double>(size),
                         fmt::format("print of {} shares at {}", size, shown(price)), out);
                    // Every print is an event of its own: a repeating alert stays armed.
                    if (a.rearm) state_[i].armed = true;
                }
                break;
            case AlertWhen::bid:
            case AlertWhen::ask: break;
        }
    }
    // Must wait until the loop has ended, since rebuild clears the list being walked. It removes
    // the once alerts that fire has just switched off.
    if (out.size() != before) rebuild();
}

void AlertEvaluator::on_quote(std::optional<double> bid, std::optional<double> ask,
                              std::vector<FiredAlert>& out) {
    if (quote_watchers_.empty()) return;
    const std::size_t before = out.size();
    for (const std::size_t i : quote_watchers_) {
        // Each side is judged alone, so a missing bid does not hold back alerts on the ask.
        const auto v = alerts_[i].when == AlertWhen::bid ? bid : ask;
        if (finite(v)) check_level(i, *v, out);
    }
    if (out.size() != before) rebuild();
}

void AlertEvaluator::on_bands(double limit_up, double limit_down) {
    // The two comparisons together make both limits positive. A refused pair leaves the previous
    // limits in force. Nothing fires or re-arms here; new limits take effect with the next trade.
    if (!std::isfinite(limit_up) || !std::isfinite(limit_down) || !(limit_down > 0) ||
        !(limit_up > limit_down)) {
        return;
    }
    limit_up_ = limit_up;
    limit_down_ = limit_down;
}

}  // namespace quandrel
