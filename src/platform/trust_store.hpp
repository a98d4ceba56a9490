#pragma once
// The certificates a TLS client trusts.
#include "base/error.hpp"

struct ssl_ctx_st;

namespace t31 {

// Makes `ctx` verify peers against what the system trusts: OpenSSL's default verify paths
// (SSL_CERT_FILE and SSL_CERT_DIR when set) and, on Windows when neither variable is set, the
// certificates of the system's "ROOT" store, which OpenSSL does not read by itself.
Status useSystemTrust(ssl_ctx_st* ctx);

}  // namespace t31
