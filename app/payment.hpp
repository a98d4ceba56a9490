#pragma once
// -payment-json: the worker mode of USDT top-ups and plan purchases, one compact JSON value per line
// on standard output.
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace t31 {

struct Session;

// The one-shot query (after the -order-plan order; -allocate-address asks for a deposit address),
// or with -payment-watch the payment session.
boost::asio::awaitable<Status> runPayment(Session& s);
// The payment session: the state at once, every 10 seconds and after each command line ("order N",
// "purchase PLAN PRICE KEY", anything else refreshes), until the end of standard input or of the run.
boost::asio::awaitable<Status> watchPayment(Session& s);

}  // namespace t31
