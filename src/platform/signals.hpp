#pragma once
// The interrupt/terminate watch of a console run.
#include <functional>

#include "base/error.hpp"

namespace t31 {

// Calls `onSignal` (from a thread of its own) on the first interrupt or terminate signal — on
// Linux SIGINT and SIGTERM, on Windows the console's control events. Until the returned release
// action runs, further signals are caught and do not end the process; after it, they have their
// usual effect again.
Result<std::function<void()>> watchSignals(std::function<void()> onSignal);

}  // namespace t31
