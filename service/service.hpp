#pragma once
// The local service: state folder, keys, certificates, the state store, the secure API and the
// HTTPS listener, put together. Used by t31-service and, in-process, by tests.
//
// State folder contents (created on first start):
//   static_key      the server's static X25519 private key, Base64 (0600)
//   ca.pem, ca.key  the service's CA; ca.pem is what SSL_CERT_FILE should point at
//   server.pem/.key the server certificate (host name and 127.0.0.1 as names)
//   state.json      accounts, exits, plans and payment records
//   client.json     {"server_url", "server_public_key"} for the client, rewritten on every start
//   control.json    optional test switches (see switches.hpp and README.md)
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "service/api.hpp"
#include "service/https_server.hpp"
#include "service/relay.hpp"
#include "service/store.hpp"

namespace t31::service {

struct Options {
  std::filesystem::path stateDir;
  std::string listenAddress = "127.0.0.1";
  std::uint16_t port = 8443;  // 0: any free port
  // The host name in the server certificate and in client.json. Empty: "localhost" when that
  // name reaches the listener, otherwise the listen address itself (IPv6 in brackets).
  std::string hostName = "localhost";
  // How long a relay's WebSocket may wait for handshake message 1 before it is closed.
  std::chrono::steady_clock::duration relayWaitLimit = kRelayWaitLimit;
};

class Service {
 public:
  // Prepares the state folder and starts listening on `ex`.
  static Result<std::unique_ptr<Service>> Start(boost::asio::any_io_executor ex, Options opt);

  boost::asio::ip::tcp::endpoint Endpoint() const { return server_->Endpoint(); }
  // "https://<host>:<port>", as written to client.json.
  const std::string& URL() const { return url_; }
  // The server's static public key, standard Base64.
  const std::string& PublicKey() const { return publicKey_; }
  // The server's static key pair (relays run Noise IK with it).
  const KeyPair& StaticKey() const { return key_; }
  std::filesystem::path ClientConfigPath() const { return opt_.stateDir / "client.json"; }
  std::filesystem::path CACertPath() const { return opt_.stateDir / "ca.pem"; }
  std::filesystem::path ControlPath() const { return opt_.stateDir / "control.json"; }

  Api& api() { return *api_; }
  Relays& relays() { return *relays_; }
  Store& store() { return *store_; }
  HttpsServer& server() { return *server_; }

  // Stops accepting (call on the executor's thread).
  void Stop() {
    server_->Stop();
    relays_->Stop();
  }

 private:
  Service() = default;
  Options opt_;
  std::string url_, publicKey_;
  KeyPair key_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Api> api_;
  std::unique_ptr<Relays> relays_;
  std::unique_ptr<HttpsServer> server_;
};

}  // namespace t31::service
