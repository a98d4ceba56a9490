#pragma once
// Client: the session with the service. Every API operation is one Noise NK exchange carried in
// one HTTPS POST to <BaseURL>/api/secure: the request is the payload of handshake message 1, the
// reply the payload of message 2. All operations are coroutines on the executor given to New;
// several may run at once. Relays (WebSocket + Noise IK) build on the same record.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/https_client.hpp"
#include "protocol/channel.hpp"
#include "protocol/noise.hpp"
#include "protocol/records.hpp"

namespace t31 {

inline constexpr std::chrono::seconds kCallTimeout{20};
inline constexpr std::size_t kMaxReplyBody = 65536;
// New's refusal of a server URL.
inline constexpr std::string_view kServerURLInvalid = "服务器地址必须是 https://域名";

class Client {
 public:
  // Checks the server address (https://host[:port], no user information, query, fragment or path
  // beyond "/"), takes the pinned key (`pin`, or the built-in key for the service's own address)
  // and builds the HTTPS client with `dial` (DefaultDial when empty). Sends nothing.
  static Result<std::unique_ptr<Client>> New(boost::asio::any_io_executor ex, std::string_view base,
                                             std::string_view pin, DialFunc dial = {});

  // One API exchange. Returns the reply's plaintext (JSON text) once it is known not to be a
  // refusal; a refusal's "error" text becomes the error as it stands.
  boost::asio::awaitable<Result<std::string>> Call(Ctx ctx, Request req);

  // Signs in; on success (keys checked) stores Session and Key. `password` is only borrowed: it
  // must stay alive until the call completes, and the caller cleanses its own buffer; every copy
  // made here is cleansed.
  boost::asio::awaitable<Status> Login(Ctx ctx, std::string name, std::string_view password);
  boost::asio::awaitable<Result<std::vector<Proxy>>> Proxies(Ctx ctx);
  // The account's figures; Session is left as it is.
  boost::asio::awaitable<Result<AccountStatus>> Account(Ctx ctx);
  // The payment state as raw JSON text ("payment_address" when `allocate`, else "payment").
  boost::asio::awaitable<Result<std::string>> Payment(Ctx ctx, bool allocate);
  boost::asio::awaitable<Result<std::string>> CreateOrder(Ctx ctx, std::int64_t amount);
  boost::asio::awaitable<Result<std::string>> PurchasePlan(Ctx ctx, std::int64_t planID, std::int64_t price,
                                                           std::string key);
  // Ends the session with the service; the TLS sessions kept for resuming connections are dropped
  // whatever the answer.
  boost::asio::awaitable<Status> Logout(Ctx ctx);

  // Opens a relay through the chosen exit to `target` (host:port) over `network` ("tcp" or
  // "udp"); the channel ends when ctx ends. See relay.hpp.
  boost::asio::awaitable<Result<Channel>> Relay(Ctx ctx, std::string network, std::string target);

  std::string BaseURL;         // the server address without trailing "/"
  ::t31::Key ServerKey{};      // the pinned static public key of the server
  std::unique_ptr<HttpsClient> HTTP;
  ::t31::Login Session;             // the sign-in reply; zero before sign-in
  KeyPair Key;                 // the account's static key pair, from the sign-in reply
  std::int64_t ProxyID = 0;    // the chosen exit; 0 while none is chosen

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  Client() = default;
  boost::asio::awaitable<Result<std::string>> callToken(Ctx ctx, std::string op);
  // Call's work; `req` must outlive the await (every caller awaits at once).
  boost::asio::awaitable<Result<std::string>> exchange(Ctx ctx, const Request& req);
};

// How the client reads the plaintext of a reply: a refusal ({"error": a non-empty text}) becomes
// the error as it stands; anything else is the reply's JSON text.
Result<std::string> ReadReply(std::span<const std::uint8_t> plaintext);
// A sign-in reply: the record and the account's key pair taken from "private_key", whose public
// key must be the reply's "public_key" character for character ("用户密钥不匹配" otherwise).
Result<std::pair<Login, KeyPair>> ReadLogin(std::string_view text);
// A reply that is passed on unread: the text, once it is known to be JSON.
Result<std::string> RawJSON(std::string text);

// The JSON text of a request as the client sends it: "client_version" is always "1.7.0", keys in
// the record's order. The password is written only into the returned buffer (the caller cleanses
// it), never into an intermediate JSON value.
std::string EncodeRequest(const Request& req);

}  // namespace t31
