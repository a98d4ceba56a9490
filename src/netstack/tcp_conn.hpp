#pragma once
// One TCP connection accepted by the stack: the RFC 9293 state machine and the handler's API.
// The handler reads what the application sent and writes what it should receive. All calls run
// on the stack's executor. Round-trip timing is TcpRtt's, the congestion window NewReno's, the
// wire format tcp_segment's; the stack is reached only through the TcpHost it hands over.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/async.hpp"
#include "base/error.hpp"
#include "netstack/endpoint.hpp"
#include "netstack/new_reno.hpp"
#include "netstack/ring_buffer.hpp"
#include "netstack/sack_ranges.hpp"
#include "netstack/tcp_rtt.hpp"
#include "netstack/tcp_segment.hpp"

namespace t31::netstack {

class TcpConn;

enum class TcpState { SynReceived, Established, FinWait1, FinWait2, Closing, TimeWait, CloseWait, LastAck, Closed };

// The settings every connection of a host shares: the TCP part of StackOptions, which says
// what each means and holds the defaults.
struct TcpConfig {
  std::size_t receiveBuffer = 0, sendBuffer = 0;
  TcpRtt::Limits rto;
  int maxRetransmits = 0, maxSynAckRetransmits = 0;
  Clock::duration maxPersistInterval{}, timeWait{}, closeLinger{}, idleRelease{};
};

// What a connection needs of the stack that made it, and all it sees of it. The getters are read
// once, when the connection is made; a connection calls the rest until it is closed (then it
// forgets its host). Segments are built in place: the connection writes the TCP header and
// payload at SegmentBuffer() and hands over their length.
class TcpHost {
 public:
  virtual const TcpConfig& Config() const = 0;
  virtual boost::asio::any_io_executor Executor() const = 0;
  // The budget that all TCP buffers of the host share.
  virtual std::shared_ptr<BufferBudget> Budget() const = 0;
  // The link's MTU.
  virtual std::size_t Mtu() const = 0;
  // Room for one TCP header and the largest payload; the same place for the host's lifetime.
  virtual std::uint8_t* SegmentBuffer() = 0;

  // Sends the `len` bytes of TCP segment at SegmentBuffer() (checksum filled in) from `src` to
  // `dst` in an IP packet.
  virtual void SendSegment(const IpAddr& src, const IpAddr& dst, std::size_t len) = 0;
  // Sends the `len` bytes at SegmentBuffer(), a header of `headerLen` and more than `mss` bytes
  // of payload, for the link to cut into segments of `mss` (Link::WriteTcpSegments says what
  // the checksum field holds).
  virtual void SendSegments(const IpAddr& src, const IpAddr& dst, std::size_t len, std::size_t headerLen,
                            std::size_t mss) = 0;
  // The most payload one SendSegment or SendSegments may carry (see Stack::tcpSendLimit).
  virtual std::size_t SendLimit(bool v6, std::size_t headerLen, std::size_t mss) const = 0;
  // Answers `seg`, which arrived on `key` and belongs to no connection, with a reset.
  virtual void SendReset(const FlowKey& key, const TcpSegment& seg) = 0;
  // The handshake completed: the connection is no longer half-open and goes to the handler.
  virtual void Established(std::shared_ptr<TcpConn> conn) = 0;
  // The connection has an acknowledgement to send at the end of the current batch of input
  // (TcpConn::FlushAck then).
  virtual void AckPending(std::shared_ptr<TcpConn> conn) = 0;
  // Counts a retransmitted segment, and a reset the connection sent.
  virtual void Retransmitted() = 0;
  virtual void ResetSent() = 0;
  // The connection closed and forgets its host; `halfOpen` when it never completed its handshake.
  virtual void Closed(const TcpConn& conn, bool halfOpen) = 0;

 protected:
  ~TcpHost() = default;
};

class TcpConn : public std::enable_shared_from_this<TcpConn> {
 public:
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // The application's address and port.
  const Endpoint& Source() const { return key_.src; }
  // The address and port the application connected to.
  const Endpoint& Destination() const { return key_.dst; }

  // Reads at least one byte. Fails with ErrEOF once the application finished sending and
  // everything was read; with the reset, closed or time-out error otherwise.
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf);
  // Queues all of data for sending, waiting while the send buffer is full. Returns the count
  // queued; an error only when nothing was queued.
  boost::asio::awaitable<Result<std::size_t>> Write(std::span<const std::uint8_t> data);
  // Sends FIN after the queued data; reading continues.
  Status CloseWrite();
  // Closes both directions: FIN after queued data, or RST when received data is left unread.
  // Pending reads and writes end.
  void Close();
  // Sends RST and ends the connection now.
  void Abort();

  // Deadlines for Read and Write (time_point::max() for none).
  void SetReadDeadline(Clock::time_point t);
  void SetWriteDeadline(Clock::time_point t);

  TcpState State() const { return state_; }
  // Returns once there is something to read, or the end, an error, a close or the read deadline
  // (Read then reports which); the caller needs no buffer while it waits.
  boost::asio::awaitable<void> WaitReadable();

