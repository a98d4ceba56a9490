#pragma once
// An in-memory Link: the test (or fuzzer) injects packets as if they came from the device and
// collects what the stack sends.
#include <deque>
#include <vector>

#include "base/async.hpp"
#include "netstack/link.hpp"

namespace t31::netstack {

class MemoryLink : public Link {
 public:
  explicit MemoryLink(std::size_t mtu = 1500) : mtu_(mtu) {}

  // Queues a packet for the stack to read.
  void Inject(std::span<const std::uint8_t> packet);
  // Takes the oldest packet the stack wrote, if any.
  bool Take(std::vector<std::uint8_t>& out);
  // Waits until the stack wrote a packet or the deadline passed; then takes it (false when none).
  boost::asio::awaitable<bool> Next(std::vector<std::uint8_t>& out, Clock::time_point deadline);
  std::size_t Pending() const { return out_.size(); }

  std::size_t Mtu() const override { return mtu_; }
  Result<std::size_t> TryRead(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<Status> WaitReadable() override;
  Status Write(std::span<const std::uint8_t> packet) override;
  void CancelWait() override;
  void Close() override;

 private:
  std::size_t mtu_;
  bool closed_ = false;
  bool cancelled_ = false;
  std::deque<std::vector<std::uint8_t>> in_;
  std::deque<std::vector<std::uint8_t>> out_;
  Signal inSignal_;
  Signal outSignal_;
};

}  // namespace t31::netstack
