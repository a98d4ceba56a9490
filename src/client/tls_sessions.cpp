#include "client/tls_sessions.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <boost/asio/ip/address.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace t31 {

struct TlsSessions::Tag {
  std::weak_ptr<TlsSessions> cache;
  std::string id;
};

namespace {

void freeTag(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TlsSessions::Tag*>(ptr); }

// The slot of an SSL object that holds its Tag; freed with the object.
int tagIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeTag);
  return idx;
}

bool usable(SSL_SESSION* s) {
  if (SSL_SESSION_is_resumable(s) != 1) return false;
  const long now = static_cast<long>(std::time(nullptr));
  return SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s) > now;
}

// Whether the connection's server was checked for a name or an address: only such a connection
// may leave a session for that identity.
bool nameChecked(SSL* ssl) {
  if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) == 0) return false;
  if (SSL_get_verify_result(ssl) != X509_V_OK || SSL_get0_peer_certificate(ssl) == nullptr) return false;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (X509_VERIFY_PARAM_get0_host(param, 0) != nullptr) return true;
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  OPENSSL_free(ip);
  return ip != nullptr;
}

}  // namespace

Result<std::shared_ptr<TlsSessions>> TlsSessions::Attach(SSL_CTX* ctx) {
  if (tagIndex() < 0) return fail("tls: cannot keep sessions");
  // The context keeps none itself: the cache decides which server may see which session.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, onNewSession);
  return std::shared_ptr<TlsSessions>(new TlsSessions());
}

TlsSessions::~TlsSessions() { Clear(); }

std::string TlsSessions::identity(std::string_view host, std::string_view port) {
  std::string h(host);
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(h, ec);
  if (!ec) {
    h = ip.to_string();
  } else {
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return h + "|" + std::string(port);
}

Status TlsSessions::Use(SSL* ssl, std::string_view host, std::string_view port) {
  const int idx = tagIndex();
  auto tag = std::make_unique<Tag>(Tag{weak_from_this(), identity(host, port)});
  delete static_cast<Tag*>(SSL_get_ex_data(ssl, idx));
  if (SSL_set_ex_data(ssl, idx, tag.get()) != 1) {
    SSL_set_ex_data(ssl, idx, nullptr);
    return fail("tls: cannot keep sessions");
  }
  const std::string& id = tag.release()->id;
  if (SSL_SESSION* s = take(id)) {
    const int ok = SSL_set_session(ssl, s);
    SSL_SESSION_free(s);
    if (ok != 1) return fail("tls: cannot offer a session");
  }
  return {};
}

int TlsSessions::onNewSession(SSL* ssl, SSL_SESSION* sess) {
  auto* tag = static_cast<Tag*>(SSL_get_ex_data(ssl, tagIndex()));
  if (tag == nullptr) return 0;
  auto cache = tag->cache.lock();
  if (!cache) return 0;
  if (SSL_version(ssl) != TLS1_3_VERSION || SSL_SESSION_get_protocol_version(sess) != TLS1_3_VERSION) return 0;
  if (!nameChecked(ssl) || !usable(sess)) return 0;
  // A copy: OpenSSL marks the connection's own session unusable when the connection is closed
  // without close_notify (as idle pooled connections and relays are), which says nothing about
  // the ticket.
  SSL_SESSION* copy = SSL_SESSION_dup(sess);
  if (copy != nullptr) cache->keep(tag->id, copy);
  return 0;
}

void TlsSessions::keep(const std::string& id, SSL_SESSION* sess) {
  std::vector<SSL_SESSION*> dropped;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(servers_.begin(), servers_.end(), [&](const Server& s) { return s.id == id; });
    if (it == servers_.end()) {
      if (servers_.size() >= kServers) {
        auto oldest = std::min_element(servers_.begin(), servers_.end(),
                                       [](const Server& a, const Server& b) { return a.used < b.used; });
        dropped = std::move(oldest->sessions);
        servers_.erase(oldest);
      }
      servers_.push_back(Server{id, {}, 0});
      it = std::prev(servers_.end());
    }
    it->used = ++clock_;
    it->sessions.push_back(sess);
    if (it->sessions.size() > kPerServer) {
      dropped.push_back(it->sessions.front());
      it->sessions.erase(it->sessions.begin());
    }
  }
  for (SSL_SESSION* s : dropped) SSL_SESSION_free(s);
}

SSL_SESSION* TlsSessions::take(const std::string& id) {
  std::vector<SSL_SESSION*> dropped;
  SSL_SESSION* found = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(servers_.begin(), servers_.end(), [&](const Server& s) { return s.id == id; });
    if (it == servers_.end()) return nullptr;
    it->used = ++clock_;
    while (!it->sessions.empty() && found == nullptr) {
      SSL_SESSION* s = it->sessions.back();
      it->sessions.pop_back();
      if (usable(s)) {
        found = s;
      } else {
        dropped.push_back(s);
      }
    }
    if (it->sessions.empty()) servers_.erase(it);
  }
  for (SSL_SESSION* s : dropped) SSL_SESSION_free(s);
  return found;
}

std::size_t TlsSessions::Count(std::string_view host, std::string_view port) const {
  const std::string id = identity(host, port);
  std::lock_guard lock(mu_);
  for (const Server& s : servers_) {
    if (s.id == id) return s.sessions.size();
  }
  return 0;
}

void TlsSessions::Clear() {
  std::vector<Server> all;
  {
    std::lock_guard lock(mu_);
    all.swap(servers_);
  }
  for (Server& s : all) {
    for (SSL_SESSION* sess : s.sessions) SSL_SESSION_free(sess);
  }
}

}  // namespace t31
