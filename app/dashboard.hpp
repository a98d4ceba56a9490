#pragma once
// -dashboard-json: the worker mode that streams the account to the window, one compact JSON object
// per line on standard output.
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace t31 {

struct Proxy;
struct Session;

// Writes the first dashboard line (the sign-in's account and `exits`) and streams the account
// every 2 seconds until a line or the end of standard input asks for a stop.
boost::asio::awaitable<Status> runDashboard(Session& s, const std::vector<Proxy>& exits);
// The stream after the first line: the account, every 2 seconds (with the exits once a service
// error has cleared), until the stop.
boost::asio::awaitable<Status> watchDashboard(Session& s);

}  // namespace t31
