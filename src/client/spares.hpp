#pragma once
// Spare relay transports: connections to the relay address on which TCP, TLS and the WebSocket
// upgrade are already done, so that a new relay waits only for its own messages. Each spare
// serves one relay and is never handed back; nothing of the relay's messages is sent on it before
// a relay takes it.
//
// How many are kept follows demand: the most relays opened within `burst` at any moment over the
// last `memory`, at most `most`. With no opening for `memory` the count falls to zero, so a quiet
// client holds none. A spare unused for `maxIdle` is closed, and replaced while demand lasts.
//
// The service sends nothing on a spare before message 1, so anything that arrives on one (a byte,
// the end of the stream, a reset) means the service is done with it: every idle spare has a
// one-byte peek pending on its socket, which consumes nothing, and a spare whose peek completed is
// closed, never taken. Such a close also shows how long the service lets a connection wait: from
// then on spares are closed here before that age (and none are kept when that is under
// `minIdle`). A spare that fails even so before message 2 is
// the caller's to replace (relay.cpp falls back to a fresh dial once).
//
// Spares are made by DialRelayTransport through the client's Dialer (its dial function, TLS
// settings and certificate checks) within the relay's opening limit. A change of the dial
// function or of the relay address retires the spares made before it. Everything runs on the
// executor given to the constructor; the counts may be read from any thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/relay_transport.hpp"

namespace t31 {

struct SpareOptions {
  std::size_t most = 16;                             // never more spares than this at once
  Clock::duration burst = std::chrono::seconds(1);   // openings this close together count as one peak
  Clock::duration memory = std::chrono::seconds(30);  // how long a peak sizes the pool
  Clock::duration maxIdle = std::chrono::seconds(10);  // a spare unused this long is closed
  Clock::duration minIdle = std::chrono::seconds(1);   // none are kept if the service closes them sooner
  Clock::duration dialTimeout = std::chrono::seconds(20);  // a relay's opening limit
};

// What became of the spares so far.
struct SpareCounts {
  std::uint64_t made = 0;       // spares that completed their upgrade
  std::uint64_t taken = 0;      // handed to a relay
  std::uint64_t dead = 0;       // closed because the service had closed them (or sent something)
  std::uint64_t expired = 0;    // closed unused after maxIdle, or because demand fell
  std::uint64_t fallbacks = 0;  // relays that took a spare which failed before message 2
};

class SpareRelays {
 public:
  SpareRelays(boost::asio::any_io_executor ex, Dialer dialer, SpareOptions opt = {});
  ~SpareRelays();
  SpareRelays(const SpareRelays&) = delete;
  SpareRelays& operator=(const SpareRelays&) = delete;

  // Closes the spares and changes the settings (for tests).
  void Configure(SpareOptions opt);

  // Counts one relay opening to `at` and returns a spare for it that is still open, and fills the
  // pool up to demand again. Null when none is ready: the caller dials a transport of its own and
  // calls Refill once that dial has ended, so that the pool's dials do not compete with it.
  boost::asio::awaitable<std::unique_ptr<WsRelayStream>> Take(RelayAddress at);
  void Refill();
  // A taken spare failed before message 2.
  void CountFallback();

  // Closes every spare, stops the dials under way and forgets the demand seen so far (the next
  // opening starts afresh). At sign-out and when the engine closes.
  void Close();

  // Spares ready to be taken now, and spares being dialed.
  std::size_t Ready() const;
  std::size_t Dialing() const;
  SpareCounts Counts() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace t31
