#pragma once
// The interrupt/terminate watch of a console run.
#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"

namespace t31 {

// Calls `onSignal` on `ex` on the first interrupt or terminate signal — on Linux SIGINT and
// SIGTERM, on Windows the console's control events. Until the returned release action runs (on
// `ex`'s thread), further signals are caught and do not end the process; after it, they have
// their usual effect again.
Result<std::function<void()>> watchSignals(const boost::asio::any_io_executor& ex, std::function<void()> onSignal);

}  // namespace t31
