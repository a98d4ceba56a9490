#pragma once
// One UDP association: the datagrams between one application source and one destination it
// addressed. Replies written here reach the application as coming from that destination.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/async.hpp"
#include "base/error.hpp"
#include "netstack/endpoint.hpp"
#include "netstack/ring_buffer.hpp"

namespace t31::netstack {

class Stack;

class UdpConn : public std::enable_shared_from_this<UdpConn> {
 public:
  // The largest datagram the application can receive over IPv4 (and the largest that the relay
  // carries either way).
  static constexpr std::size_t kMaxDatagram = 65507;

  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;

  const Endpoint& Source() const { return key_.src; }
  const Endpoint& Destination() const { return key_.dst; }

  // Reads one datagram; a buffer shorter than the datagram gets its first bytes. Fails at the
  // read deadline, or once closed.
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf);
  void SetReadDeadline(Clock::time_point t);
  // Sends one datagram to the application.
  Status Write(std::span<const std::uint8_t> datagram);
  // Ends the association; datagrams that arrive later start a new one.
  void Close();

  std::size_t Queued() const { return queue_.size(); }

 private:
  friend class Stack;
  UdpConn(Stack& stack, const FlowKey& key);
  // A datagram from the application; false when the queue is full.
  bool deliver(std::span<const std::uint8_t> payload);
  void detach(Error why);

  Stack* stack_;
  FlowKey key_;
  RingBuffer queue_;  // datagrams, each as a 4-byte length and its bytes
  std::optional<Error> err_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Signal readSignal_;
};

}  // namespace t31::netstack
