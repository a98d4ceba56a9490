#pragma once
// The Asio side of base/async.hpp, for the translation units that start Asio operations
// themselves: the project's one completion token.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace t31 {

// Completes an operation of a coroutine with its arguments as a tuple, the error first, instead
// of throwing it: `auto [ec, n] = co_await sock.async_read_some(buf, kTuple);`.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace t31
