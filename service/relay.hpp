#pragma once
// The relay endpoint: GET /<user id>/data upgraded to a WebSocket. The service is the Noise IK
// responder (prologue "T31/1|tunnel/<user id>"): message 1 carries the RelayRequest, the
// initiator's static key must be the key of the account whose token the request carries and
// whose ID the path names, and message 2 carries "T31/1". Then the channel's "open" is answered
// with "ready" (or the reason for a refusal) and the flow is carried to its target through the
// target map: "tcp" as stream records with half-close both ways, "udp" one datagram per message
// until the idle time-out. The bytes carried are added to the account's used traffic.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "protocol/noise.hpp"
#include "service/https_server.hpp"
#include "service/store.hpp"
#include "service/targets.hpp"

namespace t31::service {

// Refusal texts of relays.
inline constexpr std::string_view kTrafficUsedUp = "流量额度用完，请充值增加额度";
inline constexpr std::string_view kRelaySessionInvalid = "会话已过期或账号设置已更新，请重新登录";
inline constexpr std::string_view kRelayNoExit = "所选出口不可用";
inline constexpr std::string_view kRelayBadNetwork = "不支持的网络类型";
inline constexpr std::string_view kRelayNoTarget = "目标地址不可达";

// What the relay endpoint has seen, for tests and benchmarks. A connection that is upgraded but
// has sent no message 1 yet is `waiting` (a client's spare, seen from here).
struct RelayCounts {
  std::uint64_t upgraded = 0;       // WebSockets accepted
  std::uint64_t waiting = 0;        // of those, waiting for message 1 right now
  std::uint64_t requests = 0;       // relay requests read from message 1
  std::uint64_t ready = 0;          // relays confirmed with "ready"
  std::uint64_t closedWaiting = 0;  // closed because message 1 did not come within the wait limit
  std::uint64_t misordered = 0;     // a message other than the next one the relay's order allows
};

// How long an upgraded WebSocket may wait for message 1 before the service closes it.
inline constexpr std::chrono::seconds kRelayWaitLimit{20};

class Relays {
 public:
  // Starts the built-in targets on a thread of their own (they stand for servers elsewhere, so
  // their work does not share the relays' thread). `control` is the switch file.
  static Result<std::unique_ptr<Relays>> Start(Store& store, KeyPair staticKey,
                                               const std::filesystem::path& stateDir, std::filesystem::path control);
  ~Relays();

  // Adds both handlers to `server`.
  void Attach(HttpsServer& server);
  // Sets the wait limit for message 1 (kRelayWaitLimit until set); applies to WebSockets
  // upgraded from now on. Any thread.
  void SetWaitLimit(std::chrono::steady_clock::duration d);
  RelayCounts Counts() const;
  TargetMap& targets() { return *map_; }
  void Stop();

  // The user ID of a relay path "/<digits>/data", or 0.
  static std::int64_t PathUser(std::string_view target);

  struct Shared;

 private:
  Relays() = default;
  std::shared_ptr<Shared> s_;
  std::shared_ptr<TargetMap> map_ = std::make_shared<TargetMap>();
  std::unique_ptr<Targets> builtins_;
  struct TargetThread;
  std::unique_ptr<TargetThread> targetThread_;
};

}  // namespace t31::service
