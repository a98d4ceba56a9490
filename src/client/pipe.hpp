#pragma once
// An in-memory byte pipe: two connected local stream sockets (a socket pair, no network), for
// running a protocol such as TLS over a relay: one end is used by the protocol, the other is
// copied to and from the relay's stream.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/error.hpp"

namespace t31 {

using PipeEnd = boost::asio::local::stream_protocol::socket;

// The two connected ends (local end, relay end).
Result<std::pair<PipeEnd, PipeEnd>> MakePipe(boost::asio::any_io_executor ex);

}  // namespace t31
