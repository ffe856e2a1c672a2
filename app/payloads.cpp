#include "payloads.hpp"

namespace quandrel::app {
namespace {

template <typename T>
void write_optional(json::Writer& w, std::string_view name, const std::optional<T>& v) {
    w.key(name);
    if (v) {
        write_json(w, *v);
    } else {
        w.null();
    }
}

void write_levels(json::Writer& w, std::string_view name, const std::vector<AggregatedLevel>& v) {
    w.key(name).begin_array();
    for (const auto& level : v) write_json(w, level);
    w.end_array();
}

}  // namespace

void write_json(json::Writer& w, const AggregatedLevel& v) {
    w.begin_object().member("price", v.price).member("total_size", v.total_size);
    w.key("exchanges").begin_array();
    for (const auto& [venue, size] : v.exchanges) w.begin_array().value(venue).value(size).end_array();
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
        .member("vwap", v.vwap)
        .end_object();
}

void write_json(json::Writer& w, const TradeUpdatePayload& v) {
    w.begin_object()
        .member("time", v.time)
        .member("price", v.price)
        .member("size", v.size)
        .member("exchange", v.exchange)
        .end_object();
}

void write_json(json::Writer& w, const CompanyInfoPayload& v) {
    w.begin_object()
        .member("long_name", v.long_name)
        .member("industry", v.industry)
        .member("category", v.category)
        .end_object();
}

void write_json(json::Writer& w, const ConnectionStatusPayload& v) {
    w.begin_object()
        .member("connected", v.connected)
        .member("symbol", v.symbol)
        .member("ibkr_rows", v.ibkr_rows)
        .end_object();
}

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
