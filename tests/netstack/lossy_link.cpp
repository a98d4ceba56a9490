/*
 * Relays packets between a caller and an inner link, with one random draw per packet deciding
 * whether it passes, vanishes, goes twice or is held back. A held packet waits in a one-packet
 * slot for its direction and follows the next packet that gets through. Both directions draw from
 * the same generator, so the order of reads and writes also shapes which packets are hit.
 */
#include "lossy_link.hpp"

#include <algorithm>
#include <cstring>

namespace t31::netstack::testing {

LossyLink::Fate LossyLink::fate() {
  double x = std::uniform_real_distribution<double>(0, 1)(rng_);
  if (x < rates_.drop) return Fate::Drop;
  x -= rates_.drop;
  if (x < rates_.duplicate) return Fate::Duplicate;
  x -= rates_.duplicate;
  if (x < rates_.reorder) return Fate::Hold;
  return Fate::Pass;
}

Result<std::size_t> LossyLink::TryRead(std::span<std::uint8_t> buf) {
  for (;;) {
    if (!ready_.empty()) {
      auto& p = ready_.front();
      // A packet longer than buf loses its tail, since the whole entry is popped.
      std::size_t n = std::min(p.size(), buf.size());
      std::memcpy(buf.data(), p.data(), n);
      ready_.pop_front();
      return n;
    }
    auto r = inner_->TryRead(scratch_);
    if (!r) return r;
    if (*r == 0) {
      // Nothing newer came: the held packet goes now.
      if (!heldIn_.empty()) {
        ready_.push_back(std::move(heldIn_));
        heldIn_.clear();
        continue;
      }
      return 0;
    }
    std::vector<std::uint8_t> p(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(*r));
    switch (fate()) {
      case Fate::Drop:
        ++dropped;
        continue;
      case Fate::Duplicate:
        ++duplicated;
        ready_.push_back(p);
        ready_.push_back(std::move(p));
        break;
      case Fate::Hold:
        // With the slot taken, this packet passes instead and releases the held one behind it.
        if (heldIn_.empty()) {
          ++reordered;
          heldIn_ = std::move(p);
          continue;
        }
        ready_.push_back(std::move(p));
        break;
      case Fate::Pass:
        ready_.push_back(std::move(p));
        break;
    }
    if (!heldIn_.empty()) {
      ready_.push_back(std::move(heldIn_));
      heldIn_.clear();
    }
  }
}

boost::asio::awaitable<Status> LossyLink::WaitReadable() {
  // A held packet counts as readable: waiting on a quiet inner link could strand it.
  if (!ready_.empty() || !heldIn_.empty()) co_return Status{};
  co_return co_await inner_->WaitReadable();
}

Status LossyLink::Write(std::span<const std::uint8_t> packet) { return WriteTcpSegments(packet, 0, 0); }

// mss 0: a plain packet.
Status LossyLink::WriteTcpSegments(std::span<const std::uint8_t> packet, std::size_t headerLen, std::size_t mss) {
  auto send = [this](std::span<const std::uint8_t> p, std::size_t hdr, std::size_t m) {
    return m ? inner_->WriteTcpSegments(p, hdr, m) : inner_->Write(p);
  };
  switch (fate()) {
    case Fate::Drop:
      ++dropped;
      return {};
    case Fate::Duplicate:
      ++duplicated;
      (void)send(packet, headerLen, mss);
      break;
    case Fate::Hold:
      if (heldOut_.empty()) {
        ++reordered;
        heldOut_.assign(packet.begin(), packet.end());
        heldOutHeader_ = headerLen;
        heldOutMss_ = mss;
        return {};
      }
      break;
    case Fate::Pass:
      break;
  }
  auto st = send(packet, headerLen, mss);
  // The held packet leaves second, with its own segmentation values; its status is ignored.
  if (!heldOut_.empty()) {
    (void)send(heldOut_, heldOutHeader_, heldOutMss_);
    heldOut_.clear();
  }
  return st;
}

}  // namespace t31::netstack::testing
