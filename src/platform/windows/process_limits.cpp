#include "platform/process_limits.hpp"

namespace t31::platform {

// Sockets are kernel objects without a per-process descriptor limit here.
void raiseOpenFileLimit() {}

}  // namespace t31::platform
