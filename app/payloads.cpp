/*
 * Writes the payloads sent to the page as JSON, and sorts a trade's price into up, down or flat
 * against the best prices. Each write_json overload writes one complete object, so a larger
 * payload nests a smaller one by calling its overload after a key or inside an array. Absent
 * values come in two forms: write_optional keeps the key and writes null, while write_omitted
 * leaves the key out. The key names are literals here, so renaming one changes what the receiver
 * must read.
 */
#include "payloads.hpp"

#include "feed_bounds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include <cmath>

namespace quandrel::app {
namespace {

// A key must be followed by a value, so the empty case writes null to keep the object well formed.
// T needs a write_json overload of its own.
template <typename T>
void write_optional(json::Writer& w, std::string_view name, const std::optional<T>& v) {
    w.key(name);
    if (v) {
        write_json(w, *v);
    } else {
        w.null();
    }
}

// An empty ladder still gets its key, with an empty array.
void write_levels(json::Writer& w, std::string_view name, const std::vector<AggregatedLevel>& v) {
    w.key(name).begin_array();
    for (const auto& level : v) write_json(w, level);
    w.end_array();
}

// There are two levels of absence: no vector means no key at all, while an empty vector gives an
// empty array. Inside the array each change is itself optional and keeps its place, so positions
// do not shift.
void write_omitted(json::Writer& w, std::string_view name,
                   const Omitted<std::vector<std::optional<std::int64_t>>>& v) {
    if (!v.value) return;
    w.key(name).begin_array();
    for (const auto& change : *v.value) w.value(change);
    w.end_array();
}

void write_omitted(json::Writer& w, std::string_view name, const Omitted<Quote>& v) {
    if (v.value) w.member(name, to_text(*v.value));
}

}  // namespace

// The last return serves a value outside the three enumerators, for which the switch has no case.
std::string_view to_text(Quote q) {
    switch (q) {
        case Quote::up: return "up";
        case Quote::down: return "down";
        case Quote::flat: return "flat";
    }
    return "flat";
}

// With a best bid of 10.00 and a best ask of 10.02, a price of 10.02 or more is up, 10.00 or less
// is down, and 10.01 is flat.
Quote quote_of(double price, std::optional<double> best_bid, std::optional<double> best_ask) {
    // A side whose every row has a NaN price counts as missing.
    if (!best_bid || !best_ask || std::isnan(*best_bid) || std::isnan(*best_ask)) return Quote::flat;
    // Comparisons with NaN are false: a NaN price is neither up nor down.
    const bool at_ask = price >= *best_ask;
    const bool at_bid = price <= *best_bid;
    // Both flags can hold when the bid is at or above the ask. With both at 10.00, a trade at
    // 10.00 is flat and one at 10.01 is up; with bid 10.05 and ask 10.00, a trade at 10.02 meets
    // both tests and is flat.
    if (at_ask && !at_bid) return Quote::up;
    if (at_bid && !at_ask) return Quote::down;
    return Quote::flat;
}

// `total_size` is written as stored, so cutting the venues does not change it. If three venues lie
// past the bound with sizes 100, 200 and 50, the last entry is ["+3 more",350].
void write_json(json::Writer& w, const AggregatedLevel& v) {
    w.begin_object().member("price", v.price).member("total_size", v.total_size);
    // The first venues up to the bound, then the rest as one "+N more" entry with their sizes
    // summed (saturating like the level's total).
    w.key("exchanges").begin_array();
    const std::size_t shown = std::min(v.exchanges.size(), bounds::max_level_venues);
    for (std::size_t i = 0; i < shown; ++i) {
        w.begin_array().value(v.exchanges[i].first).value(v.exchanges[i].second).end_array();
    }
    if (shown < v.exchanges.size()) {
        std::int64_t rest = 0;
        for (std::size_t i = shown; i < v.exchanges.size(); ++i) {
            // On overflow the builtin has already stored the wrapped sum in `rest`, so it is
            // replaced by a limit. Two numbers overflow only when they share a sign, so the sign
            // of the added size tells which limit applies.
            if (__builtin_add_overflow(rest, v.exchanges[i].second, &rest)) {
                rest = v.exchanges[i].second > 0 ? std::numeric_limits<std::int64_t>::max()
                                                 : std::numeric_limits<std::int64_t>::min();
            }
        }
        w.begin_array().value(fmt::format("+{} more", v.exchanges.size() - shown)).value(rest).end_array();
    }
    w.end_array().end_object();
}

void write_json(json::Writer& w, const DepthUpdatePayload& v) {
    w.begin_object();
    write_levels(w, "bids", v.bids);
    write_levels(w, "asks", v.asks);
    w.member("spread", v.spread)
        .member("best_bid", v.best_bid)
        .member("best_ask", v.best_ask)
        .member("update_count", v.update_count)
        .member("pressure", v.pressure)
        .member("pressure_z", v.pressure_z)
        .member("cumulative_delta", v.cumulative_delta)
        .member("upticks", v.upticks)
        .member("downticks", v.downticks)
        .member("total_volume", v.total_volume)
        .member("vwap", v.vwap);
    // These two keys are present only when the payload holds flow changes, unlike the members
    // above, which are written every time.
    write_omitted(w, "bid_flow", v.bid_flow);
    write_omitted(w, "ask_flow", v.ask_flow);
    w.end_object();
}

void write_json(json::Writer& w, const TradeUpdatePayload& v) {
    w.begin_object()
        .member("time", v.time)
        .member("price", v.price)
        .member("size", v.size)
        .member("exchange", v.exchange);
    // Without a quote the key is missing, which differs from "flat", a real result of quote_of.
    write_omitted(w, "quote", v.quote);
    w.end_object();
}

void write_json(json::Writer& w, const CompanyInfoPayload& v) {
    w.begin_object()
        .member("long_name", v.long_name)
        .member("industry", v.industry)
        .member("category", v.category)
        .end_object();
}

// StatePayload repeats these three members under the same keys, so a renamed key has to change in
// both.
void write_json(json::Writer& w, const ConnectionStatusPayload& v) {
    w.begin_object()
        .member("connected", v.connected)
        .member("symbol", v.symbol)
        .member("ibkr_rows", v.ibkr_rows)
        .end_object();
}

// A limit of 0 can also stand for one that the message lacked or mistyped, since luld_update_from
// fills it in that way.
void write_json(json::Writer& w, const LuldUpdatePayload& v) {
    w.begin_object()
        .member("symbol", v.symbol)
        .member("limit_up", v.limit_up)
        .member("limit_down", v.limit_down)
        .member("indicator", v.indicator)
        .end_object();
}

void write_json(json::Writer& w, const LuldConnectionStatusPayload& v) {
    w.begin_object().member("connected", v.connected).end_object();
}

// A whole snapshot: company info and feed health are nested as objects, or null while there are
// none. The cast gives the writer a fixed-width integer whatever type `depth` has.
void write_json(json::Writer& w, const StatePayload& v) {
    w.begin_object()
        .member("symbol", v.symbol)
        .member("connected", v.connected)
        .member("depth", static_cast<std::uint64_t>(v.depth))
        .member("ibkr_rows", v.ibkr_rows);
    write_optional(w, "company_info", v.company_info);
    w.member("stats_visible", v.stats_visible)
        .member("always_on_top", v.always_on_top)
        .member("luld_enabled", v.luld_enabled)
        .member("recording", v.recording)
        .member("recording_file", v.recording_file)
        .member("recording_error", v.recording_error);
    write_optional(w, "feed_health", v.feed_health);
    w.end_object();
}

// State and transport go out as names, so renumbering their enumerators leaves the JSON unchanged.
void write_json(json::Writer& w, const FeedHealthPayload& v) {
    w.begin_object()
        .member("state", feed_state_name(v.state))
        .member("rate", v.rate)
        .member("age_ms", v.age_ms)
        .member("gaps", v.gaps)
        .member("missed", v.missed)
        .member("reconnects", v.reconnects)
        .member("transport", transport_name(v.transport))
        .member("since", v.since)
        .member("retry_ms", v.retry_ms)
        .end_object();
}

// The same facts appear in StatePayload under the longer keys "recording_file" and
// "recording_error".
void write_json(json::Writer& w, const RecordingStatusPayload& v) {
    w.begin_object().member("recording", v.recording).member("file", v.file).member("error", v.error).end_object();
}

void write_json(json::Writer& w, const SettingsPayload& v) {
    w.begin_object()
        .member("remote", v.remote)
        .member("api_key", v.api_key)
        .member("luld_ws_url", v.luld_ws_url)
        .end_object();
}

}  // namespace quandrel::app

namespace quandrel::app {

// Writes the full set of members on each call, not just those that changed.
void write_json(json::Writer& w, const DisplayPayload& v) {
    w.begin_object()
        .member("tape_min", v.tape_min)
        .member("large_print", v.large_print)
        .member("tape_colours", v.tape_colours)
        .member("tape_rows", v.tape_rows)
        .member("flow", v.flow)
        .member("last_symbol", v.last_symbol)
        .member("chart", v.chart)
        .member("totals", v.totals)
        .member("high_contrast", v.high_contrast)
        .end_object();
}

}  // namespace quandrel::app
