#pragma once
// Exit selection: the exit list as JSON or as a table, the choice by flag or prompt, and the
// check of the chosen exit before anything on the machine changes.
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/session.hpp"
#include "protocol/records.hpp"

namespace t31 {

// Serves -list-json (returns with `listed` set), or prints the table, takes the choice and stores
// it as the client's exit. Errors end the run.
boost::asio::awaitable<Status> selectExit(Session& s, const std::vector<Proxy>& exits, bool& listed);

}  // namespace t31
