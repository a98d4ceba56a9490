#include "platform/windows/win.hpp"

#include <wincrypt.h>

#include <cstdlib>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/common/system_roots.hpp"
#include "platform/windows/admin_folder.hpp"
#include "platform/windows/win_error.hpp"

namespace t31::platform {
namespace {

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Elevated from a split token: started through "runas" by a user whose other programs run without
// administrator rights.
bool elevatedFromSplitToken() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return true;  // unknown: the strict way
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD n = 0;
  const bool known = GetTokenInformation(token, TokenElevationType, &type, sizeof type, &n);
  CloseHandle(token);
  return !known || type == TokenElevationTypeFull;
}

}  // namespace

bool environmentTrustAllowed() { return !securityKept() || !elevatedFromSplitToken(); }

Status addSystemRoots(SSL_CTX* ctx) {
  if (environmentTrustAllowed() && (envSet("SSL_CERT_FILE") || envSet("SSL_CERT_DIR"))) return {};

  HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
  if (root == nullptr) return fail(wrap("cannot open the system's trusted root certificates: ", windowsError(GetLastError())));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(root, cert)) != nullptr) {
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, long(cert->cbCertEncoded));
    if (x == nullptr) continue;  // a certificate OpenSSL cannot read is one it cannot trust either
    X509_STORE_add_cert(store, x);  // a duplicate is refused harmlessly
    X509_free(x);
  }
  ERR_clear_error();
  CertCloseStore(root, 0);
  return {};
}

}  // namespace t31::platform
