#pragma once
// The relay engine. Every TCP connection and UDP association that the user-space stack accepts on
// the TUN device is carried through a relay of its own to the chosen exit. The engine bounds how
// many relays are open at once (slots), counts bytes and failures for the status line, and stops
// itself when the service says the account may no longer be used.
//
// Threading: the stack, the flows and the account monitor run on the executor given to Start (the
// network thread). Start and Close run there too. The counters, FailureStats, StopReason and
// Account may be read from any thread. Lock order: lifeMu before diagMu.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "netstack/endpoint.hpp"
#include "netstack/link.hpp"
#include "netstack/stack.hpp"
#include "protocol/channel.hpp"
#include "protocol/records.hpp"
#include "vpn/stop_cause.hpp"

namespace t31 {

class Client;

// The transport of a flow and of its relay.
enum class Network : std::uint8_t { TCP, UDP };
// "tcp" or "udp", as the relay request and the failure line name it.
std::string_view Text(Network n);

// What a failure is counted as: a relay that failed to open, by transport and target family (an
// IPv4-mapped IPv6 target counts as IPv4), or a flow refused because every slot was taken.
enum class FailureClass : std::uint8_t { TCP4, TCP6, UDP4, UDP6, Capacity };
FailureClass failureClass(Network n, const netstack::IpAddr& target);

// Failure counts by class and the text of the most recent failure.
struct FailureStats {
  std::uint64_t TCP4 = 0;      // relays for TCP to IPv4 targets that failed to open
  std::uint64_t TCP6 = 0;      // ... TCP to IPv6 targets
  std::uint64_t UDP4 = 0;      // ... UDP to IPv4 targets
  std::uint64_t UDP6 = 0;      // ... UDP to IPv6 targets
  std::uint64_t Capacity = 0;  // flows refused because every slot was taken
  std::string Last;            // "network target: error" of the latest failure; empty until one

  std::uint64_t& count(FailureClass c);
};

// The relay limit of a login: its concurrency_limit when that lies in 1..5120, else VIPLimit of
// its VIP level (0 for an invalid level).
int relayLimit(std::int64_t concurrencyLimit, std::int64_t vipLevel);

// Opens the relay of one flow (network "tcp" or "udp", target host:port) bound to ctx.
using RelayOpener = std::function<boost::asio::awaitable<Result<Channel>>(Ctx ctx, std::string network,
                                                                            std::string target)>;
// Polls the account's figures.
using AccountPoller = std::function<boost::asio::awaitable<Result<AccountStatus>>(Ctx ctx)>;

// What Start takes besides the client. The product leaves everything at its default (relays and
// polls through the Client, a 2 s poll, 45 s to verify, 30 s to drain); tests replace them.
struct EngineHooks {
  RelayOpener relay;
  AccountPoller account;
  Clock::duration pollPeriod = std::chrono::seconds(2);
  Clock::duration verifyWindow = std::chrono::seconds(45);
  // How long a TCP flow whose one direction has finished waits for the other before it is reset.
  Clock::duration drainTime = std::chrono::seconds(30);
  netstack::StackOptions stack;
};

class VPN final : public netstack::FlowHandler, public std::enable_shared_from_this<VPN> {
 public:
  // Starts the engine on an opened TUN device (`device`, taken over: closed by Close, or here on
  // failure). `client` is the signed-in client with its exit chosen; it must outlive the engine.
  // Must be called on `ex`, the executor that runs the stack and the flows.
  static Result<std::shared_ptr<VPN>> Start(boost::asio::any_io_executor ex, Ctx parent, Client& client,
                                            std::shared_ptr<netstack::Link> device, EngineHooks hooks = {});
  ~VPN() override;
  VPN(const VPN&) = delete;
  VPN& operator=(const VPN&) = delete;

