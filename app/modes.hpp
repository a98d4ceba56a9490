#pragma once
// The worker modes whose standard output a program reads: the dashboard stream and the payment
// session. Each writes one compact JSON value per line.
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/session.hpp"
#include "protocol/records.hpp"

namespace t31 {

// Writes the first dashboard line (the sign-in's account and `exits`) and streams the account
// every 2 seconds until a line or the end of standard input asks for a stop.
boost::asio::awaitable<Status> runDashboard(Session& s, const std::vector<Proxy>& exits);
boost::asio::awaitable<Status> watchDashboard(Session& s);

// -payment-json: the one-shot query, or with -payment-watch the payment session.
boost::asio::awaitable<Status> runPayment(Session& s);
boost::asio::awaitable<Status> watchPayment(Session& s);

}  // namespace t31
