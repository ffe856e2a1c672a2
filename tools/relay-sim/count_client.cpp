// quandrel-relay-count: subscribes to a relay's Level II endpoint with Beast and counts frames
// until the relay closes the connection: the reading end of the firehose benchmark.
#include "cli_error.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

// True when the envelope's "type" is "depth". The relay writes "seq" first and "type" second;
// other layouts are not counted as depth.
bool is_depth(const std::uint8_t* p, std::size_t n) {
    // The first byte, the map header, is skipped unread. The 16-byte minimum also covers the reads
    // up to p[5] made before the exact length check at the end.
    if (n < 16 || std::memcmp(p + 1, "\xa3seq", 4) != 0) return false;
    std::size_t i = 5;
    const std::uint8_t t = p[i];
    // Finds the width of the sequence number from its first byte, as any other marker is taken for
    // the 9-byte form. For 300, encoded as cd 01 2c, i goes from 5 to 8.
    i += t < 0x80 ? 1 : t == 0xcc ? 2
                    : t == 0xcd   ? 3
                    : t == 0xce   ? 5
                                  : 9;
    // The 11 bytes compared must all lie inside the frame, so a sequence number of 300 needs n to
    // be at least 19.
    return i + 11 <= n && std::memcmp(p + i, "\xa4type\xa5"
                                             "depth",
                                      11) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    std::string port = "30083";
    std::string symbol = "ABAT";
    CLI::App app{"Counts the frames a relay sends on its Level II endpoint", "quandrel-relay-count"};
    app.add_option("--host", host, "Relay host");
    app.add_option("--port", port, "Relay port");
    app.add_option("--symbol", symbol, "Symbol to subscribe to");
    if (const auto status = quandrel::cli::parse_or_exit_status(app, argc, argv)) return *status;

    asio::io_context ioc;
    beast::websocket::stream<tcp::socket> ws(ioc);
    try {
        tcp::resolver resolver(ioc);
        asio::connect(ws.next_layer(), resolver.resolve(host, port));
        ws.handshake(host + ":" + port, "/api/ws/l2");
        ws.text(true);
        ws.write(asio::buffer("{\"action\":\"subscribe\",\"symbol\":\"" + symbol + "\"}"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quandrel-relay-count: %s\n", e.what());
        return 1;
    }

    beast::flat_buffer buffer;
    std::uint64_t binary = 0, depth = 0, text = 0, bytes = 0;
    std::chrono::steady_clock::time_point first{}, last{};
    beast::error_code ec;
    // Ends only through ec: Beast reports an orderly close as an error too, and the comparison
    // with error::closed after the loop tells it from a broken connection.
    for (;;) {
        ws.read(buffer, ec);
        if (ec) break;
        if (ws.got_binary()) {
            // The clock starts at the first binary frame, which leaves connecting and subscribing
            // out of the rates.
            if (binary == 0) first = std::chrono::steady_clock::now();
            ++binary;
            bytes += buffer.size();
            depth += is_depth(static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size()) ? 1 : 0;
        } else {
            ++text;
        }
        // read appends to the buffer, so without this the next frame would be measured and parsed
        // together with the previous ones.
        buffer.consume(buffer.size());
    }
    last = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(last - first).count();
    const bool clean = ec == beast::websocket::error::closed;
    // The string from ec.message() is a temporary that lives until printf returns, so its c_str()
    // can be passed here but not kept.
    std::printf("binary_frames %llu\ndepth_frames %llu\ntext_frames %llu\npayload_bytes %llu\nseconds %.3f\n"
                "frames_per_second %.0f\ndepth_per_second %.0f\nend %s\n",
                static_cast<unsigned long long>(binary), static_cast<unsigned long long>(depth),
                static_cast<unsigned long long>(text), static_cast<unsigned long long>(bytes), seconds,
                seconds > 0 ? static_cast<double>(binary) / seconds : 0.0,
                seconds > 0 ? static_cast<double>(depth) / seconds : 0.0,
                clean ? "closed" : ec.message().c_str());
    // A script can tell the outcomes apart: 0 for an orderly close, 2 for any other end of the
    // stream, 1 for a failure to connect or subscribe.
    return clean ? 0 : 2;
}