  // Completes when the engine has stopped: by itself, by Close, or because the parent ended.
  boost::asio::awaitable<void> Done() const;
  // The engine's context (ended once the engine has stopped).
  const Ctx& Context() const { return ctx_; }
  // The first reason the engine stopped itself for; none while running or after a plain Close.
  StopCause Stopped() const;
  // Its text; empty while running or after a plain Close.
  std::string StopReason() const { return Text(Stopped()); }
  // The latest account figures: the login's until the first successful poll.
  AccountStatus Account() const;
  t31::FailureStats FailureStats() const;
  int RelayLimit() const { return limit_; }
  // Slots taken right now.
  int SlotsInUse() const { return slots_.load(); }

  // Tears down: stops the engine, closes the stack and the device, returns once every flow and
  // the stack's own tasks have ended, and closes the client's spare relay transports. The second
  // call returns at once. Runs on the executor.
  boost::asio::awaitable<void> Close();

  // Bytes from local applications into relays, from relays to local applications, recorded
  // failures, and flows refused by the target filter. Read with atomic loads, no lock.
  std::atomic<std::uint64_t> TX{0};
  std::atomic<std::uint64_t> RX{0};
  std::atomic<std::uint64_t> Failures{0};
  std::atomic<std::uint64_t> Filtered{0};

  // Flow callbacks of the stack.
  void HandleTCP(std::shared_ptr<netstack::TcpConn> conn) override;
  void HandleUDP(std::shared_ptr<netstack::UdpConn> conn) override;

  // The seam of the engine's tests: taking a slot, recording a failure and stopping without a
  // flow behind them. Defined by the tests (tests/vpn/engine_test_access.hpp).
  struct TestAccess;

 private:
  struct Private {};

 public:
  VPN(Private, boost::asio::any_io_executor ex, Client& client, int limit, EngineHooks hooks);

 private:
  friend struct TestAccess;
  struct TcpFlow;
  struct UdpFlow;
  // Takes a slot for a new flow and counts it in the wait group; false when closed or full (a
  // full engine records a capacity failure). The caller owns one releaseSlot() then one
  // flowDone().
  bool begin();
  // Records a failed relay opening for a flow to `target`.
  void failed(Network network, const netstack::Endpoint& target, const Error& err);
  // Records the first stop reason and cancels the engine's context.
  void stop(StopCause reason);
  // Stops the engine when `err` carries one of the account states.
  void accountError(const Error& err);
  // Counts a failure of class `c` with `last` as the failure line, unless the engine has stopped.
  void record(FailureClass c, std::string last, const Error& err);
  void releaseSlot();
  void flowDone();
  boost::asio::awaitable<void> monitorAccount();
  // Filters a new flow's destination and takes a slot for it; false when it may not go on.
  bool admit(const netstack::Endpoint& destination);
  // One admitted flow: opens its relay under a flow context of its own (a failure is recorded),
  // closes both ends when that context ends, carries the data and gives the slot back.
  template <class Flow>
  boost::asio::awaitable<void> runFlow(Network network, std::shared_ptr<typename Flow::Conn> conn);
  // The copiers of each kind of flow; they return once the flow is over.
  boost::asio::awaitable<void> carry(std::shared_ptr<TcpFlow> flow, Ctx fctx);
  boost::asio::awaitable<void> carry(std::shared_ptr<UdpFlow> flow, Ctx fctx);

  boost::asio::any_io_executor ex_;
  Client& client_;
  Ctx ctx_;
  CancelFunc cancel_;
  std::shared_ptr<netstack::Link> device_;
  std::shared_ptr<netstack::Stack> stack_;
  const int limit_;
  std::atomic<int> slots_{0};  // tokens taken; only begin adds (under lifeMu)
  WaitGroup wg_;  // flows that hold a slot and have not finished their teardown (Done on the executor)

  mutable std::mutex lifeMu_;
  bool closed_ = false;

  mutable std::mutex diagMu_;
  t31::FailureStats diagnostics_;
  StopCause stopCause_;
  AccountStatus account_;

  EngineHooks hooks_;
};

}  // namespace t31
