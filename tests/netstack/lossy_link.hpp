#pragma once
// A Link decorator that drops, duplicates and reorders a share of the packets in both directions,
// deterministically from a seed.
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "netstack/link.hpp"

namespace t31::netstack::testing {

class LossyLink : public Link {
 public:
  struct Rates {
    double drop = 0.03, duplicate = 0.02, reorder = 0.03;
  };
  LossyLink(std::shared_ptr<Link> inner, Rates rates, unsigned seed) : inner_(std::move(inner)), rates_(rates), rng_(seed) {}

  std::size_t Mtu() const override { return inner_->Mtu(); }
  Result<std::size_t> TryRead(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<Status> WaitReadable() override;
  Status Write(std::span<const std::uint8_t> packet) override;
  // Packets for the link below to cut meet the same fates, whole.
  std::size_t SegmentationLimit() const override { return inner_->SegmentationLimit(); }
  Status WriteTcpSegments(std::span<const std::uint8_t> packet, std::size_t headerLen, std::size_t mss) override;
  void CancelWait() override { inner_->CancelWait(); }
  void Close() override { inner_->Close(); }

  std::uint64_t dropped = 0, duplicated = 0, reordered = 0;

 private:
  enum class Fate { Pass, Drop, Duplicate, Hold };
  Fate fate();

  std::shared_ptr<Link> inner_;
  Rates rates_;
  std::mt19937 rng_;
  std::deque<std::vector<std::uint8_t>> ready_;   // inbound packets to hand out first
  std::vector<std::uint8_t> heldIn_, heldOut_;    // one packet each way waiting to be overtaken
  std::size_t heldOutHeader_ = 0, heldOutMss_ = 0;  // set when heldOut_ is for the link to cut
  std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(65536 + 64);
};

}  // namespace t31::netstack::testing
