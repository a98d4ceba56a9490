#include "platform/common/system_roots.hpp"

namespace t31::platform {

Status addSystemRoots(ssl_ctx_st*) { return {}; }  // the default verify paths are the system's bundle

bool environmentTrustAllowed() { return true; }

}  // namespace t31::platform
