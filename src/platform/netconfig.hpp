#pragma once
// Network configuration while connected: the server's own addresses are routed around the
// virtual adapter, the adapter gets its addresses, all traffic goes into it through four half
// routes, and name resolution points at two public resolvers. Every change is recorded in a state
// record so that exactly those changes can be undone, whether the set-up fails half-way (the
// platform layer rolls itself back before reporting) or the session ends (the returned cleanup).
#include <functional>
#include <span>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"

namespace t31::platform {

// Undoes the recorded changes. A failed restore is printed as one line on standard output; the
// caller has nothing to handle.
using NetworkCleanup = std::function<void()>;

// Configures routes, addresses and DNS for the virtual adapter `name`, routing the service
// server's IPv4 addresses `ips` around it. On success the returned action undoes what was done;
// on failure nothing of this call is left behind (apart from what its own rollback could not
// undo, which the error reports).
Result<NetworkCleanup> configureRoutes(std::string_view name, std::span<const boost::asio::ip::address> ips);

// Undoes what an earlier session that did not end normally left configured, as its journal lists
// (one journal per machine on Windows, per network namespace on Linux). To be called once the
// network-configuration lock is held and before anything else is changed: the lock guarantees
// that the journal's owner is gone. Prints one line on standard output when there was something
// to do: that it was undone, or that the journal could not be parsed and was moved aside
// unapplied. Fails when a journal exists that could not be read or applied; it is then kept, and
// the next start tries again.
Status recoverNetwork();

}  // namespace t31::platform
