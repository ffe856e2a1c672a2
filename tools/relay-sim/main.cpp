// quandrel-relay-sim: a local relay with a synthetic market, speaking the relay's WebSocket
// protocol on the Level II and LULD endpoints.
#include "cli_error.hpp"
#include "feed.hpp"
#include "log.hpp"
#include "process_guard.hpp"
#include "options.hpp"
#include "quic_server.hpp"
#include "replay.hpp"
#include "server.hpp"
#include "sim_log.hpp"
#include "version.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

// Returns false if the temporary file can't be written or the rename fails; a port file that was
// there before then keeps its old content.
bool write_port_file(const std::string& path, unsigned short port) {
    // Written whole under a temporary name, then renamed: a reader never sees half a number.
    const std::string tmp = path + ".tmp";
    {
        // The inner scope closes the stream, and so flushes it, before the rename.
        std::ofstream f(tmp, std::ios::trunc);
        f << port << '\n';
        if (!f) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quandrel;
    // Shared because both servers are given the same options; the replay source is filled in
    // before either is constructed.
    auto options = std::make_shared<sim::Options>();
    CLI::App app{"Local relay simulator: Level II and LULD WebSocket endpoints over a synthetic market",
                 "quandrel-relay-sim"};
    sim::add_options(app, *options);
    app.set_version_flag("--version", version_line(), "Print the version");
    if (const auto status = cli::parse_or_exit_status(app, argc, argv)) return *status;

    // A pure computation that prints its result and ends before logging, signals or sockets are
    // set up.
    if (options->book_after) {
        if (options->book_symbol.empty()) {
            std::fprintf(stderr, "--book-after needs --book-symbol\n");
            return 2;
        }
        std::printf("%s\n", sim::book_after(options->feed(), options->book_symbol, *options->book_after).c_str());
        return 0;
    }

    log::install(log::Stream::standard_error, spdlog::level::from_str(options->log_level));
    // With the default action, writing to a connection that the peer has closed would end the
    // process; ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    // The key the clients must present stays out of core files and other processes' reach.
    if (options->api_key && !mark_non_dumpable()) sim::logger().warn("Could not mark the process non-dumpable");

    // The recording is loaded before any socket opens, so a bad speed or file ends the program
    // with status 1 before an address is announced.
    if (!options->replay.empty()) {
        const auto speed = sim::parse_speed(options->speed);
        if (!speed) {
            sim::logger().error("{}", speed.error());
            return 1;
        }
        auto replay = sim::Replay::load(options->replay, speed.value(), options->loop);
        if (!replay) {
            sim::logger().error("cannot replay: {}", replay.error());
            return 1;
        }
        options->replay_source = std::move(replay.value());
        const auto& r = *options->replay_source;
        sim::logger().info("replaying {}: {} envelopes of {} over {} in {} connection(s), speed {}{}",
                           options->replay, r.envelopes(), r.header().symbol,
                           transport_name(r.header().transport), r.connections(), options->speed,
                           r.loop() ? ", looping" : "");
    }

    // The hint of 1 matches the single call to run below: all handlers run on this thread.
    boost::asio::io_context ioc(1);
    // Registered before anything is announced: a signal that comes early waits for the handler.
    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    sim::Server server(ioc, options);
    const auto bound = server.listen();
    if (!bound) {
        sim::logger().error("{}", bound.error());
        return 1;
    }
    // The address comes from what listen returned, not from the options. IPv6 addresses get
    // brackets, as in [::1]:30083, to keep their colons apart from the port's.
    const auto& ep = bound.value();
    const std::string address = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    std::printf("listening %s:%u\n", address.c_str(), static_cast<unsigned>(ep.port()));
    // Into a pipe or file stdout is fully buffered, and a parent waiting for this line would not
    // get it until much later.
    std::fflush(stdout);
    // Comes after listen has succeeded, so whoever reads the file finds a port that is already
    // bound.
    if (!options->port_file.empty() && !write_port_file(options->port_file, ep.port())) {
        sim::logger().error("cannot write the port file {}", options->port_file);
        return 1;
    }
    if (options->replay_source) {
        sim::logger().info("relay simulator listening on {}:{} (replay of {})", address, ep.port(), options->replay);
    } else {
        sim::logger().info("relay simulator listening on {}:{} (seed {}, {})", address, ep.port(), options->seed,
                           options->firehose ? std::string("firehose") : fmt::format("{} messages/s", options->rate));
    }

    // Declared after ioc, so it is destroyed before the context it was constructed with. It stays
    // null without --quic, which the signal handler checks.
    std::unique_ptr<sim::QuicServer> quic;
    if (!options->quic.empty()) {
        if (options->cert.empty() || options->key.empty()) {
            sim::logger().error("--quic needs --cert and --key");
            return 1;
        }
        quic = std::make_unique<sim::QuicServer>(ioc, options);
        const auto qbound = quic->listen();
        if (!qbound) {
            sim::logger().error("{}", qbound.error());
            return 1;
        }
        const auto& qep = qbound.value();
        const std::string qaddress =
            qep.address().is_v6() ? "[" + qep.address().to_string() + "]" : qep.address().to_string();
        std::printf("quic listening %s:%u\n", qaddress.c_str(), static_cast<unsigned>(qep.port()));
        std::fflush(stdout);
        sim::logger().info("QUIC endpoint listening on {}:{}", qaddress, qep.port());
        quic->start();
    }

    // ec is set when the wait is cancelled rather than met by a signal. The captures by reference
    // hold because server and quic outlive ioc.run(). The wait is not renewed, so a second signal
    // does not start another shutdown.
    signals.async_wait([&](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        sim::logger().info("signal {} received, shutting down", sig);
        server.shutdown();
        if (quic) quic->shutdown();
    });
    // Handlers run only inside run, which blocks until no work is left; after a signal that means
    // once the shutdown has let the pending operations finish.
    server.start();
    ioc.run();
    sim::logger().info("stopped");
    return 0;
}
