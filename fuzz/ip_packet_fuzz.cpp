// The IP layer alone, as the stack runs it on every packet from the link: header checks, the walk
// over IPv6 extension headers, fragment reassembly and the extension headers found behind a
// reassembled fragment header. No stack, no executor: many thousands of inputs per second.
//
// Input: one byte of settings, then packets, each preceded by its length (2 bytes, big-endian)
// and by the seconds that passed since the previous one (1 byte), so that the time-out of
// incomplete datagrams is reached too. Settings bit 0 selects small reassembly limits.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "netstack/packet.hpp"
#include "netstack/reassembly.hpp"

namespace {

using namespace t31::netstack;
using Bytes = std::span<const std::uint8_t>;

bool within(Bytes inner, Bytes outer) {
  return inner.empty() || (inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size());
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Reassembler::Limits limits;
  if (data[0] & 1) {
    limits.maxDatagrams = 3;
    limits.maxBytes = 96 << 10;
    limits.timeout = std::chrono::seconds(5);
  }
  Reassembler reassembler(limits);
  auto now = Reassembler::Clock::time_point{} + std::chrono::hours(1);

  std::size_t i = 1;
  while (i + 3 <= size) {
    std::size_t n = static_cast<std::size_t>(data[i] << 8 | data[i + 1]);
    now += std::chrono::seconds(data[i + 2]);
    i += 3;
    if (n > size - i) n = size - i;
    Bytes packet(data + i, n);
    i += n;

    IpPacket ip;
    if (ParseIp(packet, ip) != Verdict::Ok) continue;
    // What the stack goes on to read must lie inside the packet.
    check(within(ip.header, packet) && within(ip.payload, packet));
    check(ip.header.size() >= (ip.src.v6 ? kIPv6HeaderLen : kIPv4HeaderLen));
    check(ip.src.v6 == ip.dst.v6);
    if (!ip.fragment) continue;

    Bytes whole;
    std::uint8_t proto = 0;
    auto outcome = reassembler.Add(ip, now, whole, proto);
    check(reassembler.Pending() <= limits.maxDatagrams);
    check(reassembler.Bytes() <= limits.maxBytes);
    if (outcome != Reassembler::Outcome::Complete) continue;
    check(!whole.empty() && whole.size() <= 65535);
    if (ip.src.v6) {
      Bytes rest = whole;
      if (SkipIPv6Extensions(proto, rest) == Verdict::Ok) check(within(rest, whole));
    }
  }
  return 0;
}
