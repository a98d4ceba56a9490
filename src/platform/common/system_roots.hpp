#pragma once
// The system's own trusted roots where OpenSSL does not read them by itself.
#include "base/error.hpp"

struct ssl_ctx_st;

namespace t31::platform {

// Adds them to `ctx`'s verify store. Linux: nothing (OpenSSL's default paths are the system's
// bundle). Windows: the "ROOT" store, unless SSL_CERT_FILE or SSL_CERT_DIR is set.
Status addSystemRoots(ssl_ctx_st* ctx);

}  // namespace t31::platform
