// quandrel-tap: runs one relay feed client exactly as a session does and prints what it hands
// to the session, one JSON line per record, or (--stats) throughput figures once a second.
//
// Order of the printed records: the records of every channel in the order the client sent them,
// and across the four channels the order in which the client sent them too. The tap gets that
// without stamping the records: each channel holds at most one record, and each channel's
// consumer re-arms its wait in the same step in which it takes a record, so every record's
// wake-up is queued on the (single-threaded) event loop at the moment the record is sent, and
// the wake-ups run in that order. (A channel of one makes the client wait for the tap after
// every record; it changes the pace, not what is sent.) With --stats the session's channel
// capacities are used and only counts are kept, together with the feed's health: its state
// ("live", "stale" or "down"), the gaps and missed messages of the current connection, the
// reconnections and the age of the newest data envelope in milliseconds (null before the first),
// and under "bounds" the hits of each bound on what the relay sends (feed_bounds.hpp): rows
// beyond a side's bound, texts cut, JSON text messages too large or too deeply nested.
// With --alert, the alerts are evaluated as the desktop program evaluates them (on every trade,
// and on the book's best prices after each batch of changes) and each one that fires is printed
// as {"kind":"alert","id","symbol","when","what","value"}.
#include "alerts.hpp"
#include "async/channel.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "book.hpp"
#include "cli_error.hpp"
#include "config.hpp"
#include "defaults.hpp"
#include "dispatch.hpp"
#include "feed_health.hpp"
#include "json_writer.hpp"
#include "log.hpp"
#include "process_guard.hpp"
#include "recording.hpp"
#include "url.hpp"
#include "version.hpp"
#include "ws_client.hpp"
#if __has_include("quic_client.hpp")
#include "quic_client.hpp"
#define QUANDREL_TAP_HAS_QUIC 1
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace net = boost::asio;
using namespace quandrel;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string symbol;
    std::string remote = default_l2_url();
    std::optional<std::string> api_key;
    std::string protocol = "ws";
    std::string quic_url = default_quic_url();
    std::string log_level = "info";
    bool stats = false;
    bool dump_book = false;
    std::uint64_t exit_after_records = 0;
    double exit_after_idle = 0.0;
    std::string record;  // recording file; empty: none
};

// Standard output, written in large pieces; flushed by a timer and at the end.
class Out {
public:
    void line(const std::string& s) {
        buffer_ += s;
        buffer_ += '\n';
        if (buffer_.size() >= 1 << 16) flush();
    }
    void flush() {
        if (buffer_.empty()) return;
        std::fwrite(buffer_.data(), 1, buffer_.size(), stdout);
        std::fflush(stdout);
        buffer_.clear();
    }

private:
    std::string buffer_;
};

// What the tap has received, shared by the consumers (all on one thread).
struct Tally {
    explicit Tally(const std::string& symbol) : book(symbol) {}

    std::uint64_t records = 0, depth = 0, trade = 0, rt_volume = 0, company = 0;
    std::optional<Clock::time_point> first, last;
    L2Book book;
    Clock::time_point last_arrival = Clock::now();

    // Counts one record; `now` false leaves the clock to the caller (batches read it once).
    void arrived(bool now = true) {
        ++records;
        if (now) stamp();
    }
    void stamp() {
        last_arrival = Clock::now();
        if (!first) first = last_arrival;
        last = last_arrival;
    }

    [[nodiscard]] std::string stats_line(const FeedHealthReading& health, const BoundHits& bounds) const {
        std::string out;
        json::Writer w(out);
        const double span = first ? std::chrono::duration<double>(*last - *first).count() : 0.0;
        w.begin_object()
            .member("records", records)
            .member("depth", depth)
            .member("trade", trade)
            .member("rt_volume", rt_volume)
            .member("company", company)
            .member("book_rows", static_cast<std::uint64_t>(book.bids().size() + book.asks().size()))
            .member("span_seconds", span)
            .member("book_updates", book.update_count())
            .member("state", feed_state_name(health.state))
            .member("gaps", health.gaps)
            .member("missed", health.missed)
            .member("reconnects", health.reconnects)
            .member("age_ms", health.age_ms);
        // Hits of each bound on what the relay sends; rows also counts the rows the book refused.
        w.key("bounds").begin_object();
        w.member("book_rows", bounds.count(Bound::book_rows) + book.refused_rows());
        w.member("text", bounds.count(Bound::text));
        w.member("json_size", bounds.count(Bound::json_size));
        w.member("json_depth", bounds.count(Bound::json_depth));
        w.end_object();
        w.end_object();
        return out;
    }

