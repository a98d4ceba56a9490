#pragma once
// Limits of the process that the connect session depends on.

namespace t31::platform {

// Lets the process hold as many open files as the system grants it: a connected session holds a
// socket per relayed flow, far past the usual soft limit of 1,024 descriptors on Linux. Raises
// the soft limit to the hard one; where it cannot, the limit stays as it was. Windows has no
// such per-process limit on sockets.
void raiseOpenFileLimit();

}  // namespace t31::platform
