/*
 * On Linux the start-up step is empty, so calling it changes nothing.
 */
#include "platform/process_start.hpp"

namespace t31::platform {

void hardenProcessStart() {}

}  // namespace t31::platform
