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
#include "client/dialer.hpp"
#include "client/relay.hpp"
#include "protocol/channel.hpp"
#include "protocol/noise.hpp"
#include "protocol/records.hpp"

namespace t31 {

inline constexpr std::chrono::seconds kCallTimeout{20};
inline constexpr std::size_t kMaxReplyBody = 65536;
// New's refusal of a server URL.
inline constexpr std::string_view kServerURLInvalid = "服务器地址必须是 https://域名";

class HttpsClient;
class SpareRelays;
struct ClientProbe;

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

  // Signs in; on success (keys checked) stores the session and the account's key pair. `password`
  // is only borrowed: it must stay alive until the call completes, and the caller cleanses its own
  // buffer; every copy made here is cleansed.
  boost::asio::awaitable<Status> Login(Ctx ctx, std::string name, std::string_view password);
  boost::asio::awaitable<Result<std::vector<Proxy>>> Proxies(Ctx ctx);
  // The account's figures; the session is left as it is.
  boost::asio::awaitable<Result<AccountStatus>> Account(Ctx ctx);
  // The payment state as raw JSON text ("payment_address" when `allocate`, else "payment").
  boost::asio::awaitable<Result<std::string>> Payment(Ctx ctx, bool allocate);
  boost::asio::awaitable<Result<std::string>> CreateOrder(Ctx ctx, std::int64_t amount);
  boost::asio::awaitable<Result<std::string>> PurchasePlan(Ctx ctx, std::int64_t planID, std::int64_t price,
                                                           std::string key);
  // Ends the session with the service; the spare relay transports are closed first, and the TLS
  // sessions kept for resuming connections are dropped whatever the answer.
  boost::asio::awaitable<Status> Logout(Ctx ctx);

  // Opens a relay through the chosen exit to `target` (host:port) over `network` ("tcp" or
  // "udp"); the channel ends when ctx ends. See relay.hpp. It takes a spare transport when one
  // is ready (spares.hpp).
  boost::asio::awaitable<Result<Channel>> Relay(Ctx ctx, std::string network, std::string target);
  // The same with explicit timings (tests shorten them).
  boost::asio::awaitable<Result<Channel>> Relay(Ctx ctx, std::string network, std::string target, RelayOptions opt);

  // What New and Login stored: the server address without trailing "/", the pinned static public
  // key of the server, and the sign-in reply (zero before sign-in).
  const std::string& BaseURL() const { return baseURL_; }
  const ::t31::Key& ServerKey() const { return serverKey_; }
  const ::t31::Login& Session() const { return session_; }
  // The chosen exit; 0 while none is chosen.
  std::int64_t ProxyID() const { return proxyID_; }

  // The front end's settings, made before any relay opens (nothing here takes a lock):
  // the exit the user chose, found in the exit list;
  void ChooseExit(std::int64_t proxyID) { proxyID_ = proxyID; }
  // the service's transport pinned to the server's addresses: the idle connections are closed
  // and every connection from now on (calls, relays, spares) goes through `t.dial`.
  void PinTransport(const PinnedTransport& t);
  // The account figures that the dashboard stream last read, kept in the session (in that mode
  // no engine runs).
  void UpdateAccount(const AccountStatus& a) { static_cast<AccountStatus&>(session_) = a; }

  // Closes the spare relay transports (when the engine closes: no flow is left to take them).
  void CloseSpares();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

 private:
  friend struct ClientProbe;  // the tests' seam (tests/client/client_probe.hpp)

  explicit Client(boost::asio::any_io_executor ex, DialFunc dial);
  boost::asio::awaitable<Result<std::string>> callToken(Ctx ctx, std::string op);
  // Call's work; `req` must outlive the await (every caller awaits at once).
  boost::asio::awaitable<Result<std::string>> exchange(Ctx ctx, const Request& req);

  std::string baseURL_;
  ::t31::Key serverKey_{};
  Dialer dialer_;                        // every connection: API calls, relays, spares
  std::unique_ptr<HttpsClient> http_;    // carries every API call
  std::unique_ptr<SpareRelays> spares_;  // ready relay transports; closed at sign-out, by the engine and here
  ::t31::Login session_;
  KeyPair key_;  // the account's static key pair, from the sign-in reply
  std::int64_t proxyID_ = 0;
};

// How the client reads the plaintext of a reply: a refusal ({"error": a non-empty text}) becomes
// the error as it stands; anything else is the reply's JSON text.
Result<std::string> ReadReply(std::span<const std::uint8_t> plaintext);
// A sign-in reply: the record and the account's key pair taken from "private_key", whose public
// key must be the reply's "public_key" character for character ("用户密钥不匹配" otherwise).
Result<std::pair<Login, KeyPair>> ReadLogin(std::string_view text);
// A reply that is passed on unread: the text, once it is known to be JSON.
Result<std::string> RawJSON(std::string text);

// The JSON text of a request as the client sends it: "client_version" is always `Version`, keys in
// the record's order. The password is written only into the returned buffer (the caller cleanses
// it), never into an intermediate JSON value.
std::string EncodeRequest(const Request& req);

}  // namespace t31
