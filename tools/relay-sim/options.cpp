/*
 * Turns the simulator's command line into an Options object and narrows that object to the
 * settings a feed needs. add_options() runs first and binds CLI11 options to the fields of the
 * caller's object; parsing then writes into those fields. feed() is called afterwards, by each
 * QUIC session for instance, and builds a fresh FeedOptions from what the fields hold at that
 * moment.
 */
#include "options.hpp"

#include "defaults.hpp"

#include <cmath>

namespace quandrel::sim {

FeedOptions Options::feed() const {
    FeedOptions f;
    f.seed = seed;
    // Dollars become integer price units: 4.25 gives 42500. The product is rounded, not cut,
    // because many decimal prices have no exact double and may land just below the whole number. 0
    // stays 0, which stands for a price derived from the symbol.
    f.start_price = start_price > 0.0 ? static_cast<Price>(std::llround(start_price * static_cast<double>(price_scale))) : 0;
    f.gap_every = gap_every;
    f.stamp_trade_time = stamp_trade_time;
    return f;
}

// CLI11 keeps references to the fields, so `o` must outlive the parsing of `app`. The listen
// address is filled in before its option is declared, and capturing is switched on before the
// first option, since defaults are captured as each option is added.
void add_options(CLI::App& app, Options& o) {
    o.listen = std::string(default_relay_host) + ":" + std::to_string(default_relay_port);
    app.option_defaults()->always_capture_default();
    app.add_option("--listen", o.listen, "Address to listen on, HOST:PORT (port 0: any free port)");
    app.add_option("--port-file", o.port_file, "Write the bound port to this file once listening");
    // The field stays empty without this option, and the key check is then skipped. The QUIC
    // endpoint compares the same key with the api_key member of the client's auth line.
    app.add_option("--api-key", o.api_key,
                   "Accept only upgrade requests whose api_key query value is this key")
        ->always_capture_default(false);
    app.add_option("--seed", o.seed, "Seed of the synthetic market");
    app.add_option("--start-price", o.start_price,
                   "Start price of every symbol's market (default: derived from the symbol, $3-$7)")
        ->check(CLI::NonNegativeNumber);
    // Zero must be refused here: the pacing in QuicSession::stream() divides by the rate.
    app.add_option("--rate", o.rate, "Stream messages per second and connection")
        ->check(CLI::PositiveNumber);
    app.add_option("--ping-interval", o.ping_interval, "Seconds between {\"type\":\"Ping\"} keep-alives")
        ->check(CLI::PositiveNumber);
    app.add_flag("--firehose", o.firehose, "Send as fast as the connection takes");
    app.add_flag("--stamp-trade-time", o.stamp_trade_time,
                 "Give each trade the wall-clock time (UTC, HH:MM:SS.mmm) at which it is sent, "
                 "instead of the market's simulated time");
    // On a QUIC connection this limit is tested before --close-after and --quiet-after, so it wins
    // when several are reached at the same envelope.
    app.add_option("--count", o.count,
                   "Envelopes per connection; then the book dump text and a clean close (0: no limit)");
    app.add_option("--gap-every", o.gap_every, "Fault: skip a sequence number every N envelopes");
    app.add_option("--garbage-every", o.garbage_every,
                   "Fault: an undecodable binary frame after every N envelopes");
    app.add_option("--close-after", o.close_after,
                   "Fault: drop the connection without a closing handshake after N envelopes");
    app.add_option("--quiet-after", o.quiet_after,
                   "Fault: send no more data after N envelopes, but keep the connection open and "
                   "go on answering pings and sending keep-alives (0: never)");
    app.add_flag("--refuse", o.refuse, "Fault: accept TCP connections but refuse every upgrade");
    app.add_option("--quic", o.quic, "Also serve the Level II feed over QUIC on HOST:PORT (port 0: any free port)");
    app.add_option("--cert", o.cert, "QUIC: PEM certificate chain");
    app.add_option("--key", o.key, "QUIC: PEM private key");
    app.add_flag("--all-reliable", o.all_reliable, "QUIC: send every message on its own stream, none as a datagram");
    app.add_flag("--bad-auth-reply", o.bad_auth_reply, "QUIC fault: answer the auth line without a quoted ok");
    app.add_flag("--silent-auth", o.silent_auth,
                 "QUIC fault: never answer the auth line, keeping the connection open");
    app.add_flag("--idle", o.idle, "QUIC fault: send nothing after the contract information and the snapshot");
    app.add_flag("--oversize-frame", o.oversize_frame,
                 "QUIC fault: after the snapshot, stream frames of 0, 1000000 and 1000001 bytes");
    // A non-empty text here also replaces the reply chosen by --bad-auth-reply.
    app.add_option("--auth-reply", o.auth_reply, "QUIC: the reply line to the auth line (default {\"status\":\"ok\"})");
    app.add_option("--book-after", o.book_after,
                   "Print the book dump that --book-symbol's market holds after this many stream "
                   "messages (following the contract information and the snapshot), then exit "
                   "without listening; --seed and --start-price apply")
        ->always_capture_default(false);
    app.add_option("--book-symbol", o.book_symbol, "The symbol for --book-after");
    // The path is checked while parsing, so a missing file is reported before anything is served.
    app.add_option("--replay", o.replay,
                   "Serve this recording instead of the synthetic market: its envelopes byte for byte, "
                   "paced by their recorded receive times, to any symbol subscribed")
        ->check(CLI::ExistingFile);
    app.add_option("--speed", o.speed, "Replay: the recorded pace times this factor, or max");
    app.add_flag("--loop", o.loop, "Replay: start over at the end instead of closing");
    app.add_option("--log-level", o.log_level, "trace, debug, info, warn, error or off")
        ->check(CLI::IsMember({"trace", "debug", "info", "warn", "error", "off"}));
}

}  // namespace quandrel::sim
