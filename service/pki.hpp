#pragma once
// The service's own small PKI: a CA and a server certificate issued by it, kept as PEM files in
// the state folder. Clients trust the CA through SSL_CERT_FILE.
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace t31::service {

struct PKIFiles {
  std::filesystem::path caCert;      // ca.pem: what clients trust
  std::filesystem::path caKey;       // ca.key (0600)
  std::filesystem::path serverCert;  // server.pem: the server certificate followed by the CA
  std::filesystem::path serverKey;   // server.key (0600)
};

// Makes sure `dir` holds a CA and a server certificate valid for `hostName` and every address in
// `ips` (127.0.0.1 always included). Creates the CA when missing; (re)issues the server
// certificate when missing or when it does not cover the names.
Result<PKIFiles> EnsurePKI(const std::filesystem::path& dir, const std::string& hostName,
                           std::vector<std::string> ips);

}  // namespace t31::service