    // {"bids":[[position,price,size,exchange],…],"asks":[…]}, rows in position order.
    [[nodiscard]] std::string book_json() const {
        std::string out;
        json::Writer w(out);
        w.begin_object();
        for (const auto& [name, side] : {std::pair{"bids", &book.bids()}, std::pair{"asks", &book.asks()}}) {
            std::vector<std::pair<std::int32_t, L2Entry>> rows;
            side->for_each([&](std::int32_t position, const L2EntryView& e) {
                rows.emplace_back(position, L2Entry{std::string(e.exchange), e.price, e.size});
            });
            std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            w.key(name).begin_array();
            for (const auto& [position, e] : rows) {
                w.begin_array().value(position).value(e.price).value(e.size).value(e.exchange).end_array();
            }
            w.end_array();
        }
        w.end_object();
        return out;
    }
};

std::string depth_json(const DepthUpdate& u) {
    std::string out;
    json::Writer w(out);
    if (u.operation == depth_op::clear_book) {
        w.begin_object().member("kind", "clear").end_object();
        return out;
    }
    w.begin_object()
        .member("kind", "depth")
        .member("position", u.position)
        .member("side", u.side == Side::bid ? "bid" : "ask")
        .member("operation", static_cast<std::uint32_t>(u.operation))
        .member("price", u.price)
        .member("size", u.size)
        .member("exchange", u.exchange)
        .end_object();
    return out;
}

std::string trade_json(const TradeUpdate& t) {
    std::string out;
    json::Writer w(out);
    w.begin_object()
        .member("kind", "trade")
        .member("time", t.time)
        .member("price", t.price)
        .member("size", t.size)
        .member("exchange", t.exchange)
        .end_object();
    return out;
}

std::string rt_volume_json(const RtVolumeUpdate& v) {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("kind", "rt_volume").member("total_volume", v.total_volume).member("vwap", v.vwap).end_object();
    return out;
}

std::string company_json(const CompanyInfoUpdate& c) {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("kind", "company");
    if (c) {
        w.member("long_name", c->long_name).member("industry", c->industry).member("category", c->category);
    } else {
        w.key("long_name").null().key("industry").null().key("category").null();
    }
    w.end_object();
    return out;
}

struct Tap {
    Tap(net::io_context& io, Options o, std::vector<Alert> alert_list)
        : ioc(io), options(std::move(o)), tally(options.symbol), signals(io, SIGINT, SIGTERM), ticker(io) {
        auto [tx, rx] = async::make_watch(false);
        stop_tx = std::move(tx);
        stop_rx = std::move(rx);
        alerts.set_alerts(std::move(alert_list));
        alerts.set_symbol(ascii_symbol(options.symbol));
    }

    void print_fired() {
        for (const auto& f : fired) {
            std::string line;
            json::Writer w(line);
            w.begin_object()
                .member("kind", "alert")
                .member("id", f.alert.id)
                .member("symbol", f.alert.symbol)
                .member("when", to_text(f.alert.when))
                .member("what", f.what)
                .member("value", f.value)
                .end_object();
            out.line(line);
        }
        fired.clear();
    }

    void check_trade(const TradeUpdate& t) {
        if (!alerts.wants_trades()) return;
        alerts.on_trade(t.price, t.size, fired);
        print_fired();
    }

    void check_quotes() {
        if (!alerts.wants_quotes()) return;
        alerts.on_quote(tally.book.best_bid(), tally.book.best_ask(), fired);
        print_fired();
    }

    void stop() { stop_tx.send(true); }

    // After each record: the exit conditions that count records.
    void after_record() {
        if (options.exit_after_records != 0 && tally.records >= options.exit_after_records) stop();
    }

    // Prints mode: one record per wake-up, the wait re-armed in the same step (see the top).
    template <typename T, typename Handle>
    net::awaitable<void> print(async::Receiver<T>& rx, Handle handle) {
        std::optional<T> v;
        for (;;) {
            const auto r = rx.try_recv(v);
            if (r == async::TryRecv::closed) break;
            if (r == async::TryRecv::value) {
                tally.arrived();
                handle(*v);
                after_record();
            }
            co_await rx.wait_ready();
        }
        consumer_ended();
    }

    // Stats mode: take everything there is, then wait.
    template <typename T, typename Handle, typename AfterBatch>
    net::awaitable<void> count(async::Receiver<T>& rx, Handle handle, AfterBatch after_batch) {
        std::optional<T> v;
        for (;;) {
            async::TryRecv r;
            bool any = false;
            while ((r = rx.try_recv(v)) == async::TryRecv::value) {
                if (!any) tally.stamp();  // the batch's first record: the clock once per batch
                any = true;
                tally.arrived(false);
                handle(*v);
                after_record();
            }
            if (any) {
                tally.stamp();
                after_batch();
            }
            if (r == async::TryRecv::closed) break;
            co_await rx.wait_ready();
        }
        consumer_ended();
    }

