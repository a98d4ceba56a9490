#pragma once
// Resumable TLS sessions of one client TLS context, kept per server identity so that a new
// connection to the same server skips the certificate chain and the server's handshake signature
// (TLS 1.3 resumption with a pre-shared key, still with a fresh (EC)DHE key exchange).
//
// The identity is what the certificate was checked for: the host name (or IP address) and the
// port. A session is only ever offered to the identity it was made with, whatever address the
// dial function connects to; a connection whose name was not verified never leaves a session.
// Only TLS 1.3 sessions are kept. A session is offered once (it is taken out when offered: TLS 1.3
// tickets are meant for a single use); the server's new tickets on that connection replace it.
// Sessions live in memory only, bounded per identity and in number of identities, and go away
// with Clear (sign-out) or with the cache.
//
// Safe to use from several threads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;

namespace t31 {

class TlsSessions : public std::enable_shared_from_this<TlsSessions> {
 public:
  // Enough for a burst of openings: each takes one, each handshake leaves one or two new ones.
  // A burst larger than what is kept makes full handshakes, and a connection that made one keeps
  // its own parsed copy of the server's certificates (about 7 KiB) for its whole life, where
  // resumed ones share the session's. With 16, 1,000 relays opened in bursts of 100 made 867 full
  // handshakes; with 128, 111. A kept session is about 1.2 KiB.
  static constexpr std::size_t kPerServer = 128;
  static constexpr std::size_t kServers = 4;

  // A cache for the client context `ctx`: the context hands it the sessions that servers issue
  // (and keeps none itself). One cache per context.
  static Result<std::shared_ptr<TlsSessions>> Attach(ssl_ctx_st* ctx);
  ~TlsSessions();
  TlsSessions(const TlsSessions&) = delete;
  TlsSessions& operator=(const TlsSessions&) = delete;

  // Before the handshake of `ssl` (made from the attached context) to host:port: offers the
  // newest usable session kept for that identity, taking it out, and keeps the sessions the
  // server issues on this connection for the same identity.
  Status Use(ssl_st* ssl, std::string_view host, std::string_view port);

  // The sessions kept for host:port.
  std::size_t Count(std::string_view host, std::string_view port) const;
  // Drops every session.
  void Clear();

  struct Tag;  // what a connection carries: the cache and its identity

 private:
  struct Server {
    std::string id;
    std::vector<ssl_session_st*> sessions;  // oldest first; one reference each
    std::uint64_t used = 0;                 // when it was last touched, for dropping the least recent
  };

  TlsSessions() = default;
  static int onNewSession(ssl_st* ssl, ssl_session_st* sess);
  static std::string identity(std::string_view host, std::string_view port);
  // Takes over the reference to `sess`.
  void keep(const std::string& id, ssl_session_st* sess);
  ssl_session_st* take(const std::string& id);

  mutable std::mutex mu_;
  std::vector<Server> servers_;
  std::uint64_t clock_ = 0;
};

}  // namespace t31
