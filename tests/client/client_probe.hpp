#pragma once
// The tests' and benchmarks' seam into a Client: the parts that they look at or set up beyond the
// Client's own operations, each by name. The product never includes this.
#include "client/client.hpp"
#include "client/dialer.hpp"
#include "client/https_client.hpp"
#include "client/spares.hpp"

namespace t31 {

struct ClientProbe {
  // The HTTPS client of the API calls (its pool of idle connections).
  static HttpsClient& HTTP(Client& c) { return *c.http_; }
  // The dial function and TLS sessions that every connection of the client goes through.
  static Dialer& Dial(Client& c) { return c.dialer_; }
  static SpareRelays& Spares(Client& c) { return *c.spares_; }
  // The account's key pair from the sign-in, and another one in its place.
  static const KeyPair& Key(const Client& c) { return c.key_; }
  static void SetKey(Client& c, const KeyPair& k) { c.key_ = k; }
};

}  // namespace t31
