// How long a relay connection may stay silent. Every feed client (Level II over WebSocket or
// QUIC, the LULD feed) follows the same three limits; "silence" means nothing at all arrived:
// no data, no keep-alive text, no status, no pong, no packet.
#pragma once

#include <chrono>

namespace quandrel::feed_timing {

// After this long without anything from the relay the client asks it for a sign of life (a
// WebSocket ping frame, a QUIC PING), and again after every further period of silence.
inline constexpr std::chrono::seconds keep_alive{1};

// After this long without anything the relay counts as unresponsive: the feed is "stale".
inline constexpr std::chrono::seconds unresponsive{3};

// After this long without anything the connection counts as lost: the client drops it and
// reconnects after its usual pause.
inline constexpr std::chrono::seconds lost{10};

}  // namespace quandrel::feed_timing
