/*
 * Keeps a local certificate authority and a server certificate signed by it as PEM files in one
 * folder. EnsurePKI loads the CA or makes a new one, keeps the server certificate if covers()
 * accepts it, and otherwise issues another with a fresh key. The CA is settled first because the
 * server certificate is checked against it and signed with it. OpenSSL objects are owned by
 * unique_ptr, and OpenSSL failures come back as errors that start with "pki: ".
 */
#include "service/pki.hpp"

#include <fstream>
#include <algorithm>
#include <cstdio>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace t31::service {
namespace fs = std::filesystem;

namespace {

// One deleter with an overload per OpenSSL type, so the same struct serves every pointer alias
// below.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using X509Ptr = std::unique_ptr<X509, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using BIOPtr = std::unique_ptr<BIO, Free>;

// The path as OpenSSL and fopen take it: UTF-8 (on Windows OpenSSL's BIO_new_file reads UTF-8).
std::string narrow(const fs::path& p) {
  // Copied element by element because u8string() returns char8_t text from C++20 on, which does
  // not convert to std::string.
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

Error sslError(const std::string& what) { return Error("pki: " + what); }

Result<KeyPtr> readKey(const fs::path& p) {
  BIOPtr b(BIO_new_file(narrow(p).c_str(), "r"));
  if (!b) return fail(sslError("cannot open " + narrow(p)));
  KeyPtr k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) return fail(sslError("cannot read key " + narrow(p)));
  return k;
}

Result<X509Ptr> readCert(const fs::path& p) {
  BIOPtr b(BIO_new_file(narrow(p).c_str(), "r"));
  if (!b) return fail(sslError("cannot open " + narrow(p)));
  // Reads just the first certificate in the file. For server.pem that is the server's own, as
  // EnsurePKI writes it before the CA.
  X509Ptr c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!c) return fail(sslError("cannot read certificate " + narrow(p)));
  return c;
}

Status writeKey(const fs::path& p, EVP_PKEY* k) {
  // Created empty with owner-only rights before the key goes in.
  {
    std::ofstream f(p, std::ios::trunc);
    if (!f) return fail(sslError("cannot create " + narrow(p)));
  }
  std::error_code ec;
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) return fail(sslError("cannot restrict " + narrow(p)));
  // Reopening with "w" empties the file but keeps the rights set above. The null cipher below
  // means the key is stored unencrypted, so those rights are what guards it.
  BIOPtr b(BIO_new_file(narrow(p).c_str(), "w"));
  if (!b || PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(sslError("cannot write " + narrow(p)));
  }
  return {};
}

// Writes in the order given. A TLS chain file needs the server's own certificate first, then its
// issuer.
Status writeCerts(const fs::path& p, std::initializer_list<X509*> certs) {
  BIOPtr b(BIO_new_file(narrow(p).c_str(), "w"));
  if (!b) return fail(sslError("cannot write " + narrow(p)));
  for (X509* c : certs) {
    if (PEM_write_bio_X509(b.get(), c) != 1) return fail(sslError("cannot write " + narrow(p)));
  }
  return {};
}

Result<KeyPtr> newKey() {
  KeyPtr k(EVP_EC_gen("P-256"));
  if (!k) return fail(sslError("cannot generate a key"));
  return k;
}

Status addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets OpenSSL work out values such as "hash" from the subject's key and "keyid"
  // from the issuer, so the subject's public key must already be set.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so `ext` is still ours to free.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return fail(sslError("cannot add extension"));
  return {};
}

// A certificate for `key` with subject CN=`cn`, signed by issuerKey (self-signed when issuer is
// null).
Result<X509Ptr> makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, long days,
                         const std::vector<std::pair<int, std::string>>& exts) {
  X509Ptr c(X509_new());
  if (!c) return fail(sslError("out of memory"));
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(sslError("no random source"));
  // The bytes are read big-endian, so this clears the top bit (0xff becomes 0x7f) and the DER
  // integer stays positive within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get())) != nullptr;
  BN_free(bn);
  // Version 2 is the encoding of X.509 v3, which extensions require. The start lies an hour back
  // to tolerate clocks that run behind. Ten years is 3650 * 86400 = 315,360,000 seconds, which
  // fits even a 32-bit long.
  ok = ok && X509_set_version(c.get(), 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600) &&
       X509_gmtime_adj(X509_getm_notAfter(c.get()), days * 86400L) && X509_set_pubkey(c.get(), key) == 1;
  X509_NAME* name = X509_get_subject_name(c.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("T31 local service"), -1, -1, 0) == 1;
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                        -1, -1, 0) == 1;
  // Must follow the name entries: a self-signed certificate copies its own finished subject as
  // issuer.
  ok = ok && X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name) == 1;
  if (!ok) return fail(sslError("cannot fill the certificate"));
  X509* iss = issuer ? issuer : c.get();
  for (auto& [nid, value] : exts) {
    if (auto st = addExt(c.get(), iss, nid, value.c_str()); !st) return fail(st.error());
  }
  // Comes last, since the signature covers every field and extension set above.
  if (X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return fail(sslError("cannot sign"));
  return c;
}

