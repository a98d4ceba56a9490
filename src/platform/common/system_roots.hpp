#pragma once
// The system's own trusted roots where OpenSSL does not read them by itself.
#include "base/error.hpp"

struct ssl_ctx_st;

namespace t31::platform {

// Adds them to `ctx`'s verify store. Linux: nothing (OpenSSL's default paths are the system's
// bundle). Windows: the "ROOT" store, unless SSL_CERT_FILE or SSL_CERT_DIR is set and
// environmentTrustAllowed().
Status addSystemRoots(ssl_ctx_st* ctx);

// Whether the environment and OpenSSL's built-in default paths may take part in what is trusted.
// Linux: yes. Windows: not in a process elevated from a split token (the user's unelevated
// programs set its environment, and OpenSSL's built-in paths lie in folders any user may create,
// such as C:\usr\local\ssl); there the "ROOT" store alone is trusted. Under Wine, which has no
// such split (every process has the same token) and whose tests trust their own service through
// SSL_CERT_FILE, yes.
bool environmentTrustAllowed();

}  // namespace t31::platform
