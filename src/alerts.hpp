// Alerts: what a trader asks to be called back for (a price level of the last trade, the best
// bid or the best ask; a print of at least N shares; the last trade near a LULD limit), their
// JSON form (the alerts file and the page's commands), and the evaluator that decides, trade by
// trade and book change by book change, which of them fire.
//
// JSON form of one alert:
//   {"id":"a1","symbol":"ABAT","when":"last"|"bid"|"ask"|"print"|"luld","op":">="|"<=",
//    "price":5.2,"size":null,"percent":null,"repeat":false,"enabled":true}
// - last/bid/ask: `op` and `price` (above 0); `size` and `percent` null.
// - print: `size` (whole shares, at least 1); `op`, `price` and `percent` null.
// - luld: `percent` (above 0, at most 100); `op` ">=" watches the upper limit, "<=" the lower,
//   null both; `price` and `size` null.
// - `repeat`: false fires once and then switches the alert off; true fires again once the value
//   has gone back past the level; a number above 0 is the distance it must go back past the
//   level first (price units; percentage points for luld). A print alert with repeat true fires
//   on every print of its size; it takes no distance.
// - `enabled` defaults to true, `repeat` to false; a member a kind does not use may be absent.
#pragma once

#include "result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel {

enum class AlertWhen {
    last,
    bid,
    ask,
    print,
    luld
};
enum class AlertOp {
    at_or_above,
    at_or_below
};

[[nodiscard]] std::string_view to_text(AlertWhen w);
[[nodiscard]] std::string_view to_text(AlertOp o);

// Caps on what a file or the page can fill.
inline constexpr std::size_t max_alerts = 200;
inline constexpr std::size_t max_alert_id_length = 64;
inline constexpr std::size_t max_alert_symbol_length = 16;
inline constexpr std::int64_t max_alert_size = 1'000'000'000'000;

struct Alert {
    std::string id;
    std::string symbol;
    AlertWhen when = AlertWhen::last;
    std::optional<AlertOp> op;
    std::optional<double> price;
    std::optional<std::int64_t> size;
    std::optional<double> percent;
    // Absent: fires once. Present: repeats, re-arming once the value is this far back past the
    // level (0 = just past it).
    std::optional<double> rearm;
    bool enabled = true;

    friend bool operator==(const Alert&, const Alert&) = default;
};

// The form a typed symbol is kept in. The default trims ASCII white space and upper-cases ASCII
// letters; the desktop program passes its Unicode normalisation, the one its sessions use.
using SymbolForm = std::string (*)(std::string_view typed);
[[nodiscard]] std::string ascii_symbol(std::string_view typed);

// One alert from its JSON form. A refusal names the member first ("price must be a number
// above 0"). The symbol is kept in `form`.
[[nodiscard]] Result<Alert> alert_from_json(const nlohmann::json& j, SymbolForm form = ascii_symbol);
[[nodiscard]] nlohmann::ordered_json to_json(const Alert& a);

// A whole list, all or nothing, as the page sends it: a refusal reads "Alert N: <member> ..."
// (N counted from 1). Ids must be unique; at most max_alerts.
[[nodiscard]] Result<std::vector<Alert>> alerts_from_json(const nlohmann::json& list,
                                                          SymbolForm form = ascii_symbol);
// {"alerts":[...]}
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<Alert>& alerts);

// An alert from a short expression, for command lines: "<when><op><value>[,repeat[=<distance>]]"
// with <when> last, bid, ask, print or luld and <op> ">=" or "<=" ("print>=10000",
// "last<=5.1,repeat=0.05"); for luld the value is the percent and "~" watches both limits
// ("luld~1"). The alert is on `symbol` with id `id`; a refusal names what is wrong.
[[nodiscard]] Result<Alert> alert_from_expression(std::string_view expr, std::string_view symbol,
                                                  std::string id);

// An alert that fired, and what made it fire.
struct FiredAlert {
    Alert alert;       // as it was defined when it fired
    double value = 0;  // the trade's price, the best bid or ask, or the print's size
    std::string what;  // "last 5.21 at or above 5.2"
};

// Decides which alerts fire. Only the alerts of the current symbol that are switched on take
// part; a value that is NaN, infinite or absent is ignored (it neither fires nor re-arms).
// An alert fires when its condition holds while it is armed, so a gap over the level fires as a
// touch does; the first value seen after a change of symbol or of the alerts may fire at once.
// A once alert is switched off when it fires (its `enabled` in alerts() turns false).
// Not thread-safe: the owner serialises the calls.
class AlertEvaluator {
public:
    // Replaces the alerts; every alert starts armed.
    void set_alerts(std::vector<Alert> alerts);
    [[nodiscard]] const std::vector<Alert>& alerts() const { return alerts_; }

    // The session's symbol; alerts of other symbols rest, and the LULD limits are forgotten.
    void set_symbol(std::string symbol);

    // Each appends the alerts that fired to `out`.
    void on_trade(double price, std::int64_t size, std::vector<FiredAlert>& out);
    void on_quote(std::optional<double> bid, std::optional<double> ask, std::vector<FiredAlert>& out);
    // The current limits; a pair that is not finite, not above 0 or not ordered is ignored.
    void on_bands(double limit_up, double limit_down);

    // True when some alert of the current symbol watches the best bid or ask (so the caller can
    // skip reading them otherwise).
    [[nodiscard]] bool wants_quotes() const { return !quote_watchers_.empty(); }
    [[nodiscard]] bool wants_trades() const { return !trade_watchers_.empty(); }

private:
    struct Armed {
        bool armed = true;
    };
    void rebuild();
    void check_level(std::size_t i, double value, std::vector<FiredAlert>& out);
    void check_luld(std::size_t i, double price, std::vector<FiredAlert>& out);
    void fire(std::size_t i, double value, std::string what, std::vector<FiredAlert>& out);

    std::vector<Alert> alerts_;
    std::vector<Armed> state_;
    std::string symbol_;
    std::vector<std::size_t> trade_watchers_;  // last, print, luld of the symbol, switched on
    std::vector<std::size_t> quote_watchers_;  // bid, ask
    std::optional<double> limit_up_;
    std::optional<double> limit_down_;
};

}  // namespace quandrel
