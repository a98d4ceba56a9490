#pragma once
// Signs a client in to the local service as its seeded user and chooses the first exit, as the
// client tests that open relays need it. A step that fails fails the calling test.
#include <gtest/gtest.h>

#include "client/client.hpp"
#include "tests/service/service_runner.hpp"

namespace t31::testing {

inline void SignInWithFirstExit(boost::asio::io_context& io, Client& client) {
  auto st = RunOn(io, client.Login(Context::Background(), "alice", "alice-password"));
  ASSERT_TRUE(st) << st.error().text();
  auto exits = RunOn(io, client.Proxies(Context::Background()));
  ASSERT_TRUE(exits && !exits->empty());
  client.ChooseExit(exits->front().ID);
}

}  // namespace t31::testing
