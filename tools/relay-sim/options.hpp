// The simulator's command line. Kept in one struct with one function that declares the options
// on a CLI11 app, so further endpoints add their options next to these.
#pragma once

#include "feed.hpp"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quandrel::sim {

class Replay;

struct Options {
    std::string listen;                  // HOST:PORT ([v6]:PORT); port 0 picks a free one
    std::string port_file;               // where to write the bound port, when given
    std::optional<std::string> api_key;  // required key; absent: every key or none is accepted
    std::uint64_t seed = 1;
    double start_price = 0.0;  // 0: derived from the symbol
    double rate = 200.0;       // stream envelopes per second
    bool firehose = false;     // as fast as the connection takes
    std::uint64_t count = 0;   // envelopes per connection before the book dump and a clean close
    double ping_interval = 15.0;
    bool stamp_trade_time = false;  // trades carry their wall-clock send time
    // Faults
    std::uint64_t gap_every = 0;
    std::uint64_t garbage_every = 0;
    std::uint64_t close_after = 0;
    std::uint64_t quiet_after = 0;  // no more data after N envelopes; the connection stays open
    bool refuse = false;
    // QUIC endpoint (off unless `quic` is set)
    std::string quic;             // HOST:PORT
    std::string cert;             // PEM certificate chain
    std::string key;              // PEM private key
    bool all_reliable = false;    // every message on its own stream
    bool bad_auth_reply = false;  // fault: a reply without the quoted ok
    bool silent_auth = false;     // fault: the auth line is never answered
    bool idle = false;            // fault: nothing after the subscription's first two messages
    bool oversize_frame = false;  // fault: stream frames of 0, 1000000 and 1000001 bytes
    std::string auth_reply;       // the reply line to send instead of the usual one
    std::string log_level = "info";
    // Offline: print the book of `book_symbol`'s market after this many stream messages and
    // exit without listening (what a client holds after that many, for tests that compare).
    std::optional<std::uint64_t> book_after;
    std::string book_symbol;
    // Replay of a recording instead of the synthetic market
    std::string replay;       // the recording; empty: the synthetic market
    std::string speed = "1";  // a positive factor, or "max"
    bool loop = false;
    std::shared_ptr<Replay> replay_source;  // loaded from `replay` at start-up

    [[nodiscard]] FeedOptions feed() const;
};

// Declares every option on `app`, bound to `o` (which carries the defaults).
void add_options(CLI::App& app, Options& o);

}  // namespace quandrel::sim
