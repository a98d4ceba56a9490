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

class UdpConn;

// What an association needs of the stack that made it, and all it sees of it. Datagrams are
// built in place: the association writes the UDP header and payload at DatagramBuffer() and
// hands over their length.
class UdpHost {
 public:
  // Room for a UDP header and the largest datagram; the same place for the host's lifetime.
  virtual std::uint8_t* DatagramBuffer() = 0;
  // Sends the `len` bytes at DatagramBuffer() (checksum filled in) from `src` to `dst`.
  virtual void SendDatagram(const IpAddr& src, const IpAddr& dst, std::size_t len) = 0;
  // The association closed itself and forgets its host.
  virtual void Closed(const UdpConn& conn) = 0;

 protected:
  ~UdpHost() = default;
};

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

  // --- the host's side: called by the stack that made the association -------------------

  // An association of `host` for the flow `key`, queueing up to `queueBytes` for the handler.
  static std::shared_ptr<UdpConn> Make(UdpHost& host, const FlowKey& key, std::size_t queueBytes);
  // A datagram from the application; false when the queue is full.
  bool Deliver(std::span<const std::uint8_t> payload);
  // Ends the association with `why` (the stack closes or resets); it forgets its host.
  void Drop(Error why);

 private:
  UdpConn(UdpHost& host, const FlowKey& key, std::size_t queueBytes);

  UdpHost* host_;  // null once ended
  std::uint8_t* out_;  // the host's DatagramBuffer()
  FlowKey key_;
  RingBuffer queue_;  // datagrams, each as a 4-byte length and its bytes
  std::optional<Error> err_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Signal readSignal_;
};

}  // namespace t31::netstack
