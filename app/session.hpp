#pragma once
// What a console run holds and hands to the mode it dispatches to.
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "app/input.hpp"
#include "app/options.hpp"
#include "app/teardown.hpp"
#include "base/context.hpp"
#include "client/client.hpp"

namespace t31 {

// One io_context, run by the main thread, carries every wait of the run: the steps and modes as
// coroutines, the network, the timers and the signals. Standard input is read on the one reader
// thread, which posts what it reads into the loop.
struct Session {
  Options opts;
  boost::asio::io_context io;  // first: outlives everything that runs on it
  Ctx ctx;                     // the run's context
  CancelFunc cancel;           // ends it
  StdinThread input{io.get_executor()};  // stopped and joined before the loop goes
  std::unique_ptr<Client> client;

  boost::asio::any_io_executor ex() { return io.get_executor(); }
};

}  // namespace t31
