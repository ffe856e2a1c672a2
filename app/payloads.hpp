// The events the program pushes to the page, their payloads, and the one JSON encoder used for
// every payload and every command result.
//
// Encoding: members in declaration order and always present, an absent optional member as
// null (except the members of type `Omitted`, which are left out when absent), floats in the shortest form that reads back the same with a fraction or exponent (1.0),
// non-finite floats as null, integers as integers.
#pragma once

#include "book.hpp"
#include "feed_health.hpp"
#include "json_writer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel::app {

// An optional member that the encoder leaves out when absent, so that a payload without it is
// the payload as it was before the member existed.
template <typename T>
struct Omitted {
    std::optional<T> value;
};

namespace events {
inline constexpr std::string_view depth_update = "depth-update";
inline constexpr std::string_view connection_status = "connection-status";
inline constexpr std::string_view company_info = "company-info";
inline constexpr std::string_view trade_update = "trade-update";
inline constexpr std::string_view luld_connection_status = "luld-connection-status";
inline constexpr std::string_view luld_update = "luld-update";
inline constexpr std::string_view recording_status = "recording-status";
inline constexpr std::string_view feed_health = "feed-health";
inline constexpr std::string_view chart_column = "chart-column";
}  // namespace events

struct DepthUpdatePayload {
    std::vector<AggregatedLevel> bids;
    std::vector<AggregatedLevel> asks;
    std::optional<double> spread;
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    std::uint64_t update_count = 0;
    double pressure = 0.0;
    std::optional<double> pressure_z;
    double cumulative_delta = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
    double total_volume = 0.0;
    double vwap = 0.0;
    // While Flow is on: per shown level (parallel to `bids` / `asks`), its total size now minus
    // its total five seconds ago, null for a level that had none then.
    Omitted<std::vector<std::optional<std::int64_t>>> bid_flow{};
    Omitted<std::vector<std::optional<std::int64_t>>> ask_flow{};
};

// Where a trade's price stood against the book's best prices when it arrived.
enum class Quote {
    up,
    down,
    flat
};

[[nodiscard]] std::string_view to_text(Quote q);

// "up" at or above the best ask, "down" at or below the best bid, "flat" inside the spread, when
// a side is empty (or has only NaN prices), or when the price is both (a locked or crossed book between its prices) or
// not a number.
[[nodiscard]] Quote quote_of(double price, std::optional<double> best_bid,
                             std::optional<double> best_ask);

struct TradeUpdatePayload {
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
    Omitted<Quote> quote{};  // while the tape colours by quote
};

struct CompanyInfoPayload {
    std::string long_name;
    std::string industry;
    std::string category;

    friend bool operator==(const CompanyInfoPayload&, const CompanyInfoPayload&) = default;
};

struct ConnectionStatusPayload {
    bool connected = false;
    std::optional<std::string> symbol;
    std::int32_t ibkr_rows = 0;
};

struct LuldUpdatePayload {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;
};

struct LuldConnectionStatusPayload {
    bool connected = false;
};

// "feed-health", and get_state's `feed_health`: {"state","rate","age_ms","gaps","missed",
// "reconnects","transport","since","retry_ms"}, state and transport as their names.
using FeedHealthPayload = FeedHealthReading;

// Result of get_state.
struct StatePayload {
    std::optional<std::string> symbol;
    bool connected = false;
    std::size_t depth = 0;
    std::int32_t ibkr_rows = 0;
    std::optional<CompanyInfoPayload> company_info;
    bool stats_visible = true;
    bool always_on_top = false;
    bool luld_enabled = false;                       // --luld-enabled at start, then the page's last choice
    bool recording = false;                          // the session is being recorded
    std::optional<std::string> recording_file{};     // into this file
    std::optional<std::string> recording_error{};    // why recording stopped or cannot start
    std::optional<FeedHealthPayload> feed_health{};  // null without a session
};

// "recording-status", and the result of set_recording: the same three as in get_state.
struct RecordingStatusPayload {
    bool recording = false;
    std::optional<std::string> file;
    std::optional<std::string> error;
};

// Result of get_settings.
struct SettingsPayload {
    std::string remote;
    std::string api_key;  // the empty text when no key is set
    std::string luld_ws_url;
};

// Result of get_display and save_display: the display options the page applies itself.
struct DisplayPayload {
    std::int64_t tape_min = 0;
    std::int64_t large_print = 0;
    std::string tape_colours;  // "tick" or "quote"
    std::int64_t tape_rows = 0;
    bool flow = false;
    std::optional<std::string> last_symbol;
    bool chart = false;  // the chart pane is shown
    bool totals = false;
    bool high_contrast = false;
};

void write_json(json::Writer& w, const AggregatedLevel& v);
void write_json(json::Writer& w, const DisplayPayload& v);
void write_json(json::Writer& w, const DepthUpdatePayload& v);
void write_json(json::Writer& w, const TradeUpdatePayload& v);
void write_json(json::Writer& w, const CompanyInfoPayload& v);
void write_json(json::Writer& w, const ConnectionStatusPayload& v);
void write_json(json::Writer& w, const LuldUpdatePayload& v);
void write_json(json::Writer& w, const LuldConnectionStatusPayload& v);
void write_json(json::Writer& w, const StatePayload& v);
void write_json(json::Writer& w, const SettingsPayload& v);
void write_json(json::Writer& w, const RecordingStatusPayload& v);
void write_json(json::Writer& w, const FeedHealthPayload& v);

// The compact JSON text of `v`.
template <typename T>
[[nodiscard]] std::string to_json(const T& v) {
    std::string out;
    json::Writer w(out);
    write_json(w, v);
    return out;
}

// The result of a command that has none.
inline constexpr std::string_view null_json = "null";

}  // namespace quandrel::app