  // Received bytes the handler has not read yet (memory held for it).
  std::size_t Buffered() const { return rcv_.size(); }
  // Bytes of buffer storage held (receive and send side); empty buffers are given back a while
  // after they emptied (StackOptions::idleRelease).
  std::size_t BufferCapacity() const { return rcv_.capacity() + snd_.capacity(); }
  // Bytes written by the handler and not yet acknowledged by the application.
  std::size_t Unacknowledged() const { return snd_.size(); }

  // --- the host's side: called by the stack that made the connection -------------------

  // A connection of `host` for the flow `key`, made on the SYN the application sent; Start then
  // answers it.
  static std::shared_ptr<TcpConn> Make(TcpHost& host, const FlowKey& key);
  // Answers the SYN that created the connection (its options read) with initial sequence `iss`.
  void Start(const TcpSegment& syn, const TcpOptions& opts, std::uint32_t iss);
  // One segment that arrived for this connection (its checksum checked).
  void Input(const TcpSegment& seg);
  // Sends the acknowledgement that AckPending announced, if it is still owed.
  void FlushAck();
  // A new SYN may take over a connection in TIME-WAIT (RFC 9293 3.10.7.4): true, and this
  // connection closed quietly, when `seg` is one.
  bool YieldsTo(const TcpSegment& seg);
  // Ends the connection with `why`, with a reset to the application (the stack closes or resets).
  void Drop(const Error& why);

 private:
  TcpConn(TcpHost& host, const FlowKey& key);
  void inputSynReceived(const TcpSegment& seg);
  bool acceptable(const TcpSegment& seg) const;
  // Returns false when the segment must be dropped.
  bool processAck(const TcpSegment& seg);
  void processData(const TcpSegment& seg);
  void processFin();
  void output();
  void sendSegment(std::uint32_t seq, std::uint8_t flags, std::size_t offset, std::size_t len);
  void sendAck();
  void retransmitFirst();
  void scheduleAck();
  void afterRead();
  std::uint32_t advertisedWindow();
  // Ends the connection; `err` (if the first) fails later calls. Unread data goes too when there
  // is an error, unless `keepReceived`.
  void terminate(std::optional<Error> err, bool sendRst, bool keepReceived = false);
  void onTimer();
  void arm(Clock::time_point t);
  void arm();
  // Schedules the release of emptied buffers (an idle connection holds none).
  void idleSoon();
  bool sending() const;
  std::uint32_t finSeq() const { return sndUna_ + static_cast<std::uint32_t>(snd_.size()); }
  // Sent but not yet acknowledged sequence space.
  std::uint32_t flight() const { return sndMax_ - sndUna_; }
  // Bytes in the send buffer not yet sent.
  std::size_t unsent() const { return snd_.size() - std::min<std::size_t>(sndNxt_ - sndUna_, snd_.size()); }
  // Enters TIME-WAIT, to close after its interval.
  void timeWait(Clock::time_point now);

  TcpHost* host_;  // null once closed
  const TcpConfig& config_;
  std::uint8_t* out_;  // the host's SegmentBuffer()
  FlowKey key_;
  TcpState state_ = TcpState::SynReceived;

  // Send side (RFC 9293 names).
  std::uint32_t iss_ = 0, sndUna_ = 0, sndNxt_ = 0, sndMax_ = 0, sndWl1_ = 0, sndWl2_ = 0;
  std::uint32_t sndWnd_ = 0;
  int sndWscale_ = 0;
  std::uint32_t mss_ = 536;
  bool sackOk_ = false;
  bool finQueued_ = false, finAcked_ = false;
  RingBuffer snd_;

  // Receive side.
  std::uint32_t irs_ = 0, rcvNxt_ = 0, rcvAdvEdge_ = 0, lastAckSent_ = 0;
  int rcvWscale_ = 0;
  std::uint32_t rcvMss_ = 536;
  RingBuffer rcv_;
  SackRanges ooo_;  // received ranges beyond rcvNxt_, held in rcv_ at their offsets
  std::optional<std::uint32_t> oooFin_;
  bool finRcvd_ = false;
  int segsSinceAck_ = 0;
  bool ackQueued_ = false;

  // Retransmission (RFC 6298) and congestion control (RFC 5681/6582).
  TcpRtt rtt_;
  NewReno cc_;
  int persistBackoff_ = 0;

  Clock::time_point rtoAt_ = Clock::time_point::max();
  Clock::time_point persistAt_ = Clock::time_point::max();
  Clock::time_point closeAt_ = Clock::time_point::max();
  Clock::time_point idleAt_ = Clock::time_point::max();
  boost::asio::steady_timer timer_;
  Clock::time_point armedAt_ = Clock::time_point::max();
  bool timerPending_ = false;
  std::uint64_t timerGen_ = 0;

  // The handler's side.
  std::optional<Error> err_;
  bool keptReceived_ = false;  // err_ leaves what arrived, and then EOF, to reads
  bool writeClosed_ = false;
  bool userClosed_ = false;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  Signal readSignal_;
  Signal writeSignal_;
};

}  // namespace t31::netstack
