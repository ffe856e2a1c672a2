/*
 * Turns a simulated market into one connection's numbered envelopes. subscribe() creates the
 * market and its encoder; after that, each sending method takes a sequence number and has the
 * encoder append to the caller's buffer. They share the same counters and dereference both objects
 * unchecked, so subscribe() must come first. The free functions build JSON texts, among them a
 * book dump from a feed run without a connection.
 */
#include "feed.hpp"

#include "json_writer.hpp"

#include <chrono>

namespace quandrel::sim {

// Market and encoder are replaced together, since the encoder holds the symbol already encoded;
// replacing one alone would label envelopes with the wrong symbol.
void Feed::subscribe(std::string_view symbol) {
    market_ = std::make_unique<Market>(symbol, options_.seed, options_.start_price);
    encoder_ = std::make_unique<EnvelopeEncoder>(symbol);
}

// Gaps are timed by the envelope count, not by the sequence number, which runs ahead after each
// gap. With gap_every 3 the numbers are 1, 2, 4, 5, 6, 8.
std::uint64_t Feed::take_seq(bool& gap) noexcept {
    ++envelopes_;
    gap = options_.gap_every != 0 && envelopes_ % options_.gap_every == 0;
    seq_ += gap ? 2 : 1;
    return seq_;
}

Sent Feed::contract_info(Buffer& out) {
    Sent s;
    s.seq = take_seq(s.gap);
    encoder_->contract_info(out, s.seq, market_->company());
    return s;
}

// Encodes the book as it stands without advancing the market, so the next event applies on top of
// it.
Sent Feed::snapshot(Buffer& out) {
    Sent s;
    s.seq = take_seq(s.gap);
    encoder_->snapshot(out, s.seq, *market_);
    return s;
}

Sent Feed::next(Buffer& out) {
    Sent s;
    market_->next(event_);
    // The time is replaced before encoding and only in the event, so the market's own clock is not
    // touched.
    if (options_.stamp_trade_time && event_.kind == EventKind::trade) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        format_time_of_day(static_cast<std::uint64_t>(now.count()), event_.time);
    }
    s.seq = take_seq(s.gap);
    s.kind = event_.kind;
    encoder_->event(out, s.seq, event_);
    return s;
}

// Also works before subscribe(): the symbol is then empty and both arrays have no rows.
std::string Feed::book_dump() const {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("type", "BookDump");
    w.member("symbol", market_ ? market_->symbol() : std::string());
    w.member("seq", seq_);
    for (BookSide s : {BookSide::bid, BookSide::ask}) {
        w.key(s == BookSide::bid ? "bids" : "asks").begin_array();
        if (market_) {
            const SideRows& rows = market_->rows(s);
            for (int pos = 0; pos < max_rows; ++pos) {
                const Row& r = rows[static_cast<std::size_t>(pos)];
                if (!r.used) continue;
                w.begin_array()
                    .value(pos)
                    .value(to_dollars(r.price))
                    .value(static_cast<std::int64_t>(r.size))
                    .value(venue_codes()[r.venue])
                    .end_array();
            }
        }
        w.end_array();
    }
    w.end_object();
    return out;
}

// The two opening envelopes take sequence numbers too, so with gaps off and 10 messages the dump
// reports seq 12.
std::string book_after(const FeedOptions& options, std::string_view symbol, std::uint64_t messages) {
    Feed feed(options);
    feed.subscribe(symbol);
    Buffer scratch;
    (void)feed.contract_info(scratch);
    (void)feed.snapshot(scratch);
    for (std::uint64_t i = 0; i < messages; ++i) {
        // Drops the bytes but keeps the capacity, so a long run does not pile up envelopes.
        scratch.clear();
        (void)feed.next(scratch);
    }
    return feed.book_dump();
}

std::string luld_band_json(const Market& m, std::string_view indicator) {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("type", "Luld").key("data").begin_object();
    w.member("symbol", m.symbol());
    w.member("limit_up", to_dollars(m.limit_up()));
    w.member("limit_down", to_dollars(m.limit_down()));
    w.member("indicator", indicator);
    w.end_object().end_object();
    return out;
}

std::string status_json(std::string_view status, std::string_view symbol, std::string_view message) {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("type", "Status").member("status", status).member("symbol", symbol);
    w.member("message", message).end_object();
    return out;
}

}  // namespace quandrel::sim
