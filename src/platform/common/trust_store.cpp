#include "platform/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/common/system_roots.hpp"

namespace t31 {

Status useSystemTrust(SSL_CTX* ctx) {
  if (!platform::environmentTrustAllowed()) return platform::addSystemRoots(ctx);
  // SSL_CERT_FILE and SSL_CERT_DIR, when set, take the place of OpenSSL's built-in folder.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    return fail(std::string("cannot load the trusted certificates: ") + buf);
  }
  return platform::addSystemRoots(ctx);
}

}  // namespace t31
