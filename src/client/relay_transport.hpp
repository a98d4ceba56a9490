#pragma once
// The transport under a relay: a TCP connection and TLS from the Client's Dialer (its dial
// function, TLS settings and certificate checks, dialer.hpp), and the WebSocket upgrade to the
// relay path. Nothing of the relay's own messages has passed over it yet. Fresh relays and spares
// (spares.hpp) are both made here. Including this pulls in Beast's WebSocket and asio::ssl.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/dialer.hpp"
#include "protocol/channel_websocket.hpp"

namespace t31 {

class Client;

// Where a relay's WebSocket goes: the server's host and port, the Host header and the path
// "/<user id>/data".
struct RelayAddress {
  std::string host, port, authority, path;
  friend bool operator==(const RelayAddress&, const RelayAddress&) = default;
};

// The relay address of a signed-in client; "relay: bad server address" when its BaseURL has no host.
Result<RelayAddress> RelayAddressOf(const Client& c);

// Dials `at` and upgrades the connection to a WebSocket with no extra header, no subprotocol and
// no compression, reading at most RelayHandshakeReadLimit bytes per message, sending binary.
// Runs until ctx ends (the caller sets the deadline); the connection is closed under it then. On
// failure nothing is left open; errors are the dial's, TLS's or the upgrade's, unchanged.
boost::asio::awaitable<Result<std::unique_ptr<WsRelayStream>>> DialRelayTransport(const Dialer& dialer, Ctx ctx,
                                                                                  RelayAddress at);

// Closes a relay transport at once: close_notify when the socket takes it, then the socket.
void CloseRelayTransport(WsRelayStream& ws);

}  // namespace t31
