// Built-in relay addresses: the one place the default hosts and ports live. The command line's
// defaults, the relay simulator and the demo all take them from here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quandrel {

// The relay service (WebSocket Level II and LULD endpoints); also the default broker host.
inline constexpr std::string_view default_relay_host = "127.0.0.1";
inline constexpr std::uint16_t default_relay_port = 30083;
// The relay's QUIC endpoint: a DNS name, so that the certificate's name is checked.
inline constexpr std::string_view default_quic_host = "localhost";
inline constexpr std::uint16_t default_quic_port = 4433;

inline constexpr std::string_view l2_ws_path = "/api/ws/l2";
inline constexpr std::string_view luld_ws_path = "/api/ws/luld";

// ws://127.0.0.1:30083/api/ws/l2
[[nodiscard]] inline std::string default_l2_url() {
    return "ws://" + std::string(default_relay_host) + ":" + std::to_string(default_relay_port) +
           std::string(l2_ws_path);
}

// ws://127.0.0.1:30083/api/ws/luld
[[nodiscard]] inline std::string default_luld_url() {
    return "ws://" + std::string(default_relay_host) + ":" + std::to_string(default_relay_port) +
           std::string(luld_ws_path);
}

// quic://localhost:4433
[[nodiscard]] inline std::string default_quic_url() {
    return "quic://" + std::string(default_quic_host) + ":" + std::to_string(default_quic_port);
}

}  // namespace quandrel