    void consumer_ended() {
        if (++ended < 4) return;
        // The client has ended and every channel is drained. The cancels end waits still
        // pending; a tick that has already expired, its completion queued, is not cancelled by
        // them: it sees `finished` and does not wait again.
        finished = true;
        signals.cancel();
        ticker.cancel();
    }

    net::awaitable<void> tick() {
        while (!finished) {
            ticker.expires_after(options.stats ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(100));
            auto r = co_await ticker.async_wait(net::as_tuple(net::use_awaitable));
            if (std::get<0>(r) || finished) co_return;
            if (options.stats) {
                out.line(tally.stats_line(meter->read(Clock::now()), health->bounds()));
            }
            out.flush();
            if (options.exit_after_idle > 0 && tally.first &&
                Clock::now() - tally.last_arrival > std::chrono::duration<double>(options.exit_after_idle)) {
                stop();
            }
        }
    }

    int run() {
        // The session's capacities for --stats; one record per channel for the ordered print.
        FeedChannels channels = make_feed_channels();
        if (!options.stats) {
            auto [d_tx, d_rx] = async::make_channel<DepthUpdate>(1);
            auto [t_tx, t_rx] = async::make_channel<TradeUpdate>(1);
            auto [v_tx, v_rx] = async::make_channel<RtVolumeUpdate>(1);
            auto [c_tx, c_rx] = async::make_channel<CompanyInfoUpdate>(1);
            channels = FeedChannels{FeedSenders{std::move(d_tx), std::move(t_tx), std::move(v_tx), std::move(c_tx)},
                                    FeedReceivers{std::move(d_rx), std::move(t_rx), std::move(v_rx), std::move(c_rx)}};
        }
        receivers = std::move(channels.receivers);
        health = std::make_shared<FeedHealth>(options.protocol == "quic" ? Transport::quic : Transport::websocket);
        meter = std::make_unique<FeedHealthMeter>(*health);
        channels.senders.health = health;

        std::shared_ptr<recording::Writer> recorder;
        if (!options.record.empty()) {
            recording::Header header;
            header.symbol = options.symbol;
            header.transport = options.protocol == "quic" ? Transport::quic : Transport::websocket;
            header.start_unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
            auto w = recording::Writer::create(options.record, std::move(header));
            if (!w) {
                std::fprintf(stderr, "quandrel-tap: %s\n", w.error().c_str());
                return 1;
            }
            recorder = std::move(w.value());
            channels.senders.recording = std::make_shared<recording::Hook>();
            channels.senders.recording->attach(recorder);
        }

        async::TaskHandle client;
        if (options.protocol == "quic") {
#ifdef QUANDREL_TAP_HAS_QUIC
            client = async::spawn(ioc.get_executor(),
                                  quic_client::subscribe(options.symbol, options.quic_url, options.api_key, stop_rx,
                                                         std::move(channels.senders)));
#else
            std::fprintf(stderr, "quandrel-tap: the QUIC transport is not available in this build\n");
            return 2;
#endif
        } else {
            const std::string url = options.api_key ? append_api_key(options.remote, *options.api_key) : options.remote;
            client = async::spawn(ioc.get_executor(), ws_client::subscribe(options.symbol, url, stop_rx,
                                                                           std::move(channels.senders)));
        }

        signals.async_wait([this](const boost::system::error_code& ec, int) {
            if (!ec) stop();
        });
        net::co_spawn(ioc, tick(), net::detached);

        if (options.stats) {
            const auto nothing = [] {};
            net::co_spawn(ioc, count(
                                   receivers.depth, [this](DepthUpdate& u) {
                              ++tally.depth;
                              tally.book.apply(std::move(u)); }, [this] { check_quotes(); }),
                          net::detached);
            net::co_spawn(ioc, count(
                                   receivers.trades, [this](TradeUpdate& t) {
                                       ++tally.trade;
                                       check_trade(t);
                                   },
                                   nothing),
                          net::detached);
            net::co_spawn(ioc, count(
                                   receivers.rt_volume, [this](RtVolumeUpdate&) { ++tally.rt_volume; }, nothing),
                          net::detached);
            net::co_spawn(ioc, count(
                                   receivers.company, [this](CompanyInfoUpdate&) { ++tally.company; }, nothing),
                          net::detached);
        } else {
            net::co_spawn(ioc, print(receivers.depth, [this](DepthUpdate& u) {
                              ++tally.depth;
                              out.line(depth_json(u));
                              tally.book.apply(std::move(u));
                              check_quotes();
                          }),
                          net::detached);
            net::co_spawn(ioc, print(receivers.trades, [this](TradeUpdate& t) {
                              ++tally.trade;
                              out.line(trade_json(t));
                              check_trade(t);
                          }),
                          net::detached);
            net::co_spawn(ioc, print(receivers.rt_volume, [this](RtVolumeUpdate& v) {
                              ++tally.rt_volume;
                              out.line(rt_volume_json(v));
                          }),
                          net::detached);
            net::co_spawn(ioc, print(receivers.company, [this](CompanyInfoUpdate& c) {
                              ++tally.company;
                              out.line(company_json(c));
                          }),
                          net::detached);
        }

        ioc.run();
        if (recorder) (void)recorder->stop();  // a failure was logged when it happened

        if (options.stats) out.line(tally.stats_line(meter->read(Clock::now()), health->bounds()));
        if (options.dump_book) out.line(tally.book_json());
        out.flush();
        return 0;
    }

