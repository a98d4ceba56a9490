/*
 * Carries API operations over one path: a method fills a Request, exchange seals it in the first
 * message of a new Noise handshake, posts it over HTTPS and opens the reply with the same
 * handshake state, and ReadReply turns a refusal into an error. New validates the address and key,
 * Login stores the session, and later operations send that session's token. API calls and spare
 * relays share one dialer, so pinning it or dropping its TLS sessions affects both.
 */
#include "client/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "base/cleanse.hpp"
#include "base/context_asio.hpp"
#include "base/json.hpp"
#include "client/deployment.hpp"
#include "client/https_client.hpp"
#include "client/server_url.hpp"
#include "client/spares.hpp"
#include "base/base64.hpp"
#include "protocol/version.hpp"

namespace t31 {
namespace asio = boost::asio;

namespace {

// Appends `s` as a JSON string literal without any intermediate allocation of its own.
void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // The unsigned value matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise
    // be negative and fall into the control-character branch. As it is, bytes from 0x80 up are
    // copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

Result<std::string> ReadReply(std::span<const std::uint8_t> plaintext) {
  std::string text(plaintext.begin(), plaintext.end());
  if (auto refusal = RefusalText(std::string_view(text))) return fail(*refusal);
  return text;
}

Result<std::pair<Login, KeyPair>> ReadLogin(std::string_view text) {
  auto login = Unmarshal<t31::Login>(text);
  if (!login) return fail(login.error());
  auto kp = ParseKey(login->PrivateKey);
  if (!kp) return fail(kp.error());
  // Login stores nothing until this has passed, so a mismatched pair leaves the previous session
  // and key in place.
  if (Base64Encode(kp->Public) != login->PublicKey) return fail("用户密钥不匹配");
  return std::pair{std::move(*login), std::move(*kp)};
}

Result<std::string> RawJSON(std::string text) {
  // The parsed value is dropped and the original text returned, so key order, spacing and number
  // spelling reach the caller unchanged.
  if (auto v = json::Parse(text); !v) return fail(v.error());
  return text;
}

std::string EncodeRequest(const Request& req) {
  // "password" and "token" are the last two keys; they are appended by hand so that the password
  // only ever sits in the returned buffer.
  Request head;
  head.AmountUnits = req.AmountUnits;
  head.ExpectedPrice = req.ExpectedPrice;
  head.RequestKey = req.RequestKey;
  head.ClientVersion = std::string(Version);
  head.PlanID = req.PlanID;
  head.Op = req.Op;
  head.Username = req.Username;
  std::string out = Marshal(head);
  // Reopens the object so that more keys can follow: {"op":"login"} loses its brace, gains
  // ,"password":"x" and is closed again below.
  out.pop_back();  // '}'
  // The record always has "op", so there is at least one key before these.
  std::string tail;
  // Room for the worst case, six bytes for each input byte; the two keys and four quotes need 25
  // of the 32 extra bytes. The string must not grow, because a reallocation would leave an
  // uncleansed copy of the password in freed memory.
  tail.reserve(req.Password.size() * 6 + req.Token.size() * 6 + 32);
  if (!req.Password.empty()) {
    tail += ",\"password\":";
    appendQuoted(tail, req.Password);
  }
  if (!req.Token.empty()) {
    tail += ",\"token\":";
    appendQuoted(tail, req.Token);
  }
  std::string whole;
  // Exact size, for the same reason: the password must not be left behind by a reallocation.
  whole.reserve(out.size() + tail.size() + 1);
  whole += out;
  whole += tail;
  whole += '}';
  Cleanse(tail);
  return whole;
}

Result<std::unique_ptr<Client>> Client::New(asio::any_io_executor ex, std::string_view base, std::string_view pin,
                                            DialFunc dial) {
  auto u = ParseServerURL(base);
  if (!u || u->scheme != "https" || u->host.empty() || u->hasUserInfo || u->hasQuery || u->hasFragment ||
      !(u->path.empty() || u->path == "/")) {
    return fail(Error(ErrorKind::BadServerURL, std::string(kServerURLInvalid)));
  }
  std::string keyText(pin);
  if (keyText.empty()) {
    auto k = builtinServerKey(base);
    if (!k) return fail(k.error());
    keyText = *k;
  }
  auto raw = Base64Decode(keyText);
  // The size check also protects the copy into the fixed-size serverKey_ below, which has no bound
  // of its own.
  if (!raw || raw->size() != KeySize) return fail("服务器公钥必须为 32 字节 Base64");

  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Client> c(new Client(std::move(ex), std::move(dial)));
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  c->baseURL_ = std::move(b);
  std::copy(raw->begin(), raw->end(), c->serverKey_.begin());
  return c;
}

asio::awaitable<Result<std::string>> Client::Call(Ctx ctx, Request req) {
  // req lives in this coroutine's frame, so exchange can borrow it across its suspensions, and the
  // password is wiped whether or not the call succeeded.
  auto r = co_await exchange(std::move(ctx), req);
  Cleanse(req.Password);
  co_return r;
}

asio::awaitable<Result<std::string>> Client::exchange(Ctx ctx, const Request& req) {
  // A new handshake for each call. In pattern NK the client has no static key, hence nullopt, and
  // knows the server's in advance. hs must live until the reply arrives, as only this state can
  // open message 2.
  auto hs = Handshake(true, Pattern::NK, std::nullopt, serverKey_, "api");
  if (!hs) co_return fail(hs.error());
  std::string payload = EncodeRequest(req);
  auto msg1 = hs->WriteMessage(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  // Wiped before msg1 is checked, so that a failed write leaves no plaintext either.
  Cleanse(payload);
  if (!msg1) co_return fail(msg1.error());

  auto [cctx, cancel] = WithTimeout(ctx, kCallTimeout, co_await asio::this_coro::executor);
  auto resp = co_await http_->Post(cctx, baseURL_ + "/api/secure", "application/octet-stream",
                                   std::string(msg1->begin(), msg1->end()), kMaxReplyBody);
  // Ends the timeout as soon as the post returns, ahead of the error returns below.
  cancel();
  if (!resp) co_return fail(resp.error());
  if (resp->status != 200) co_return fail("服务器返回 HTTP " + std::to_string(resp->status));

  // Only a holder of the private key that matches serverKey_ can produce a readable reply, so a
  // failure here is reported as a failed check of the server's key, even though TLS succeeded.
  auto plain = hs->ReadMessage(std::span(reinterpret_cast<const std::uint8_t*>(resp->body.data()), resp->body.size()));
  if (!plain) co_return fail(wrap("服务器公钥验证失败: ", plain.error()));
  co_return ReadReply(*plain);
}

asio::awaitable<Result<std::string>> Client::callToken(Ctx ctx, std::string op) {
  Request req;
  req.Op = std::move(op);
  // Before sign-in the token is empty; EncodeRequest then leaves the key out and the request is
  // still sent, so the service has to refuse it.
  req.Token = session_.Token;
  co_return co_await exchange(std::move(ctx), req);
}

asio::awaitable<Status> Client::Login(Ctx ctx, std::string name, std::string_view password) {
  Request req;
  req.Op = "login";
  req.Username = std::move(name);
  req.Password.assign(password);
  auto text = co_await exchange(std::move(ctx), req);
  Cleanse(req.Password);
  if (!text) co_return fail(text.error());
  auto login = ReadLogin(*text);
  if (!login) co_return fail(login.error());
  // Both parts are replaced together, with no suspension between them, so other coroutines on the
  // same thread never see a session with the wrong key.
  session_ = std::move(login->first);
  key_ = login->second;
  co_return Status{};
}

asio::awaitable<Result<std::vector<Proxy>>> Client::Proxies(Ctx ctx) {
  auto text = co_await callToken(std::move(ctx), "proxies");
  if (!text) co_return fail(text.error());
  co_return Unmarshal<std::vector<Proxy>>(*text);
}

asio::awaitable<Result<AccountStatus>> Client::Account(Ctx ctx) {
  auto text = co_await callToken(std::move(ctx), "account");
  if (!text) co_return fail(text.error());
  co_return Unmarshal<AccountStatus>(*text);
}

asio::awaitable<Result<std::string>> Client::Payment(Ctx ctx, bool allocate) {
  auto text = co_await callToken(std::move(ctx), allocate ? "payment_address" : "payment");
  if (!text) co_return fail(text.error());
  co_return RawJSON(std::move(*text));
}

asio::awaitable<Result<std::string>> Client::CreateOrder(Ctx ctx, std::int64_t amount) {
  Request req;
  req.Op = "create_order";
  req.AmountUnits = amount;
  req.Token = session_.Token;
  auto text = co_await exchange(std::move(ctx), req);
  if (!text) co_return fail(text.error());
  co_return RawJSON(std::move(*text));
}

asio::awaitable<Result<std::string>> Client::PurchasePlan(Ctx ctx, std::int64_t planID, std::int64_t price,
                                                          std::string key) {
  Request req;
  req.Op = "purchase_plan";
  req.PlanID = planID;
  req.ExpectedPrice = price;
  req.RequestKey = std::move(key);
  req.Token = session_.Token;
  // Sent once, without a retry. An error such as a timeout does not tell whether the service
  // carried out the purchase.
  auto text = co_await exchange(std::move(ctx), req);
  if (!text) co_return fail(text.error());
  co_return RawJSON(std::move(*text));
}

// Members are initialised in the order the class declares them, so dialer_ is ready when http_ and
// spares_ receive it; it is also destroyed after them. ex is moved only at its last use.
Client::Client(asio::any_io_executor ex, DialFunc dial)
    : dialer_(ex, std::move(dial)),
      http_(std::make_unique<HttpsClient>(ex, dialer_)),
      spares_(std::make_unique<SpareRelays>(std::move(ex), dialer_)) {}

// Defined here because the header only forward-declares HttpsClient and SpareRelays, and
// unique_ptr needs complete types to delete them.
Client::~Client() = default;

void Client::PinTransport(const PinnedTransport& t) {
  // A connection left idle from before would let a later call bypass the new dial function.
  http_->CloseIdleConnections();
  dialer_.SetDial(t.dial);
}

void Client::CloseSpares() { spares_->Close(); }

asio::awaitable<Status> Client::Logout(Ctx ctx) {
  spares_->Close();  // none outlives the session
  auto text = co_await callToken(std::move(ctx), "logout");
  // The session with the service ends here, whatever the answer: so do the TLS sessions.
  dialer_.ForgetSessions();
  if (!text) co_return fail(text.error());
  // The reply only has to be JSON; its content is not looked at.
  if (auto v = json::Parse(*text); !v) co_return fail(v.error());
  co_return Status{};
}

}  // namespace t31
