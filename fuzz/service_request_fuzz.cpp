// The local service's handling of what clients send it: the body of a POST to /api/secure
// (a Noise NK message 1 whose payload is the request record) through the handshake, the request
// decoder and the state store, and the opening of a relay (the path, IK message 1 and its
// RelayRequest, the session and target look-ups). It is a test server, but the demo exposes it on
// a network and it parses untrusted input.
//
// Input: one byte of mode, then the bytes.
//   mode bits 0-1: 0: the bytes are the POST body as they are; 1 and 2: the bytes are a request
//   record that a client sends as the payload of a proper message 1; 3: the bytes are a relay's
//   path, a NUL byte, and the RelayRequest of its message 1.
//   mode bits 2-7: the service's test switches (orders paid or expired at the next request,
//   unpadded public keys, a service error, expired sessions, another static key).
// In requests the text "@" (with its quotes) stands for the token of a live session of alice.
// Sign-in requests are not served: every one costs a deliberately slow password derivation.
// (The harness's own sign-ins, after a request ended alice's session, use a stored hash of the
// fewest iterations the store accepts.)
// The store is the service's own, in a temporary folder, put back to its first state every
// 2,000 inputs.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/evp.h>

#include "base/json.hpp"
#include "base/base64.hpp"
#include "protocol/noise.hpp"
#include "protocol/records.hpp"
#include "service/api.hpp"
#include "service/relay.hpp"
#include "service/store.hpp"
#include "service/targets.hpp"