    net::io_context& ioc;
    Options options;
    Tally tally;
    net::signal_set signals;
    net::steady_timer ticker;
    async::WatchSender<bool> stop_tx;
    async::WatchReceiver<bool> stop_rx;
    FeedReceivers receivers;
    std::shared_ptr<FeedHealth> health;
    std::unique_ptr<FeedHealthMeter> meter;
    Out out;
    int ended = 0;
    bool finished = false;  // every consumer has ended: the loop is to run out of work
    AlertEvaluator alerts;
    std::vector<FiredAlert> fired;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"Runs one relay feed client as a session does and prints every record it hands over, "
                 "one JSON line each, in arrival order",
                 "quandrel-tap"};
    app.add_option("symbol", options.symbol, "Symbol to subscribe to")->required();
    app.add_option("--remote", options.remote, "Relay Level II WebSocket URL")->capture_default_str();
    app.add_option("--api-key", options.api_key,
                   "API key, appended to the WebSocket URL as the api_key query parameter (sent on the "
                   "auth line over QUIC). Every local user can read a command line: prefer the "
                   "QUANDREL_API_KEY environment variable, which stands in when this option is absent");
    app.add_option("--protocol", options.protocol, "Feed transport")
        ->check(CLI::IsMember({"ws", "quic"}))
        ->capture_default_str();
    app.add_option("--quic-url", options.quic_url, "Relay QUIC URL")->capture_default_str();
    app.add_option("--log-level", options.log_level, "Log level on standard error")
        ->check(CLI::IsMember({"trace", "debug", "info", "warn", "error", "off"}))
        ->capture_default_str();
    app.add_flag("--stats", options.stats,
                 "Print no records: apply depth to a book and print counts once a second and at the end");
    app.add_flag("--dump-book", options.dump_book,
                 "At the end, print the book as {\"bids\":[[position,price,size,exchange],…],\"asks\":[…]}");
    app.add_option("--exit-after-records", options.exit_after_records,
                   "Raise the stop signal once this many records (the clear record included) have arrived");
    app.add_option("--exit-after-idle", options.exit_after_idle,
                   "Raise the stop signal when no record has arrived for this many seconds (after the first)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--record", options.record,
                   "Record every envelope received, with its receive time, into this new file (see "
                   "docs/recording.md)");
    std::vector<std::string> alert_exprs;
    app.add_option("--alert", alert_exprs,
                   "Evaluate an alert and print it as a JSON line when it fires: "
                   "<when><op><value>[,repeat[=<distance>]], when last, bid, ask or print, op >= or <= "
                   "(last>=5.2, print>=10000,repeat); repeatable");
    app.set_version_flag("--version", quandrel::version_line(), "Print the version");
    if (const auto status = cli::parse_or_exit_status(app, argc, argv)) return *status;

    std::vector<Alert> alerts;
    for (std::size_t i = 0; i < alert_exprs.size(); ++i) {
        auto a = alert_from_expression(alert_exprs[i], ascii_symbol(options.symbol), std::to_string(i + 1));
        if (a && a->when == AlertWhen::luld) a = Result<Alert>::failure("the tap reads no LULD feed");
        if (!a) {
            std::fprintf(stderr, "quandrel-tap: --alert: %s\n", a.error().c_str());
            return 2;
        }
        alerts.push_back(std::move(a).value());
    }

    log::install(log::Stream::standard_error, spdlog::level::from_str(options.log_level));
    std::signal(SIGPIPE, SIG_IGN);
    if (!options.api_key) {
        if (const char* key = std::getenv(config::api_key_variable)) options.api_key = std::string(key);
    }
    if (options.api_key) {
        if (!mark_non_dumpable()) log::get("quandrel_tap")->warn("Could not mark the process non-dumpable");
        if (options.protocol == "ws") (void)warn_if_key_in_clear(options.remote, log::ws_client_target, "L2 WS");
    }

    net::io_context ioc(1);
    Tap tap(ioc, std::move(options), std::move(alerts));
    const int rc = tap.run();
    return rc;
}
