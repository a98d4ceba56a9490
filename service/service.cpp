/*
 * Brings a whole service up in one pass: state folder, key pair, certificates, store, API,
 * listener and relays are made in the order they depend on each other, and the first step that
 * reports an error ends the start with it. The listener is bound early, so the real port is known
 * when client.json is written, but it is started last, once the routes are in place. After that,
 * each POST to the API path goes through a handler that loads the test switches, waits if they say
 * so and passes the body to the API.
 */
#include "service/service.hpp"

#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <openssl/crypto.h>

#include "base/json.hpp"
#include "base/base64.hpp"
#include "service/log.hpp"
#include "service/pki.hpp"

namespace t31::service {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The static key pair from <dir>/static_key, created on first start.
Result<KeyPair> staticKey(const fs::path& dir) {
  fs::path p = dir / "static_key";
  if (fs::exists(p)) {
    // Only the first line is read. A key that does not parse ends the start instead of being
    // replaced, since clients set up with the old public key would no longer match a new one.
    std::ifstream in(p, std::ios::binary);
    std::string text;
    std::getline(in, text);
    auto kp = ParseKey(text);
    OPENSSL_cleanse(text.data(), text.size());
    if (!kp) return fail(wrap("static key " + p.string() + ": ", kp.error()));
    return kp;
  }
  auto kp = GenerateKeyPair();
  if (!kp) return fail(kp.error());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::error_code ec;
    // The mode is narrowed while the file is still empty, before the private key goes in. The
    // check below covers both a failed open and a failed change of mode.
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (!out || ec) return fail("cannot write " + p.string());
    std::string text = Base64Encode(kp->Private);
    out << text << '\n';
    OPENSSL_cleanse(text.data(), text.size());
    if (!out) return fail("cannot write " + p.string());
  }
  return kp;
}

// Writes to "<name>.tmp" and renames it over the target, so the target is not truncated in place
// while a client may be reading it. The inner block closes the stream, which flushes it, before
// the rename.
Status writeFile(const fs::path& p, const std::string& text) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  if (ec) return fail("cannot write " + p.string() + ": " + ec.message());
  return {};
}

// Whether a client that dials "localhost" (every address the name resolves to, in turn) reaches a
// listener on `listen`.
bool localhostReaches(asio::any_io_executor ex, const asio::ip::address& listen) {
  // This lookup is synchronous and holds up the calling thread. A failed lookup counts as "not
  // reached", so the caller falls back to the address.
  asio::ip::tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto results = resolver.resolve("localhost", "", ec);
  if (ec) return false;
  for (const auto& r : results) {
    asio::ip::address a = r.endpoint().address();
    if (a == listen) return true;
    // A wildcard listener of either family takes IPv4 loopback connections (IPv6 sockets are
    // dual-stack), and IPv6 ones when it is IPv6.
    if (listen.is_unspecified() && (a.is_v4() || listen.is_v6())) return true;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<Service>> Service::Start(asio::any_io_executor ex, Options opt) {
  std::error_code ec;
  fs::create_directories(opt.stateDir, ec);
  if (ec) return fail("cannot create " + opt.stateDir.string() + ": " + ec.message());
  fs::permissions(opt.stateDir, fs::perms::owner_all, fs::perm_options::replace, ec);

  boost::system::error_code aec;
  // Takes address literals only; a host name is refused here, not looked up.
  auto addr = asio::ip::make_address(opt.listenAddress, aec);
  if (aec) return fail("listen address must be an IP address: " + opt.listenAddress);

  // The name that client.json gives the service must lead to this listener: an IPv6 listener on
  // a machine whose "localhost" is 127.0.0.1 alone is reached by its address only.
  std::string urlHost = opt.hostName, urlAddress;
  // A host name given by the caller is used as it is, with no check that it leads to the listener.
  if (opt.hostName.empty()) {
    opt.hostName = "localhost";
    urlHost = "localhost";
    if (!localhostReaches(ex, addr)) {
      asio::ip::address at = addr;
      if (addr.is_unspecified()) {
        at = addr.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                          : asio::ip::address(asio::ip::address_v4::loopback());
      }
      urlAddress = at.to_string();
      urlHost = at.is_v6() ? "[" + urlAddress + "]" : urlAddress;
    }
  }

  std::unique_ptr<Service> s(new Service());
  // Copied after the host name has been filled in. The path accessors, such as ControlPath()
  // below, read opt_.stateDir, so this must come before their first use.
  s->opt_ = opt;
  auto key = staticKey(opt.stateDir);
  if (!key) return fail(key.error());
  auto other = GenerateKeyPair();  // for the other_static_key switch; never stored
  if (!other) return fail(other.error());
  s->publicKey_ = Base64Encode(key->Public);
  s->key_ = *key;

  std::vector<std::string> ips;
  if (addr.is_v4() || addr.is_v6()) ips.push_back(addr.to_string());
  // The certificate must also name the address in the URL when that differs from the listen
  // address, as it does for a wildcard listener.
  if (!urlAddress.empty() && urlAddress != addr.to_string()) ips.push_back(urlAddress);
  auto pki = EnsurePKI(opt.stateDir, opt.hostName, ips);
  if (!pki) return fail(pki.error());
  auto store = Store::Open(opt.stateDir / "state.json");
  if (!store) return fail(store.error());
  s->store_ = std::move(*store);
  s->api_ = std::make_unique<Api>(*s->store_, *key, *other);

  auto server = HttpsServer::Listen(ex, asio::ip::tcp::endpoint(addr, opt.port), pki->serverCert.string(),
                                    pki->serverKey.string());
  if (!server) return fail(server.error());
  s->server_ = std::move(*server);
  auto relays = Relays::Start(*s->store_, *key, opt.stateDir, s->ControlPath());
  if (!relays) return fail(relays.error());
  s->relays_ = std::move(*relays);
  // The limit applies to WebSockets upgraded after this call, so it is set before the server
  // starts.
  s->relays_->SetWaitLimit(opt.relayWaitLimit);
  s->relays_->Attach(*s->server_);

  // The handler keeps a plain pointer. The object lives on the heap, so its address stays the same
  // when the unique_ptr is returned to the caller.
  Service* self = s.get();
  fs::path control = s->ControlPath();
  s->server_->Route("POST", "/api/secure", [self, control](const HttpRequest& req) -> asio::awaitable<HttpReply> {
    // Loaded anew for each request, so a test can change control.json without a restart.
    Switches sw = Switches::Load(control);
    if (sw.delayMs > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(sw.delayMs));
      // as_tuple hands an error of the wait back as a value instead of throwing, so the request is
      // still answered.
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return self->api_->Secure(req.body(), sw);
  });

  // Asked of the bound listener because opt.port may be 0.
  auto port = s->server_->Endpoint().port();
  s->url_ = "https://" + urlHost + ":" + std::to_string(port);
  boost::json::object cfg;
  json::Put(cfg, "server_url", s->url_);
  json::Put(cfg, "server_public_key", s->publicKey_);
  if (auto st = writeFile(s->ClientConfigPath(), json::Serialize(cfg) + "\n"); !st) return fail(st.error());

  s->server_->Start();
  std::string shown = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  Log("listening on https://" + shown + ":" + std::to_string(port) + " (client.json names " + s->url_ + ")");
  return s;
}

}  // namespace t31::service
