// quandrel-decode: decodes relay envelopes given as hex, one per line on standard input, and
// prints one line per envelope: the envelope as a compact JSON object, or "error: " and the
// reason. White space inside a line is ignored and empty lines are skipped. Exit status 0 once
// the input has been read to its end; 1 on a read or write failure; 2 on a usage error.
//
// With --recording FILE it prints a recording instead (docs/recording.md): a line with its
// header, then one line per record with its receive time and the decoded envelope or the decode
// error. Exit status 1 when the file is refused (not a recording, newer format, empty); a file
// cut off by a crash prints every whole record, then a warning on standard error, and exits 0.
#include "hex.hpp"
#include "json_writer.hpp"
#include "l2_types.hpp"
#include "log.hpp"
#include "recording.hpp"
#include "version.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using namespace quandrel;

constexpr std::string_view usage =
    "usage: quandrel-decode < payloads\n"
    "       quandrel-decode --recording FILE\n"
    "       quandrel-decode --version\n"
    "Reads one MessagePack envelope per line, written in hex (white space ignored, empty lines\n"
    "skipped), and prints each as one JSON line, or \"error: \" and the reason.\n"
    "With --recording, prints the recording FILE as JSON lines: its header, then per record\n"
    "{\"offset_ns\":…,\"kind\":…} with the decoded \"envelope\" or its decode \"error\".\n";

void write_entries(json::Writer& w, std::string_view key, const std::vector<SnapshotEntry>& entries) {
    w.key(key).begin_array();
    for (const auto& e : entries) {
        w.begin_object()
            .member("position", e.position)
            .member("side", e.side)
            .member("price", e.price)
            .member("size", e.size)
            .member("exchange", e.exchange)
            .end_object();
    }
    w.end_array();
}

// Members: seq, type, then the message's fields in the order the message defines them, under their
// wire keys.
void write_envelope(std::string& out, const L2Envelope& env) {
    json::Writer w(out);
    w.begin_object().member("seq", env.seq).member("type", message_tag(env.msg));
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            w.member("symbol", m.symbol);
            if constexpr (std::is_same_v<M, msg::Depth>) {
                w.member("position", m.position)
                    .member("operation", m.operation)
                    .member("side", m.side)
                    .member("price", m.price)
                    .member("size", m.size)
                    .member("exchange", m.exchange);
            } else if constexpr (std::is_same_v<M, msg::Trade>) {
                w.member("time", m.time).member("price", m.price).member("size", m.size).member("exchange", m.exchange);
            } else if constexpr (std::is_same_v<M, msg::RtVolume>) {
                w.member("total_volume", m.total_volume).member("vwap", m.vwap);
            } else if constexpr (std::is_same_v<M, msg::ContractInfo>) {
                w.member("long_name", m.long_name).member("industry", m.industry).member("category", m.category);
            } else if constexpr (std::is_same_v<M, msg::Snapshot>) {
                write_entries(w, "bids", m.bids);
                write_entries(w, "asks", m.asks);
            } else {
                static_assert(std::is_same_v<M, msg::DepthStatus>);
                w.member("message", m.message);
            }
        },
        env.msg);
    w.end_object();
}

int print_recording(const std::string& path) {
    auto reader = recording::Reader::open(path);
    if (!reader) {
        std::fprintf(stderr, "quandrel-decode: %s\n", reader.error().c_str());
        return 1;
    }
    std::string out;
    {
        const auto& h = reader->header();
        json::Writer w(out);
        w.begin_object()
            .member("format_version", static_cast<std::uint32_t>(h.version))
            .member("symbol", h.symbol)
            .member("transport", transport_name(h.transport))
            .member("start_unix_ns", h.start_unix_ns)
            .end_object();
        out += '\n';
    }
    while (auto r = reader->next()) {
        json::Writer w(out);
        w.begin_object().member("offset_ns", r->offset_ns).member("kind", recording::kind_name(r->kind));
        if (recording::is_envelope(r->kind)) {
            w.member("bytes", static_cast<std::uint64_t>(r->bytes.size()));
            if (auto env = decode_envelope(r->bytes); env.ok()) {
                w.key("envelope");
                std::string inner;
                write_envelope(inner, env.value());
                w.raw(inner);
            } else {
                w.member("error", env.error());
            }
        }
        w.end_object();
        out += '\n';
        if (out.size() >= 1 << 16) {
            if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
            out.clear();
        }
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--recording") {
        log::install(log::Stream::standard_error, spdlog::level::warn);
        return print_recording(argv[2]);
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("%s\n", version_line().c_str());
        return 0;
    }
    if (argc > 1) {
        const std::string_view arg = argv[1];
        const bool help = arg == "-h" || arg == "--help";
        std::fputs(usage.data(), help ? stdout : stderr);
        return help ? 0 : 2;
    }
    std::ios::sync_with_stdio(false);
    const bool interactive = isatty(STDOUT_FILENO) != 0;

    std::string line;
    std::string out;
    std::string error;
    std::vector<std::uint8_t> bytes;
    while (std::getline(std::cin, line)) {
        bool blank = true;
        for (char c : line) blank = blank && is_hex_space(c);
        if (blank) continue;

        out.clear();
        if (!parse_hex(line, bytes, error)) {
            out += "error: ";
            out += error;
        } else if (auto r = decode_envelope(bytes); r.ok()) {
            write_envelope(out, r.value());
        } else {
            out += "error: ";
            out += r.error();
        }
        out += '\n';
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
        if (interactive) std::fflush(stdout);
    }
    if (std::cin.bad()) {
        std::fputs("quandrel-decode: reading standard input failed\n", stderr);
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
