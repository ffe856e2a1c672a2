// The book-change record that travels from a feed client to the depth forwarder.
#pragma once

#include <cstdint>
#include <string>

namespace quandrel {

enum class Side : std::uint8_t {
    bid,
    ask
};

// Operation codes of a DepthUpdate. The relay's operation numbers map onto the first three;
// clear_book is the program's own: a feed client sends it when a new connection has been
// established and subscribed, so the rows of the previous connection do not linger.
namespace depth_op {
inline constexpr std::uint8_t insert = 0;
inline constexpr std::uint8_t update = 1;
inline constexpr std::uint8_t remove = 2;
inline constexpr std::uint8_t clear_book = 3;
}  // namespace depth_op

struct DepthUpdate {
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;
    std::int32_t position = 0;
    Side side = Side::bid;
    std::uint8_t operation = depth_op::insert;
};

}  // namespace quandrel
