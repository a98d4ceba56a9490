#include "netstack/checksum.hpp"

#include <cstring>

namespace t31::netstack {

void Checksum::Add(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  if (n == 0) return;
  if (odd_) {
    sum_ += p[0];
    ++p;
    --n;
    odd_ = false;
  }
  // Sum 32-bit big-endian-agnostic words: the ones' complement sum is byte-order independent as
  // long as the final fold swaps back, so add native words and fix the order at the end.
  std::uint64_t acc = 0;
  while (n >= 8) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    acc += a;
    acc += b;
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    std::uint16_t a;
    std::memcpy(&a, p, 2);
    acc += a;
    p += 2;
    n -= 2;
  }
  // Fold the native-order accumulator to 16 bits and convert it to network order.
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  std::uint16_t native = static_cast<std::uint16_t>(acc);
  std::uint8_t be[2];
  std::memcpy(be, &native, 2);
  sum_ += static_cast<std::uint32_t>(be[0] << 8 | be[1]);
  if (n == 1) {
    sum_ += static_cast<std::uint32_t>(p[0]) << 8;
    odd_ = true;
  }
}

void Checksum::Add16(std::uint16_t v) {
  if (odd_) {
    // Keep byte positions: the high byte completes the pending word, the low byte starts one.
    sum_ += v >> 8;
    sum_ += static_cast<std::uint32_t>(v & 0xff) << 8;
  } else {
    sum_ += v;
  }
}

void Checksum::AddPseudo(const IpAddr& src, const IpAddr& dst, std::uint8_t proto, std::uint32_t length) {
  Add(src.span());
  Add(dst.span());
  if (src.v6) {
    Add32(length);
    Add32(proto);
  } else {
    Add16(proto);
    Add16(static_cast<std::uint16_t>(length));
  }
}

std::uint16_t Checksum::Finish() const {
  std::uint64_t s = sum_;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

std::uint16_t InternetChecksum(std::span<const std::uint8_t> data) {
  Checksum c;
  c.Add(data);
  return c.Finish();
}

}  // namespace t31::netstack
