#pragma once
// Opening relays (Client::Relay). A relay is one WebSocket to wss://<server>/<user id>/data, opened
// through the client's Dialer (its dial function and TLS settings, dialer.hpp; any answer but the
// upgrade, a redirect too, fails it), carrying a
// Noise IK handshake (prologue "T31/1|tunnel/<user id>", the account's key pair, the pinned server
// key) whose first message holds the RelayRequest and whose second must carry "T31/1"; then the
// channel's "open" is answered with "ready" or the service's reason.
//
// The connection is a spare whose upgrade is already done when one is ready (spares.hpp), else a
// fresh one; either way message 1 is its first message. A spare that fails before message 2
// arrives (the service closed it, a reset) gives way to one fresh connection within the same
// opening limit, whose error is the relay's if it fails too.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocol/channel.hpp"

namespace t31 {

// The timings of Client::Relay (tests shorten them).
struct RelayOptions {
  std::chrono::steady_clock::duration openTimeout = std::chrono::seconds(20);     // WebSocket + handshake
  std::chrono::steady_clock::duration confirmTimeout = std::chrono::seconds(15);  // "open" -> "ready"
  ChannelOptions channel;
};

inline constexpr std::size_t RelayHandshakeReadLimit = 16384;
inline constexpr std::string_view RelayVersion = "T31/1";

// The relay address of user `userID` for the configured server address `base`: the scheme
// becomes wss, host and port stay, the path is "/<user id>/data".
std::string RelayURL(std::string_view base, std::int64_t userID);

// The service's answer to "open": "ready", or its reason, which becomes "连接失败: %s".
Status ConfirmRelay(std::span<const std::uint8_t> reply);

}  // namespace t31
