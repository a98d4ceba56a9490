#pragma once
// The connect session: bring-up on the chosen exit, the status loop every 2 seconds, and the
// teardown registered step by step.
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "app/session.hpp"

namespace t31 {

class VPN;

// A gui-worker's standard-input watcher: the line "disconnect" (blanks around it allowed) or the
// end of input cancels the run's context. It ends with the run.
void startStdinWatcher(Session& s);

// Driver, adapter, engine, network configuration, -duration timer, connected line and status
// loop. `ips` are the server's bypass addresses. Returns when the run's context ends (success) or
// the engine stops itself (its stop reason as the error).
boost::asio::awaitable<Status> connectSession(Session& s, Teardown& td,
                                              const std::vector<boost::asio::ip::address>& ips);

// "T31_ACCOUNT " and the engine's account as compact JSON, as one line.
void printAccount(const VPN& v);

}  // namespace t31
