/*
 * Builds complete IPv4 and IPv6 packets as byte vectors. The TCP and UDP builders lay out header
 * and payload, checksum them together with the pseudo-header, and pass the result to a common
 * wrapper that puts the IP header in front. The fragmenter takes the same transport bytes, so a
 * datagram is checksummed whole before it is cut. Seeded bytes give repeatable payloads.
 */
#pragma once
// Builders for the packets an application would send, for feeding the stack in memory.
#include <cstdint>
#include <string>
#include <vector>

#include "netstack/checksum.hpp"
#include "netstack/endpoint.hpp"
#include "netstack/packet.hpp"
#include "netstack/tcp_segment.hpp"

namespace t31::netstack::testing {

inline IpAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  std::uint8_t x[4] = {a, b, c, d};
  return IpAddr::V4(x);
}
// Sets only the first two bytes and the last: 0xfd99 and 5 give fd99::5.
inline IpAddr V6Last(std::uint16_t prefix, std::uint8_t last) {
  std::uint8_t x[16] = {};
  x[0] = static_cast<std::uint8_t>(prefix >> 8);
  x[1] = static_cast<std::uint8_t>(prefix);
  x[15] = last;
  return IpAddr::V6(x);
}

// An IP packet around `transport` (a complete transport header and payload).
inline std::vector<std::uint8_t> IpWrap(const IpAddr& src, const IpAddr& dst, std::uint8_t proto,
                                        const std::vector<std::uint8_t>& transport) {
  // Sized for the longer IPv6 header; h is the length really written, and the resize drops what
  // IPv4 leaves over.
  std::vector<std::uint8_t> p(kIPv6HeaderLen + transport.size());
  std::size_t h = WriteIpHeader(p.data(), src, dst, proto, transport.size(), 7, false);
  std::copy(transport.begin(), transport.end(), p.begin() + static_cast<std::ptrdiff_t>(h));
  p.resize(h + transport.size());
  return p;
}

struct Tcp {
  Endpoint src, dst;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = kACK;
  std::uint16_t window = 65535;
  std::vector<std::uint8_t> options;
  std::vector<std::uint8_t> payload;

  std::vector<std::uint8_t> Build() const {
    // A padded copy: the header length counts 4-byte words, so 3 option bytes get one no-operation
    // option (kind 1) to make 4.
    std::vector<std::uint8_t> opts = options;
    while (opts.size() % 4) opts.push_back(1);
    std::size_t hdr = kTcpHeaderLen + opts.size();
    std::vector<std::uint8_t> t(hdr + payload.size());
    Store16(&t[0], src.port);
    Store16(&t[2], dst.port);
    Store32(&t[4], seq);
    Store32(&t[8], ack);
    // The length in words goes in the high four bits: a 24-byte header gives 6 << 4 = 0x60. More
    // than 40 option bytes would not fit.
    t[12] = static_cast<std::uint8_t>((hdr / 4) << 4);
    t[13] = flags;
    Store16(&t[14], window);
    std::copy(opts.begin(), opts.end(), t.begin() + kTcpHeaderLen);
    std::copy(payload.begin(), payload.end(), t.begin() + static_cast<std::ptrdiff_t>(hdr));
    // The checksum field at offset 16 must still be zero while the sum is taken.
    Checksum c;
    c.AddPseudo(src.addr, dst.addr, kProtoTCP, static_cast<std::uint32_t>(t.size()));
    c.Add(t);
    Store16(&t[16], c.Finish());
    return IpWrap(src.addr, dst.addr, kProtoTCP, t);
  }
};

inline std::vector<std::uint8_t> UdpTransport(const Endpoint& src, const Endpoint& dst,
                                              const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> t(8 + payload.size());
  Store16(&t[0], src.port);
  Store16(&t[2], dst.port);
  Store16(&t[4], static_cast<std::uint16_t>(t.size()));
  std::copy(payload.begin(), payload.end(), t.begin() + 8);
  Checksum c;
  c.AddPseudo(src.addr, dst.addr, kProtoUDP, static_cast<std::uint32_t>(t.size()));
  c.Add(t);
  std::uint16_t s = c.Finish();
  // In UDP a zero field means that no checksum was sent, so a computed zero goes out as 0xffff.
  Store16(&t[6], s == 0 ? 0xffff : s);
  return t;
}

inline std::vector<std::uint8_t> Udp(const Endpoint& src, const Endpoint& dst, const std::vector<std::uint8_t>& payload) {
  return IpWrap(src.addr, dst.addr, kProtoUDP, UdpTransport(src, dst, payload));
}

// Splits `transport` into fragments of at most `chunk` bytes (a multiple of 8).
inline std::vector<std::vector<std::uint8_t>> Fragments(const IpAddr& src, const IpAddr& dst, std::uint8_t proto,
                                                        const std::vector<std::uint8_t>& transport, std::size_t chunk,
                                                        std::uint32_t id) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t off = 0; off < transport.size(); off += chunk) {
    std::size_t n = std::min(chunk, transport.size() - off);
    bool more = off + n < transport.size();
    std::vector<std::uint8_t> p(kIPv6HeaderLen + kIPv6FragmentHeaderLen + n);
    if (!src.v6) {
      WriteIpHeader(p.data(), src, dst, proto, n, static_cast<std::uint16_t>(id), false);
      // IPv4 counts the offset in units of 8 bytes, with 0x2000 for more fragments: offset 1480
      // with more to come gives 185 | 0x2000 = 0x20b9.
      Store16(&p[6], static_cast<std::uint16_t>(off / 8 | (more ? 0x2000 : 0)));
      // The offset has changed since the header was written, so its checksum is cleared and taken
      // again.
      Store16(&p[10], 0);
      Store16(&p[10], InternetChecksum({p.data(), kIPv4HeaderLen}));
      std::copy_n(transport.begin() + static_cast<std::ptrdiff_t>(off), n, p.begin() + kIPv4HeaderLen);
      p.resize(kIPv4HeaderLen + n);
    } else {
      // 44 announces a Fragment header, whose first byte then carries the real protocol.
      WriteIpHeader(p.data(), src, dst, 44, kIPv6FragmentHeaderLen + n, 0, false);
      std::uint8_t* f = &p[kIPv6HeaderLen];
      f[0] = proto;
      // The offset sits above three low bits, so a multiple of 8 needs no shift: 1480 with more to
      // come is stored as 1481.
      Store16(f + 2, static_cast<std::uint16_t>(off | (more ? 1 : 0)));
      Store32(f + 4, id);
      std::copy_n(transport.begin() + static_cast<std::ptrdiff_t>(off), n, f + kIPv6FragmentHeaderLen);
    }
    out.push_back(std::move(p));
  }
  return out;
}

inline std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Deterministic pseudo-random bytes.
inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> v(n);
  // The + 1 keeps seed 0 from giving state 0, from which xorshift yields only zeros.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

}  // namespace t31::netstack::testing
