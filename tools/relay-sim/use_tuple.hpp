// The completion token of the simulator's coroutines that take an operation's error as a value
// (`auto [ec, n] = co_await op(use_tuple)`).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quandrel::sim {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace quandrel::sim
