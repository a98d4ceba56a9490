#include "service/api.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/json.hpp"
#include "service/log.hpp"

namespace t31::service {
namespace bj = boost::json;

namespace {

std::string randomBytes(std::size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// Printable ASCII only and short, so client-chosen text cannot forge log lines.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 40)) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  return out;
}

// The request as it came, with every secret replaced; key order kept.
std::string redacted(const bj::object& o) {
  bj::object r;
  for (auto& kv : o) {
    std::string key(kv.key());
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "password" || key == "token" || key == "private_key") {
      r[kv.key()] = "***";
    } else {
      r[kv.key()] = kv.value();
    }
  }
  return json::Serialize(r);
}

std::string_view span(const std::vector<std::uint8_t>& v) {
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace

Api::Api(Store& store, KeyPair staticKey, KeyPair otherKey)
    : store_(store), key_(std::move(staticKey)), otherKey_(std::move(otherKey)) {}

HttpReply Api::Secure(std::string_view body, const Switches& sw) {
  if (sw.httpStatus != 0) return {sw.httpStatus, "refused by the http_status switch\n", {}};
  if (sw.redirect) return {302, {}, "/api/secure-moved"};
  if (sw.oversizeBody) return {200, randomBytes(100'000), {}};

  auto hs = Handshake(false, Pattern::NK, sw.otherStaticKey ? otherKey_ : key_, {}, "api");
  if (!hs) {
    Log("handshake setup failed: " + hs.error().text());
    return {500, {}, {}};
  }
  auto plain = hs->ReadMessage(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!plain) {
    // Not a message 1 for this key: answer with bytes that are no message 2 either, so the
    // client reports the key mismatch and a prober learns nothing more.
    Log("refused: body is not a handshake message for this server (" + std::to_string(body.size()) + " bytes)");
    return {200, randomBytes(48), {}};
  }

  Request req;
  std::string line;
  bool decoded = false;
  {
    // The plaintext may hold a password: parse it in a buffer that is cleansed afterwards.
    alignas(16) unsigned char arena[16384];
    {
      bj::monotonic_resource mr(arena, sizeof arena);
      boost::system::error_code ec;
      bj::value v = bj::parse(span(*plain), ec, &mr);
      if (!ec && v.is_object()) {
        line = redacted(v.as_object());
        decoded = static_cast<bool>(FromJSON(v, req));
      }
    }
    OPENSSL_cleanse(arena, sizeof arena);
    OPENSSL_cleanse(plain->data(), plain->size());
  }

  bj::value reply;
  std::string op = printable(req.Op), who;
  if (!decoded) {
    Log("refused: request is not a valid request record");
    reply = bj::object{{"error", "请求格式无效"}};
  } else {
    Log("request " + line);
    if (observer_) observer_(line);
    auto r = store_.Handle(req, sw, who);
    if (r) {
      reply = std::move(*r);
      Log("op=" + op + " user=" + printable(who) + " ok");
    } else {
      reply = bj::object{{"error", r.error().text}};
      Log("op=" + op + " user=" + printable(who) + " refused: " + r.error().text);
    }
  }
  OPENSSL_cleanse(req.Password.data(), req.Password.capacity());

  std::string text = json::Serialize(reply);
  auto msg2 = hs->WriteMessage(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  OPENSSL_cleanse(text.data(), text.size());  // a login reply carries the account's private key
  if (!msg2) {
    Log("op=" + op + " reply cannot be sent: " + msg2.error().text());
    return {500, {}, {}};
  }
  return {200, std::string(span(*msg2)), {}};
}

}  // namespace t31::service
