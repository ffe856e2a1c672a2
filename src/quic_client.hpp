// The QUIC client of the relay's Level II feed: one long-running task per session that keeps a
// QUIC connection for one symbol, authenticates and subscribes on a control stream, decodes
// every datagram and every one-message stream, checks sequence numbers, hands each message to
// dispatch and reconnects 3 seconds after any connection ends, until the stop signal.
//
// Log lines use the target `quandrel::quic_client`; the API key never appears in them.
#pragma once

#include "async/watch.hpp"
#include "dispatch.hpp"
#include "result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quandrel::quic_client {

inline constexpr std::string_view url_prefix = "quic://";
inline constexpr std::chrono::seconds reconnect_delay{3};
inline constexpr std::string_view alpn = "velmora-l2";
inline constexpr std::size_t datagram_buffer_bytes = 1'250'000;

// Runs until the stop signal turns true (or its writer is gone), reconnecting 3 seconds after
// every connection that ends; then returns and so releases the four senders.
//
// The relay's certificate is verified against the system's trust store, or against the PEM
// bundle named by SSL_CERT_FILE when that is set; the name (DNS name or IP address) is always
// verified. Run it as its own task on a strand (async::spawn does that).
[[nodiscard]] boost::asio::awaitable<void> subscribe(std::string symbol, std::string url,
                                                     std::optional<std::string> api_key,
                                                     async::WatchReceiver<bool> stop, FeedSenders senders);

// The relay's address and the name its certificate must carry.
struct RelayAddress {
    boost::asio::ip::udp::endpoint endpoint;
    std::string server_name;
};

// The parts of a quic://host:port URL, checked without any lookup. `literal` is set when the
// URL gives an address ("1.2.3.4:5", "[::1]:5"); otherwise `host` is a name (or an address
// without brackets) to be resolved.
struct QuicUrl {
    std::optional<boost::asio::ip::udp::endpoint> literal;
    std::string host;
    std::uint16_t port = 0;
};

// The URL rule of the client: "quic://", then host and port. The error texts are those the
// client logs for a URL it cannot use. Callers that store a URL (the settings) check it here.
[[nodiscard]] Result<QuicUrl> parse_url(std::string_view url);

// quic://host:port → address: an address literal ("1.2.3.4:5", "[::1]:5") is used as it is,
// a host name is looked up with the system resolver (the first address wins).
[[nodiscard]] boost::asio::awaitable<Result<RelayAddress>> resolve_relay_address(const std::string& url);

// The auth and subscribe lines, line feed included.
[[nodiscard]] std::string auth_line(const std::optional<std::string>& api_key);
[[nodiscard]] std::string subscribe_line(const std::string& symbol);

// The verdict on the relay's auth reply: empty when it accepts, otherwise the text that follows
// "QUIC auth failed: ". A reply that is a JSON object whose `ok` member is false, or that has
// an `error` member, refuses (the text is its `error`, or the line, cut to
// auth_failure_text_limit bytes); any other reply accepts when it holds "ok" in quotation marks.
[[nodiscard]] std::optional<std::string> auth_refusal(std::string_view reply);
inline constexpr std::size_t auth_failure_text_limit = 200;

namespace detail {
// subscribe with the pause between attempts as a parameter (tests use a short one).
[[nodiscard]] boost::asio::awaitable<void> subscribe_with_pause(std::string symbol, std::string url,
                                                                std::optional<std::string> api_key,
                                                                async::WatchReceiver<bool> stop,
                                                                FeedSenders senders,
                                                                std::chrono::milliseconds pause);
}  // namespace detail

}  // namespace quandrel::quic_client