namespace {

namespace fs = std::filesystem;
using namespace t31;
using namespace t31::service;

void check(bool ok) {
  if (!ok) std::abort();
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct World {
  fs::path dir, state, pristine;
  std::unique_ptr<Store> store;
  std::unique_ptr<Api> api;
  KeyPair serverKey, otherKey;
  TargetMap targets;
  std::string token;
  KeyPair aliceKey;
  std::int64_t aliceID = 0;
  int inputs = 0;

  World() {
    std::string tmpl = (fs::temp_directory_path() / "t31-fuzz-service.XXXXXX").string();  // TMPDIR
    check(::mkdtemp(tmpl.data()) != nullptr);
    dir = tmpl;
    state = dir / "state.json";
    pristine = dir / "pristine.json";
    auto k = GenerateKeyPair();
    auto o = GenerateKeyPair();
    check(k && o);
    serverKey = *k;
    otherKey = *o;
    check(targets.Add("tcp", "1.1.1.1:443", {boost::asio::ip::address_v4::loopback(), 4443}).has_value());
    check(Store::Open(state).has_value());  // the first state, as the service makes it
    cheapenAlicesPassword();
    open(false);
    std::error_code ec;
    fs::copy_file(state, pristine, ec);
    check(!ec);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Rewrites alice's stored password hash with 1,000 iterations (the least the store takes)
  // instead of 50,000, so that signing her in again costs little.
  void cheapenAlicesPassword() {
    std::ifstream in(state, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    boost::json::value v = boost::json::parse(text);
    const std::uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t hash[32];
    const std::string_view password = "alice-password";
    check(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt, 1000, EVP_sha256(),
                            sizeof hash, hash) == 1);
    bool found = false;
    for (auto& a : v.at("accounts").as_array()) {
      if (a.at("username") == "alice") {
        a.as_object()["password_hash"] = "pbkdf2-sha256$1000$" + Base64Encode(salt) + "$" + Base64Encode(hash);
        found = true;
      }
    }
    check(found);
    std::ofstream out(state, std::ios::binary | std::ios::trunc);
    out << boost::json::serialize(v);
    check(static_cast<bool>(out));
  }

  // Opens the store (from its first state when `reset`) and signs alice in.
  void open(bool reset) {
    api.reset();
    store.reset();
    if (reset) {
      std::error_code ec;
      fs::copy_file(pristine, state, fs::copy_options::overwrite_existing, ec);
      check(!ec);
    }
    auto s = Store::Open(state);
    check(s.has_value());
    store = std::move(*s);
    api = std::make_unique<Api>(*store, serverKey, otherKey);
    signIn();
  }

  void signIn() {
    Request req;
    req.Op = "login";
    req.Username = "alice";
    req.Password = "alice-password";
    std::string who;
    auto r = store->Handle(req, Switches{}, who);
    check(r.has_value());
    auto login = Unmarshal<Login>(json::Serialize(*r));
    check(login.has_value());
    token = login->Token;
    aliceID = login->UserID;
    auto kp = ParseKey(login->PrivateKey);
    check(kp.has_value());
    aliceKey = *kp;
  }
};

Switches switchesOf(std::uint8_t mode) {
  Switches sw;
  sw.payOrders = mode & 0x04;
  sw.expireOrders = mode & 0x08;
  sw.unpaddedPublicKey = mode & 0x10;
  if (mode & 0x20) sw.serviceError = "账户已停用";
  sw.sessionExpired = mode & 0x40;
  sw.otherStaticKey = mode & 0x80;
  return sw;
}

std::string withToken(std::string_view text, const std::string& token) {
  std::string out;
  const std::string marker = "\"@\"";
  for (std::size_t at = 0;;) {
    auto hit = text.find(marker, at);
    out += text.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at);
    if (hit == std::string_view::npos) break;
    out += "\"" + token + "\"";
    at = hit + marker.size();
  }
  return out;
}

// A POST body: either as it came, or a client's message 1 carrying `payload`; the reply is read
// back as the client would when the message was a proper one.
void secure(World& w, std::uint8_t mode, std::string_view rest) {
  Switches sw = switchesOf(mode);
  if ((mode & 3) == 0) {
    auto reply = w.api->Secure(rest, sw);
    check(reply.status == 200);
    return;
  }
  std::string payload = withToken(rest, w.token);
  // Sign-in requests are skipped (see above); the store sees exactly what it would decode.
  if (auto req = Unmarshal<Request>(payload); req && req->Op == "login") return;
  auto hs = Handshake(true, Pattern::NK, std::nullopt, w.serverKey.Public, "api");
  check(hs.has_value());
  auto msg1 = hs->WriteMessage(bytesOf(payload));
  if (!msg1) return;  // too large for one message
  auto reply = w.api->Secure(std::string_view(reinterpret_cast<const char*>(msg1->data()), msg1->size()), sw);
  check(reply.status == 200);
  auto plain = hs->ReadMessage(bytesOf(reply.body));
  if (sw.otherStaticKey) {
    check(!plain.has_value());
    return;
  }
  // Every answer is a JSON value: a reply record, or a refusal with its text.
  check(plain.has_value());
  auto v = json::Parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  check(v.has_value());
}

// The opening of a relay up to the point where it is refused or carried to its target.
void relay(World& w, std::string_view rest) {
  auto nul = rest.find('\0');
  std::string_view path = rest.substr(0, nul);
  std::string payload = withToken(nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1), w.token);
  std::int64_t uid = Relays::PathUser(path);
  if (uid == 0) return;

  auto client = Handshake(true, Pattern::IK, w.aliceKey, w.serverKey.Public, "tunnel/" + std::to_string(w.aliceID));
  auto server = Handshake(false, Pattern::IK, w.serverKey, {}, "tunnel/" + std::to_string(uid));
  check(client && server);
  auto msg1 = client->WriteMessage(bytesOf(payload));
  if (!msg1) return;
  auto p1 = server->ReadMessage(*msg1);
  check(p1.has_value() == (uid == w.aliceID));  // the prologue names the user
  if (!p1) return;
  auto rr = Unmarshal<RelayRequest>(std::string_view(reinterpret_cast<const char*>(p1->data()), p1->size()));
  if (!rr) return;
  auto acct = w.store->SessionAccount(rr->Token);
  if (acct) check(acct->publicKey == Base64Encode(server->PeerStatic()));
  (void)w.store->HasExit(rr->ProxyID);
  (void)w.targets.Lookup(rr->Network, rr->Target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (++w.inputs % 2000 == 0) w.open(true);

  if ((mode & 3) == 3) {
    relay(w, rest);
  } else {
    secure(w, mode, rest);
  }
  // A request may end alice's session (logout); the next input gets a new one.
  if (!w.store->SessionAccount(w.token)) w.signIn();
  return 0;
}
