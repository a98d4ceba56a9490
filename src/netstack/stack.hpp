#pragma once
// The user-space TCP/IP stack. It sits on a Link, accepts every TCP connection and UDP
// association that arrives, for any destination address and port, and hands each to the
// FlowHandler. Everything runs on one executor (one thread); no locks.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/async.hpp"
#include "base/error.hpp"
#include "netstack/endpoint.hpp"
#include "netstack/link.hpp"
#include "netstack/packet.hpp"
#include "netstack/reassembly.hpp"
#include "netstack/ring_buffer.hpp"
#include "netstack/tcp_conn.hpp"
#include "netstack/tcp_segment.hpp"
#include "netstack/udp_conn.hpp"

namespace t31::netstack {

// Receives every new flow. Both calls must return at once (start a task, or close the flow).
class FlowHandler {
 public:
  virtual ~FlowHandler() = default;
  virtual void HandleTCP(std::shared_ptr<TcpConn> conn) = 0;
  virtual void HandleUDP(std::shared_ptr<UdpConn> conn) = 0;
};

struct StackOptions {
  // Per TCP connection: unread received bytes (the advertised window follows it) and
  // unacknowledged plus unsent bytes.
  std::size_t tcpReceiveBuffer = 1 << 20;
  std::size_t tcpSendBuffer = 1 << 20;
  // All TCP buffers of the stack together. Beyond it buffers do not grow and the receive windows
  // shrink to what a connection already holds: a program that opens many connections to a sink
  // that never reads cannot make the stack hold more (5,120 relayed flows at 2 MiB would be 10 GiB).
  std::size_t tcpBufferBudget = 256 << 20;
  std::size_t maxTcpConnections = 65536;
  std::size_t maxHalfOpen = 4096;
  std::size_t maxUdpAssociations = 16384;
  // Datagrams queued per association before the handler reads them.
  std::size_t udpQueueBytes = 256 << 10;
  Clock::duration initialRto = std::chrono::seconds(1);
  Clock::duration minRto = std::chrono::milliseconds(200);
  Clock::duration maxRto = std::chrono::seconds(60);
  int maxRetransmits = 12;
  int maxSynAckRetransmits = 5;
  Clock::duration maxPersistInterval = std::chrono::seconds(30);
  Clock::duration timeWait = std::chrono::seconds(2);
  // How long a connection that the handler closed may take to finish its FIN exchange.
  Clock::duration closeLinger = std::chrono::seconds(30);
  // How long a connection keeps an emptied receive or send buffer before giving it back (an idle
  // connection holds none; a busy one soon grows them again).
  Clock::duration idleRelease = std::chrono::seconds(1);
  Reassembler::Limits reassembly;
};

// Counters since the stack started. Packets that are not taken are counted once by their reason.
struct StackStats {
  std::uint64_t packetsIn = 0, packetsOut = 0, bytesIn = 0, bytesOut = 0;
  std::uint64_t malformed = 0, badChecksum = 0, unsupported = 0;
  std::uint64_t fragments = 0, reassembled = 0, reassemblyDropped = 0;
  std::uint64_t tcpAccepted = 0, tcpRefused = 0, tcpResetsSent = 0, tcpRetransmits = 0;
  std::uint64_t udpAssociations = 0, udpDropped = 0;
  std::uint64_t icmpEchoReplies = 0;
  std::uint64_t linkWriteErrors = 0;
  std::uint64_t offloadWrites = 0;  // TCP packets of several segments handed to the link whole
};

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  // Starts the stack on `link`. The handler must outlive the stack.
  static Result<std::shared_ptr<Stack>> New(boost::asio::any_io_executor ex, std::shared_ptr<Link> link,
                                            FlowHandler& handler, StackOptions options = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Ends every connection and association (their pending and later operations fail) and returns
  // when the stack's own tasks have ended. The link stays open: its owner closes it.
  boost::asio::awaitable<void> Close();

  // Ends every connection and association as Close does and forgets the fragments and counters
  // of flows, but keeps the stack running on its link; initial sequence numbers then come from
  // `issSeed`. For a harness that feeds one stack many unrelated packet sequences.
  void Reset(std::uint32_t issSeed);

  // Processes one packet as if read from the link (tests and the fuzzer feed packets this way).
  void Input(std::span<const std::uint8_t> packet);
  // Sends the acknowledgements that a batch of input left pending.
  void FlushAcks();

  StackStats Stats() const;
  std::size_t TcpConnections() const { return tcp_.size(); }
  // The bytes that the TCP buffers hold now, all connections together (at most tcpBufferBudget).
  std::size_t TcpBufferBytes() const { return tcpBudget_->Used(); }
  std::size_t UdpAssociations() const { return udp_.size(); }
  const StackOptions& Options() const { return options_; }
  boost::asio::any_io_executor Executor() const { return ex_; }

 private:
  // The stack as its TCP connections and UDP associations see it.
  class TcpSide final : public TcpHost {
   public:
    explicit TcpSide(Stack& s) : s_(s) {}
    const TcpConfig& Config() const override { return s_.tcpConfig_; }
    boost::asio::any_io_executor Executor() const override { return s_.ex_; }
    std::shared_ptr<BufferBudget> Budget() const override { return s_.tcpBudget_; }
    std::size_t Mtu() const override { return s_.mtu_; }
    std::uint8_t* SegmentBuffer() override { return s_.transportBuffer(); }
    void SendSegment(const IpAddr& src, const IpAddr& dst, std::size_t len) override;
    void SendSegments(const IpAddr& src, const IpAddr& dst, std::size_t len, std::size_t headerLen,
                      std::size_t mss) override;
    std::size_t SendLimit(bool v6, std::size_t headerLen, std::size_t mss) const override;
    void SendReset(const FlowKey& key, const TcpSegment& seg) override;
    void Established(std::shared_ptr<TcpConn> conn) override;
    void AckPending(std::shared_ptr<TcpConn> conn) override;
    void Retransmitted() override;
    void ResetSent() override;
    void Closed(const TcpConn& conn, bool halfOpen) override;

   private:
    Stack& s_;
  };
  class UdpSide final : public UdpHost {
   public:
    explicit UdpSide(Stack& s) : s_(s) {}
    std::uint8_t* DatagramBuffer() override { return s_.transportBuffer(); }
    void SendDatagram(const IpAddr& src, const IpAddr& dst, std::size_t len) override;
    void Closed(const UdpConn& conn) override;

   private:
    Stack& s_;
  };

  Stack(boost::asio::any_io_executor ex, std::shared_ptr<Link> link, FlowHandler& handler, StackOptions options);

  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<void> housekeeping();
  void taskDone();
  // Ends every connection with `why` (a reset is sent for TCP) and forgets them.
  void dropConnections(const Error& why);

  void inputTcp(const IpPacket& ip, std::span<const std::uint8_t> bytes);
  void inputUdp(const IpPacket& ip, std::span<const std::uint8_t> bytes);
  void inputIcmp4(const IpPacket& ip, std::span<const std::uint8_t> bytes);
  void inputIcmp6(const IpPacket& ip, std::span<const std::uint8_t> bytes);
  void sendReset(const FlowKey& key, const TcpSegment& seg);

  // Where a transport header and payload go before sendTransport.
  std::uint8_t* transportBuffer() { return out_.data() + kHeadroom; }
  // Puts an IP header in front of `len` transport bytes at transportBuffer() and writes the
  // packet, in fragments when it exceeds the MTU.
  void sendTransport(const IpAddr& src, const IpAddr& dst, std::uint8_t proto, std::size_t len, bool dontFragment);
  void writeLink(std::span<const std::uint8_t> packet);
  // The most TCP payload one outgoing packet may carry: a multiple of `mss` when the link cuts
  // packets itself, `mss` otherwise.
  std::size_t tcpSendLimit(bool v6, std::size_t tcpHeaderLen, std::size_t mss) const;
  // Puts an IP header in front of the TCP packet at transportBuffer() (`len` bytes, header
  // `tcpHeaderLen`, payload longer than `mss`) and hands it to the link to cut.
  void sendTcpSegments(const IpAddr& src, const IpAddr& dst, std::size_t len, std::size_t tcpHeaderLen, std::size_t mss);

  std::uint32_t newIss();

  static constexpr std::size_t kHeadroom = kIPv6HeaderLen;
  static constexpr std::size_t kMaxPacket = 65535 + kHeadroom;

  boost::asio::any_io_executor ex_;
  std::shared_ptr<Link> link_;
  FlowHandler& handler_;
  StackOptions options_;
  TcpConfig tcpConfig_;
  TcpSide tcpSide_{*this};
  UdpSide udpSide_{*this};
  std::shared_ptr<BufferBudget> tcpBudget_;
  std::size_t mtu_;
  std::size_t segLimit_;  // largest packet the link cuts itself; 0 when it does not
  bool closing_ = false;
  int tasks_ = 0;
  Signal tasksSignal_;
  boost::asio::steady_timer houseTimer_;

  std::unordered_map<FlowKey, std::shared_ptr<TcpConn>, FlowKeyHash> tcp_;
  std::unordered_map<FlowKey, std::shared_ptr<UdpConn>, FlowKeyHash> udp_;
  std::size_t halfOpen_ = 0;
  std::vector<std::shared_ptr<TcpConn>> ackQueue_;
  Reassembler reassembler_;

  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> frag_;
  std::uint32_t ipId_ = 0;
  std::mt19937 rng_;

  struct Counters {
    std::atomic<std::uint64_t> packetsIn{0}, packetsOut{0}, bytesIn{0}, bytesOut{0};
    std::atomic<std::uint64_t> malformed{0}, badChecksum{0}, unsupported{0};
    std::atomic<std::uint64_t> fragments{0}, reassembled{0}, reassemblyDropped{0};
    std::atomic<std::uint64_t> tcpAccepted{0}, tcpRefused{0}, tcpResetsSent{0}, tcpRetransmits{0};
    std::atomic<std::uint64_t> udpAssociations{0}, udpDropped{0};
    std::atomic<std::uint64_t> icmpEchoReplies{0};
    std::atomic<std::uint64_t> linkWriteErrors{0};
    std::atomic<std::uint64_t> offloadWrites{0};
  } n_;
};

}  // namespace t31::netstack
