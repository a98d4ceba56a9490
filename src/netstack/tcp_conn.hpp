#pragma once
// One TCP connection accepted by the stack. The handler reads what the application sent and
// writes what it should receive. All calls run on the stack's executor.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/async.hpp"
#include "base/error.hpp"
#include "netstack/endpoint.hpp"
#include "netstack/ring_buffer.hpp"

namespace t31::netstack {

class Stack;
struct TcpSegment;
struct TcpOptions;

enum class TcpState { SynReceived, Established, FinWait1, FinWait2, Closing, TimeWait, CloseWait, LastAck, Closed };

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

 private:
  friend class Stack;

  TcpConn(Stack& stack, const FlowKey& key);
  // Answers the SYN that created the connection.
  void start(const TcpSegment& syn, const TcpOptions& opts, std::uint32_t iss);
  void input(const TcpSegment& seg);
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
  void flushAck();
  void afterRead();
  std::uint32_t advertisedWindow();
  void terminate(std::optional<Error> err, bool sendRst);
  void onTimer();
  void arm(Clock::time_point t);
  void arm();
  // Schedules the release of emptied buffers (an idle connection holds none).
  void idleSoon();
  bool sending() const;
  std::uint32_t finSeq() const { return sndUna_ + static_cast<std::uint32_t>(snd_.size()); }
  Clock::duration rto() const;

  Stack* stack_;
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
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ooo_;  // received ranges beyond rcvNxt_
  std::optional<std::uint32_t> oooFin_;
  bool finRcvd_ = false;
  int segsSinceAck_ = 0;
  bool ackQueued_ = false;

  // Retransmission and congestion control (RFC 6298, RFC 5681/6582).
  Clock::duration srtt_{}, rttvar_{};
  bool haveRtt_ = false;
  int backoff_ = 0;
  int retries_ = 0;
  bool rttTiming_ = false;
  std::uint32_t rttSeq_ = 0;
  Clock::time_point rttStart_;
  std::uint32_t cwnd_ = 0, ssthresh_ = 0xffffffff;
  int dupAcks_ = 0;
  bool inRecovery_ = false;
  std::uint32_t recover_ = 0;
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
  bool writeClosed_ = false;
  bool userClosed_ = false;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  Signal readSignal_;
  Signal writeSignal_;
};

}  // namespace t31::netstack
