#pragma once
// The worker modes whose standard output a program reads: the dashboard stream and the payment
// session. Each writes one compact JSON value per line.
#include <vector>

#include "app/session.hpp"
#include "protocol/records.hpp"

namespace t31 {

// Writes the first dashboard line (the sign-in's account and `exits`) and streams the account
// every 2 seconds until a line or the end of standard input asks for a stop.
Status runDashboard(Session& s, const std::vector<Proxy>& exits);
Status watchDashboard(Session& s);

// -payment-json: the one-shot query, or with -payment-watch the payment session.
Status runPayment(Session& s);
Status watchPayment(Session& s);

}  // namespace t31