// True when the certificate names the host and every address, is signed by this CA and has not
// expired. An unreadable expiry time gives 0 and so counts as expired.
bool covers(X509* cert, X509* ca, const std::string& host, const std::vector<std::string>& ips) {
  if (X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) != 1) return false;
  for (auto& ip : ips) {
    if (X509_check_ip_asc(cert, ip.c_str(), 0) != 1) return false;
  }
  // Borrowed from the certificate, so it must not be freed.
  EVP_PKEY* caPub = X509_get0_pubkey(ca);
  if (!caPub || X509_verify(cert, caPub) != 1) return false;
  return X509_cmp_time(X509_get0_notAfter(cert), nullptr) > 0;
}

}  // namespace

Result<PKIFiles> EnsurePKI(const fs::path& dir, const std::string& hostName, std::vector<std::string> ips) {
  PKIFiles f{dir / "ca.pem", dir / "ca.key", dir / "server.pem", dir / "server.key"};
  // Added to whatever the caller lists, so the server can also be reached by its loopback address.
  if (std::find(ips.begin(), ips.end(), "127.0.0.1") == ips.end()) ips.push_back("127.0.0.1");

  KeyPtr caKey;
  X509Ptr ca;
  // Both files are needed; if one is missing, a new pair replaces whatever is left. Files that
  // exist but cannot be read are an error instead, because a new CA would break clients that trust
  // the old one.
  if (fs::exists(f.caCert) && fs::exists(f.caKey)) {
    auto k = readKey(f.caKey);
    if (!k) return fail(k.error());
    auto c = readCert(f.caCert);
    if (!c) return fail(c.error());
    caKey = std::move(*k);
    ca = std::move(*c);
  } else {
    auto k = newKey();
    if (!k) return fail(k.error());
    auto c = makeCert(k->get(), "T31 local service CA", nullptr, nullptr, 3650,
                      {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
    if (!c) return fail(c.error());
    if (auto st = writeKey(f.caKey, k->get()); !st) return fail(st.error());
    if (auto st = writeCerts(f.caCert, {c->get()}); !st) return fail(st.error());
    caKey = std::move(*k);
    ca = std::move(*c);
    fs::remove(f.serverCert);  // a new CA invalidates the old server certificate
  }

  if (fs::exists(f.serverCert) && fs::exists(f.serverKey)) {
    // Unlike the CA, an unreadable server certificate is no error: it is simply issued again, as
    // is one that covers() turns down after a change of host name or addresses.
    auto c = readCert(f.serverCert);
    if (c && covers(c->get(), ca.get(), hostName, ips)) return f;
  }
  auto k = newKey();
  if (!k) return fail(k.error());
  std::string san = "DNS:" + hostName;
  for (auto& ip : ips) san += ",IP:" + ip;
  // "keyid:always" fails if the CA has no subject key identifier, which is why the CA is made with
  // one above.
  auto c = makeCert(k->get(), hostName, ca.get(), caKey.get(), 825,
                    {{NID_basic_constraints, "critical,CA:FALSE"},
                     {NID_key_usage, "critical,digitalSignature"},
                     {NID_ext_key_usage, "serverAuth"},
                     {NID_subject_alt_name, san},
                     {NID_subject_key_identifier, "hash"},
                     {NID_authority_key_identifier, "keyid:always"}});
  if (!c) return fail(c.error());
  if (auto st = writeKey(f.serverKey, k->get()); !st) return fail(st.error());
  if (auto st = writeCerts(f.serverCert, {c->get(), ca.get()}); !st) return fail(st.error());
  return f;
}

}  // namespace t31::service
